/*
 * Runs programs with fork and execvp, their output and errors going to one temporary file that can
 * be read while they run. waitExit polls for the end and keeps the status, since a child can be
 * reaped only once; running, kill and the destructor rely on that stored result.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace skeintest {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array.
  char path[] = "/tmp/skein-child-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  outputPath_ = path;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A group of its own, so that ending the child also ends the workers it forked.
    ::setpgid(0, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // A child that reads standard input meets end of file instead of waiting on the terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(program.c_str(), argv.data());
    // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  ::close(fd);
}

ChildProcess::~ChildProcess() {
  if (running()) {
    kill(SIGKILL);
    waitExit(std::chrono::seconds(5));
  }
  ::unlink(outputPath_.c_str());
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A signal is reported as shells do: SIGKILL, 9, becomes 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after waitpid, so a limit of zero still asks once, which running() depends on.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool ChildProcess::running() {
  if (status_ || pid_ <= 0) return false;
  return !waitExit(std::chrono::milliseconds(0));
}

// The running check matters because the number of a reaped child may be reused. The negative pid
// addresses the group; the second call reaches a child that has not yet formed its group.
void ChildProcess::kill(int signal) {
  if (running()) {
    ::kill(-pid_, signal);
    ::kill(pid_, signal);
  }
}

std::string ChildProcess::output() const {
  std::ifstream in(outputPath_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

RunResult runToEnd(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit, const std::string& workDir) {
  ChildProcess child(program, args, workDir);
  auto status = child.waitExit(limit);
  RunResult result;
  // -1 stands for a time-out; the child is then killed as it goes out of scope.
  result.status = status.value_or(-1);
  result.output = child.output();
  return result;
}

bool haveProgram(const std::string& name) {
  std::string command = "command -v " + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool peersRequired() {
  const char* value = std::getenv("SKEIN_PEERS_REQUIRED");
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

}  // namespace skeintest
