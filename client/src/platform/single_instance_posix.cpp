// The single-instance claim on Linux: a lock on a file in the user's runtime folder, and a
// socket beside it through which a later start asks the first one to show its windows.
//
// The lock is flock's: the system drops it when the process ends, however it ends, so a
// crashed client never keeps the next one from starting, and no process id is ever trusted.
#include "platform/single_instance.hpp"
#include "platform/webview.hpp"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace ambrell::platform {
namespace {

namespace fs = std::filesystem;

int requestSocket = -1;

boost::system::error_code lastSystemError() {
  return {errno, boost::system::system_category()};
}

std::optional<sockaddr_un> socketAddress(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Opens the way in for later starts. Only the lock's holder gets here, so a socket file that
// is already there was left by an instance that has ended. Without it the claim still holds;
// later starts then only fail to raise the window.
void listenForRequests(const fs::path& path) {
  const auto address = socketAddress(path);
  if (!address) return;
  ::unlink(address->sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    return;
  }
  requestSocket = fd;
}

// A connection is the request; the running instance may be unable to take it (a full queue, a
// way in it could not open), and the start that asks ends either way.
void askToShowWindows(const fs::path& path) {
  const auto address = socketAddress(path);
  if (!address) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  ::close(fd);
}

}  // namespace

boost::system::result<InstanceClaim> claim_single_instance(std::string_view identifier) {
  // The runtime folder is the user's own (XDG_RUNTIME_DIR, else the user's cache folder).
  const fs::path folder = g_get_user_runtime_dir();
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return lastSystemError();
  const fs::path base = folder / identifier;
  const fs::path lockPath = base.string() + ".lock";
  const fs::path socketPath = base.string() + ".socket";

  // Held open for the rest of the process; close-on-exec, so that no forwarder or helper
  // process inherits the lock and outlives the client with it.
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return lastSystemError();
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const auto error = lastSystemError();
    ::close(lock);
    if (error != boost::system::errc::operation_would_block) return error;
    askToShowWindows(socketPath);
    return InstanceClaim::alreadyRunning;
  }
  listenForRequests(socketPath);
  return InstanceClaim::first;
}

int instance_request_socket() {
  return requestSocket;
}

bool take_instance_requests() {
  bool asked = false;
  while (true) {
    const int connection = ::accept4(requestSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(requestSocket);
        requestSocket = -1;
      }
      return asked;
    }
    ::close(connection);
    asked = true;
  }
}

}  // namespace ambrell::platform
