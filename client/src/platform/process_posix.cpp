// Linux side of the process seam: fork and exec, /proc for listening sockets and executables.
#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace ambrell::platform {
namespace {

namespace fs = std::filesystem;
using boost::system::error_code;

std::mutex ownFolderMutex;
fs::path ownFolderOverride;

error_code systemError(int value) {
  return {value, boost::system::system_category()};
}

// The child's state letter from /proc/<id>/stat, or 0 when the process does not exist.
char processStateLetter(std::uint32_t processId) {
  std::ifstream stat("/proc/" + std::to_string(processId) + "/stat");
  std::string content;
  if (!stat || !std::getline(stat, content)) return 0;
  // "pid (comm) S ...": comm may hold blanks and parentheses, so look after the last ')'.
  const auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return 0;
  return content[close + 2];
}

// A zombie has let go of its sockets once its last thread is gone: the leader of a killed
// multi-threaded process turns zombie while the other threads may still hold the files.
bool hasEnded(std::uint32_t processId) {
  const char state = processStateLetter(processId);
  if (state == 0) return true;
  if (state != 'Z' && state != 'X') return false;
  error_code ec;
  std::size_t threads = 0;
  for (fs::directory_iterator task("/proc/" + std::to_string(processId) + "/task", ec), end;
       !ec && task != end; task.increment(ec)) {
    ++threads;
  }
  return threads <= 1;
}

// Ids that the kernel takes for process groups or "every process" are never given to kill().
bool isSingleProcessId(std::uint32_t processId) {
  return processId > 1 && processId <= static_cast<std::uint32_t>(INT_MAX);
}

std::optional<std::uint16_t> parsePortText(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Socket inodes of the listening sockets on `port` in one /proc/net/tcp* table, in table order.
std::vector<std::string> listeningInodes(const char* table, std::uint16_t port, bool& readable) {
  std::vector<std::string> inodes;
  std::ifstream in(table);
  readable = static_cast<bool>(in);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, skip, inode;
    fields >> slot >> local >> remote >> state;
    for (int i = 0; i < 5; ++i) fields >> skip;  // tx:rx queues, timer, retransmits, uid, timeout
    fields >> inode;
    if (state != "0A") continue;  // TCP_LISTEN
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned localPort = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    if (std::from_chars(first, last, localPort, 16).ptr != last) continue;
    if (localPort == port && !inode.empty() && inode != "0") inodes.push_back(inode);
  }
  return inodes;
}

// For every process, the socket inodes among its open files.
std::multimap<std::string, std::uint32_t> socketOwners() {
  std::multimap<std::string, std::uint32_t> owners;
  error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    std::uint32_t processId = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), processId).ptr !=
        name.data() + name.size()) {
      continue;
    }
    error_code fdError;
    for (fs::directory_iterator fd(proc->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
         fd.increment(fdError)) {
      error_code linkError;
      const std::string target = fs::read_symlink(fd->path(), linkError).string();
      if (linkError || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      owners.emplace(target.substr(8, target.size() - 9), processId);
    }
  }
  return owners;
}

// Closes every descriptor from `first` on, or marks it close-on-exec where the kernel can do
// that in one call. Runs between fork and exec, so it only makes system calls.
void closeFrom(int first, int keep) {
  if (syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = first; fd < 65536; ++fd) {
    if (fd != keep) close(fd);
  }
}

// Reports the child's failure before exec through the pipe and ends the child.
[[noreturn]] void failChild(int reportPipe) {
  const int error = errno;
  while (write(reportPipe, &error, sizeof error) == -1 && errno == EINTR) {
  }
  _exit(127);
}

// Starts the program as a child of the calling thread that ends when the client ends:
// PR_SET_PDEATHSIG asks the kernel to kill it once that thread is gone, so a client that
// crashes or is killed leaves no forwarder behind (which would hold its port and keep relaying
// through a paid upstream). Output and errors go to the null device; input, working folder and
// environment are inherited. Between fork and exec the child touches no lock and allocates
// nothing: another thread of the client may have held either at the fork.
boost::system::result<pid_t> forkAndExec(char* const* argv) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return systemError(errno);
  const pid_t parent = getpid();
  sigset_t none;
  sigemptyset(&none);
  const pid_t child = fork();
  if (child == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(report[1]);
    // The parent may have died before the request was made: then nothing would ever come.
    if (getppid() != parent) _exit(127);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
      failChild(report[1]);
    }
    // The client's sockets and files are not the forwarder's business: a listening socket
    // inherited by it would outlive the client and keep its port busy.
    closeFrom(STDERR_FILENO + 1, report[1]);
    execve(argv[0], argv, environ);
    failChild(report[1]);
  }
  const int forkError = errno;
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    return systemError(forkError);
  }
  // The pipe closes at a successful exec; an error number comes through it otherwise.
  int childError = 0;
  ssize_t got;
  while ((got = read(report[0], &childError, sizeof childError)) == -1 && errno == EINTR) {
  }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
    }
    return systemError(childError);
  }
  return child;
}

}  // namespace

fs::path ownFolder() {
  {
    std::lock_guard lock(ownFolderMutex);
    if (!ownFolderOverride.empty()) return ownFolderOverride;
  }
  error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

void overrideOwnFolder(fs::path folder) {
  std::lock_guard lock(ownFolderMutex);
  ownFolderOverride = std::move(folder);
}

boost::system::result<std::uint32_t> startDetachedProcess(const fs::path& program,
                                                          const std::vector<std::string>& args) {
  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The kernel's signal on the parent's death follows the thread that forked, not the process:
  // so the fork happens on a thread that lives exactly as long as the child, the one that
  // reaps it. Nobody else waits for the forwarder; without the reaping every stopped forwarder
  // would stay behind as a zombie of the client.
  std::promise<boost::system::result<pid_t>> started;
  auto startedChild = started.get_future();
  std::thread([&argv, started = std::move(started)]() mutable {
    const auto child = forkAndExec(argv.data());
    started.set_value(child);  // argv is gone from here on
    if (!child) return;
    const pid_t id = *child;
    while (waitpid(id, nullptr, 0) == -1 && errno == EINTR) {
    }
  }).detach();
  const auto child = startedChild.get();
  if (!child) return child.error();
  return static_cast<std::uint32_t>(*child);
}

boost::system::result<std::vector<std::uint32_t>> listeningPortOwners(std::string_view portText) {
  const auto port = parsePortText(portText);
  if (!port) return std::vector<std::uint32_t>{};
  bool readable4 = false, readable6 = false;
  std::vector<std::string> inodes = listeningInodes("/proc/net/tcp", *port, readable4);
  const std::vector<std::string> inodes6 = listeningInodes("/proc/net/tcp6", *port, readable6);
  if (!readable4 && !readable6) return systemError(ENOENT);
  inodes.insert(inodes.end(), inodes6.begin(), inodes6.end());

  std::vector<std::uint32_t> owners;
  if (inodes.empty()) return owners;
  const auto socketsOwners = socketOwners();
  for (const std::string& inode : inodes) {
    const auto [first, last] = socketsOwners.equal_range(inode);
    for (auto it = first; it != last; ++it) owners.push_back(it->second);
  }
  return owners;
}

ProcessImage processImage(std::uint32_t processId) {
  if (processId == 0 || processId > static_cast<std::uint32_t>(INT_MAX) || hasEnded(processId)) {
    return {ProcessImage::State::gone, {}};
  }
  error_code ec;
  fs::path path = fs::read_symlink("/proc/" + std::to_string(processId) + "/exe", ec);
  if (ec) {
    return {hasEnded(processId) ? ProcessImage::State::gone : ProcessImage::State::unknown, {}};
  }
  // A binary replaced while it runs (an update) still is the same program.
  std::string text = path.string();
  if (text.ends_with(" (deleted)")) path = text.substr(0, text.size() - 10);
  return {ProcessImage::State::running, path};
}

boost::system::result<bool> killProcess(std::uint32_t processId) {
  if (!isSingleProcessId(processId) || hasEnded(processId)) return false;
  if (kill(static_cast<pid_t>(processId), SIGKILL) != 0) return false;
  // Like taskkill /F, come back once the process is gone, so its port is free for the next
  // start; SIGKILL cannot be caught, and the bound only guards against a stuck kernel.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!hasEnded(processId) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ambrell::platform
