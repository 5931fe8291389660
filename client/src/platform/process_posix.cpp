// Linux side of the process seam: posix_spawn, /proc for listening sockets and executables.
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <fstream>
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

// Owns posix_spawn's file actions for the length of one start.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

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

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  // The client's sockets and files are not the forwarder's business: a listening socket
  // inherited by it would outlive the client and keep its port busy.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  pid_t child = 0;
  const int rc =
      posix_spawn(&child, argvText.front().c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return systemError(rc);
  // Nobody waits for the forwarder, so a thread of its own reaps it when it ends; without it
  // every stopped forwarder would stay behind as a zombie of the client.
  std::thread([child] {
    while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
    }
  }).detach();
  return static_cast<std::uint32_t>(child);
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
