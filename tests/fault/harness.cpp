/*
 * Starts a proxy process as a child, measures it through /proc, and drives it from the test
 * process with coroutine clients and local targets. The Forwarder constructor forks, waits until
 * the port accepts, and records a settled descriptor count as the baseline for later figures.
 * Clients build on each other: tunnelWorks opens a tunnel with CONNECT, sends seeded bytes to an
 * echoing Origin, and compares digests of what returns. Clients and origins make progress only
 * while their io_context is being run. Network errors come back as values, so the coroutines turn
 * them into results.
 */
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace faulttest {

rlim_t raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < wanted) {
    rlimit higher{wanted, wanted};
    // Raising the hard limit usually needs privilege. Without it the soft limit is clamped: 65536
    // wanted under a hard limit of 4096 gives 4096.
    if (setrlimit(RLIMIT_NOFILE, &higher) == 0) return wanted;  // allowed to raise the ceiling
  }
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
  // Read back, so that the caller gets the limit in force even if the call above failed.
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

unsigned short freeLoopbackPort() {
  asio::io_context ctx;
  // Port 0 lets the kernel choose. The acceptor closes on return, which leaves the port for the
  // child to bind.
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

namespace {

int countDescriptors(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // strtol skips the blanks after the six characters of "VmRSS:" and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double cpuSecondsOf(pid_t pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields are counted after its closing parenthesis.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " makes the first field read number 3, hence the loop's start. Fields 14 and 15
  // are clock ticks: 250 + 50 at 100 ticks a second gives 3.0 seconds.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool accepting(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ProcessFigures figuresOf(pid_t pid) {
  return {countDescriptors(pid), residentKiB(pid), cpuSecondsOf(pid)};
}

Forwarder::Forwarder(Options options) {
  port_ = freeLoopbackPort();
  char dir[] = "/tmp/skein-fault-XXXXXX";
  stderrPath_ = std::string(mkdtemp(dir)) + "/stderr";
  // SKEIN_FAULT_SKEINLET runs another build (say, one of an earlier commit) for its figures.
  const char* other = std::getenv("SKEIN_FAULT_SKEINLET");
  // Built before the fork; the child's argv points into these strings until execv replaces the
  // process.
  std::vector<std::string> args = {other && *other ? other : SKEINLET_BINARY, "-logtostderr", "-L",
                                   address()};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());

  pid_ = fork();
  if (pid_ == 0) {
    // Both files are opened before close_range, which then closes these originals; the copies on
    // 0, 1 and 2 stay below its range and survive execv.
    int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDWR);
    if (err >= 0) dup2(err, 2);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    // Nothing of the test process (its origins, its clients) goes along.
    close_range(3, ~0u, 0);
    if (options.descriptorLimit) {
      // Soft and hard alike, so that the forwarder cannot raise it back by itself.
      rlimit limit{options.descriptorLimit, options.descriptorLimit};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio flushing that belong
    // to the test process.
    _exit(127);
  }
  // running() in the condition ends the wait early when the child has already died, for example
  // after a failed execv.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline && running();) {
    if (accepting(port_)) {
      started_ = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!started_) return;
  // Each of the forwarder's threads sets up its event loop's descriptors with the first
  // connection it is given; connections go round robin, so a few rounds reach every thread.
  for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency(); ++i) accepting(port_);
  // The probes are being closed on the forwarder's side; wait until the count holds.
  int last = -1;
  // Five repeats in a row count as stable: readings of 14, 12, 12, 12, 12, 12, 12 end the loop at
  // the seventh. 200 rounds of 20 ms bound it to about four seconds.
  for (int stable = 0, round = 0; stable < 5 && round < 200; ++round) {
    int now = countDescriptors(pid_);
    stable = now == last ? stable + 1 : 0;
    last = now;
    std::this_thread::sleep_for(20ms);
  }
  idleDescriptors_ = last;
}

Forwarder::~Forwarder() {
  kill();
}

// Also reaps a child that has ended and forgets its pid, so that a later kill() cannot signal an
// unrelated process that was given the same number.
bool Forwarder::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Forwarder::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Waits for the killed child, so no zombie remains; a second call returns at the first check.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool Forwarder::waitForDescriptorsAtMost(int count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (countDescriptors(pid_) > count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Forwarder::stderrText() const {
  std::ifstream in(stderrPath_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string payload(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps. Seed 0 starts at 1, because the shifts below would never leave a
  // state of zero; its first step gives 0x42021, so the first byte is 0x21.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::uint64_t digest(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the upper bits of the hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Origin::Origin(asio::io_context& ctx, Mode mode)
    : acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), mode_(mode) {
  port_ = acceptor_.local_endpoint().port();
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // The coroutine uses this object's members, so the Origin must outlive the running of its
  // coroutines on ctx.
  asio::co_spawn(ctx, acceptLoop(), asio::detached);
}

void Origin::release() {
  for (auto& s : held_) {
    error_code ignored;
    s.close(ignored);
  }
  held_.clear();
}

awaitable<void> Origin::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow);
    // Aborted means the acceptor was closed; other errors do not end the loop.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    ++accepted_;
    if (mode_ == Mode::stall) {
      // Holding the socket keeps the connection open; letting it go out of scope would close it.
      held_.push_back(std::move(socket));
      continue;
    }
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> Origin::serve(tcp::socket socket) {
  char buffer[16384];
  if (mode_ == Mode::reset) {
    co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
    resetConnection(socket);
    co_return;
  }
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
    if (n > 0) {
      auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buffer, n), use_nothrow);
      if (wec) co_return;
    }
    // Each echo is written before the next read, so everything received has been sent back when
    // the sending side closes here.
    if (rec == asio::error::eof) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (rec) co_return;
  }
}

namespace {

awaitable<result<tcp::socket>> connectToProxy(unsigned short proxyPort) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxyPort), use_nothrow);
  if (ec) co_return ec;
  co_return std::move(socket);
}

std::string connectRequest(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// Reads up to and including the blank line, byte by byte, so nothing of the tunnel is eaten.
awaitable<std::string> readHead(tcp::socket& socket) {
  std::string head;
  char c;
  // Stops at 4096 bytes if no blank line comes. After an error the caller gets the part read so
  // far, possibly nothing.
  while (!head.ends_with("\r\n\r\n") && head.size() < 4096) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&c, 1), use_nothrow);
    if (ec) break;
    head += c;
  }
  co_return head;
}

}  // namespace

awaitable<result<tcp::socket>> openTunnel(unsigned short proxyPort, std::string target) {
  auto socket = co_await connectToProxy(proxyPort);
  if (!socket) co_return socket.error();
  auto request = connectRequest(target);
  auto [wec, w] = co_await asio::async_write(*socket, asio::buffer(request), use_nothrow);
  if (wec) co_return wec;
  std::string head = co_await readHead(*socket);
  // Any other status, and a missing or cut-off reply, is reported as connection_refused.
  if (!head.starts_with("HTTP/1.1 200 ")) co_return asio::error::connection_refused;
  co_return std::move(*socket);
}

awaitable<std::string> connectReply(unsigned short proxyPort, std::string target) {
  auto socket = co_await connectToProxy(proxyPort);
  if (!socket) co_return std::string();
  auto request = connectRequest(target);
  co_await asio::async_write(*socket, asio::buffer(request), use_nothrow);
  co_return co_await readHead(*socket);
}

awaitable<bool> echoThrough(tcp::socket& socket, std::string bytes) {
  using namespace asio::experimental::awaitable_operators;
  std::string received;
  auto send = [&]() -> awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(bytes), use_nothrow);
    error_code ignored;
    // This half-close travels through the tunnel to the echoing origin, whose own half-close then
    // ends receive().
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto receive = [&]() -> awaitable<void> {
    char buffer[16384];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
      received.append(buffer, n);
      if (ec) co_return;
    }
  };
  // Both directions run together: sending everything first could fill the buffers on the way while
  // nobody reads the echo, and both ends would stall.
  co_await (send() && receive());
  co_return received.size() == bytes.size() && digest(received) == digest(bytes);
}

awaitable<bool> tunnelWorks(unsigned short proxyPort, std::string target, std::size_t size,
                            std::uint32_t seed) {
  auto tunnel = co_await openTunnel(proxyPort, target);
  if (!tunnel) co_return false;
  // Different seeds give connections different bytes, so data that crosses between them shows up
  // as a mismatch.
  co_return co_await echoThrough(*tunnel, payload(size, seed));
}

void resetConnection(tcp::socket& socket) {
  error_code ignored;
  // Must precede close: lingering with a zero timeout makes close drop unsent data and send a
  // reset.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

awaitable<bool> waitForEnd(tcp::socket& socket) {
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return true;
    // Other errors, such as a cancelled read, do not count as the peer ending it. There is no time
    // limit here; the caller sets one, as with runFor.
    if (ec) co_return false;
  }
}

}  // namespace faulttest
