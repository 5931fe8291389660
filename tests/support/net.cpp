/*
 * Gives tests blocking loopback sockets that poll before they receive, a source of ports, and a
 * small threaded server. A Socket owns one descriptor, and its looping receives fix one deadline
 * at the start, so a slow trickle of data cannot stretch the wait. Origin accepts on one thread
 * and serves each connection on another; a list of open descriptors, guarded by a mutex, lets its
 * destructor wake blocked handlers before joining them.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

namespace skeintest {

sockaddr_storage loopbackAddress(const std::string& host, int port, socklen_t& len) {
  sockaddr_storage storage{};
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return storage;
}

namespace {

// An ended or failed connection also counts as readable, so true means that recv will not block,
// not that bytes are there.
bool waitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-move would close the very descriptor it should keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Socket::shutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send RST in place of FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

bool Socket::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return, where SIGPIPE would end
    // the test process. One call may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Socket::recvSome(std::chrono::milliseconds limit) {
  if (!waitReadable(fd_, limit)) return {};
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string Socket::recvExactly(std::size_t n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  while (out.size() < n) {
    // The wait gets what remains of the whole limit: with 5 s allowed and a first piece after 3 s,
    // the next wait is at most 2 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd_, left)) break;
    char buf[65536];
    // Asking for no more than is missing leaves later bytes in the socket for the next call.
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string Socket::recvUntilClose(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd_, left)) break;
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::pair<std::string, Socket::End> Socket::recvUntilEnd(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd_, left)) return {out, End::none};
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got == 0) return {out, End::orderly};
    // Errors other than a reset are reported like a time-out, together with the bytes received
    // before them.
    if (got < 0) return {out, errno == ECONNRESET ? End::reset : End::none};
    out.append(buf, static_cast<std::size_t>(got));
  }
}

std::string Socket::recvHead(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd_, left)) break;
    // Reading single bytes stops right after the blank line, so the start of a body stays in the
    // socket for the next receive.
    char c;
    if (::recv(fd_, &c, 1, 0) != 1) break;
    out += c;
  }
  return out;
}

bool Socket::peerClosed(std::chrono::milliseconds limit) {
  if (!waitReadable(fd_, limit)) return false;
  char c;
  // Peeking leaves a byte that did arrive for a later receive. 0 is an orderly end, -1 an error
  // such as a reset.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  return n <= 0;
}

bool privateNetwork() {
  // A new network namespace starts with loopback down. The command runs only after unshare
  // succeeded, so it does not act on the original namespace.
  return ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
}

namespace {

// The kernel's ephemeral range: outgoing connections and port-0 binds take their ports from it.
std::pair<int, int> ephemeralRange() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // A partial parse may have overwritten low alone, so both values are put back.
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  return {low, high};
}

// Ports for tests come from outside the ephemeral range, so no connection or port-0 bind of a
// test running alongside can take one between the pick and the forwarder's bind.
std::pair<int, int> testPortRange() {
  auto [low, high] = ephemeralRange();
  // A range of 32768 to 60999 gives test ports 24576 to 32767. The smallest low that qualifies is
  // 9216, giving 1024 to 9215, so the result stays above the privileged ports.
  if (low - 1024 >= 8192) return {low - 8192, low - 1};
  return {high + 1, 65535};
}

// The bind is only a probe: the socket is closed again at once, leaving the port to the caller.
bool bindable(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Holds `port` for the life of this process against every other test process of this network
// namespace: an abstract unix socket named after it can be bound by one process only, and the
// kernel releases it when the process ends, however it ends.
bool reserve(int port) {
  // Without SOCK_CLOEXEC a started program would inherit the descriptor and could keep the port
  // reserved after this process has ended.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "skeintest-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // The zero byte at sun_path[0] marks an abstract name. Such a name is all the bytes the length
  // covers, so the length stops after the last digit.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open on purpose
}

}  // namespace

int freePort() {
  static std::mutex mutex;
  static auto [low, high] = testPortRange();
  // The process id spreads the starting points: for id 100 and ports 24576 to 32767, 791900 % 8192
  // is 5468, so the search starts at 30044.
  static int next = low + static_cast<int>((::getpid() * 7919L) % (high - low + 1));
  std::lock_guard lock(mutex);
  for (int tries = 0; tries <= high - low; ++tries) {
    int port = next;
    next = next == high ? low : next + 1;
    // A port handed out earlier by this process fails here too, since its reservation is still
    // open. One that is reserved but not bindable is passed over and stays reserved.
    if (reserve(port) && bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) return port;
  }
  throw std::runtime_error("no free test port left");
}

Socket connectTo(int port, const std::string& host) {
  socklen_t len = 0;
  auto address = loopbackAddress(host, port, len);
  Socket s(::socket(address.ss_family, SOCK_STREAM, 0));
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), len) != 0) return Socket();
  // With TCP_NODELAY small writes leave at once instead of waiting to be merged with later ones.
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool waitListening(int port, std::chrono::milliseconds limit, const std::string& host) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each successful probe is a real connection, closed at once with the temporary Socket, so the
    // server sees one connection that carries no data.
    if (connectTo(port, host)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Origin::Origin(Handler handler, const std::string& host) : handler_(std::move(handler)) {
  socklen_t len = 0;
  // Port 0 lets the kernel choose; getsockname below finds out which port it took.
  auto address = loopbackAddress(host, 0, len);
  listenFd_ = ::socket(address.ss_family, SOCK_STREAM, 0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
      ::listen(listenFd_, 1024) != 0) {
    throw std::runtime_error("origin cannot listen");
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The thread starts last because its loop needs the listening descriptor.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void Origin::acceptLoop() {
  while (!stopping_) {
    // The short wait bounds how long the loop takes to notice stopping_ when no connection
    // arrives.
    if (!waitReadable(listenFd_, 100ms)) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      Socket s(fd);
      handler_(s);
      // The fd number is closed here; remember that it no longer belongs to this origin.
      std::lock_guard inner(mutex_);
      // The entry is cleared before the close: afterwards the kernel may give the same number to a
      // new connection, whose entry this loop would then clear.
      for (auto& open : openFds_) {
        if (open == fd) open = -1;
      }
      s.close();
    });
  }
}

Origin::~Origin() {
  // Joining the accept thread first means that neither threads_ nor openFds_ grows during the
  // steps below.
  stopping_ = true;
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    // Wake handlers still blocked on their connection.
    for (int fd : openFds_) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  // The lock is released by now, as each handler thread takes it once more before it ends.
  for (auto& t : threads_) t.join();
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // The standard fixes this generator's sequence for a given seed; each draw gives one byte, its
  // low eight bits.
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

}  // namespace skeintest
