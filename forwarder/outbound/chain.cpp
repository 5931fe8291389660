#include "outbound/chain.hpp"

#include "inbound/http_server.hpp"
#include "inbound/socks5_server.hpp"
#include "inbound/shadow.hpp"
#include "config/certificate.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <charconv>
#include <sstream>

namespace skeinlet {

BufferPool& tcpPool() {
  static BufferPool pool(relayBufferSize, 64);
  return pool;
}

// Room for any UDP payload (at most 65535 bytes) with a SOCKS5 header in front, so that no
// datagram is ever cut short by the read.
BufferPool& udpPool() {
  static BufferPool pool(pellrow::DatagramBufferSize, 16);
  return pool;
}

Globals& globals() {
  static Globals g;
  return g;
}

// ---------------------------------------------------------------------------------------------
// Runtime.

Runtime::Runtime(std::size_t threads) {
  threads = std::max<std::size_t>(1, threads);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

asio::io_context& Runtime::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
  }
  contexts_.front()->run();
  for (auto& t : threads) t.join();
}

void Runtime::stop() {
  for (auto& ctx : contexts_) ctx->stop();
}

namespace {
Runtime* currentRuntime = nullptr;
}

Runtime& runtime() {
  return *currentRuntime;
}
void setRuntime(Runtime* rt) {
  currentRuntime = rt;
}

void spawnTask(const asio::any_io_executor& exec, awaitable<void> task) {
  asio::co_spawn(exec, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      LOG(ERROR) << "task ended by an exception: " << ex.what();
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Addresses and dialling.

result<HostPort> splitHostPort(const std::string& address) {
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return asio::error::invalid_argument;
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return asio::error::invalid_argument;
    }
    hp.host = address.substr(1, close - 1);
    hp.port = address.substr(close + 2);
    return hp;
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return asio::error::invalid_argument;
  hp.host = address.substr(0, colon);
  if (hp.host.find(':') != std::string::npos) return asio::error::invalid_argument;
  hp.port = address.substr(colon + 1);
  return hp;
}

namespace {

std::optional<tcp::endpoint> numericEndpoint(const HostPort& hp) {
  error_code ec;
  auto address = asio::ip::make_address(hp.host, ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  auto [end, perr] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (perr != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535) {
    return std::nullopt;
  }
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

awaitable<result<StreamPtr>> dialTcpNoLimit(std::string address) {
  auto hp = splitHostPort(address);
  if (!hp) co_return hp.error();
  auto exec = co_await asio::this_coro::executor;
  tcp::socket socket(exec);
  if (auto literal = numericEndpoint(*hp)) {
    // An address literal needs no lookup, and a lookup would cost a trip to another thread.
    auto [cec] = co_await socket.async_connect(*literal, use_nothrow);
    if (cec) co_return cec;
  } else {
    tcp::resolver resolver(exec);
    auto [rec, endpoints] = co_await resolver.async_resolve(hp->host, hp->port, use_nothrow);
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_nothrow);
    if (cec) co_return cec;
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return StreamPtr(std::make_unique<TcpStream>(std::move(socket)));
}

}  // namespace

awaitable<result<StreamPtr>> dialTcp(const std::string& address,
                                     std::chrono::steady_clock::duration limit) {
  auto outcome = co_await timeLimited(dialTcpNoLimit(address), limit);
  if (!outcome) co_return asio::error::timed_out;
  co_return std::move(*outcome);
}

awaitable<result<StreamPtr>> dialTcp(const std::string& address) {
  co_return co_await dialTcp(address, chainDialTimeout);
}

// ---------------------------------------------------------------------------------------------
// The chain.

namespace {

// Every step of reaching a hop after the first dial is bounded like the dial itself, so a hop
// that accepts and never answers cannot hold a client for ever, whatever layer it stalls in.
awaitable<result<StreamPtr>> bounded(Stream& conn, awaitable<result<StreamPtr>> step,
                                     std::chrono::steady_clock::duration limit) {
  auto outcome = co_await timeLimitedByClosing(conn, std::move(step), limit);
  if (!outcome) co_return asio::error::timed_out;
  co_return std::move(*outcome);
}

// The longest reply head taken from a hop. Beast stores a header field of at most 64 KiB and
// throws for a longer one, past any error handling of the read; within this limit no field can
// come near that, and a longer head is the parser's own error of this connection.
constexpr std::size_t maxReplyHead = 64 * 1024;

std::string headWithoutCredentials(std::string_view head) {
  std::string out;
  std::size_t start = 0;
  while (start < head.size()) {
    auto end = head.find("\r\n", start);
    end = end == std::string_view::npos ? head.size() : end + 2;
    auto line = head.substr(start, end - start);
    if (!line.starts_with("Proxy-Authorization:")) out += line;
    start = end;
  }
  return out;
}

awaitable<result<StreamPtr>> establishHttp(StreamPtr conn, const std::string& addr,
                                           const Args& hop) {
  std::string head = "CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr +
                     "\r\nUser-Agent: skeinlet/" + programVersion + "\r\n";
  if (hop.User) head += "Proxy-Authorization: " + basicProxyCredentials(*hop.User) + "\r\n";
  head += "Proxy-Connection: keep-alive\r\n\r\n";
  if (auto ec = co_await writeAll(*conn, asio::buffer(head))) co_return ec;
  VLOG(4) << headWithoutCredentials(head);

  boost::beast::flat_buffer buffer(maxReplyHead + httpReaderSize);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a reply to CONNECT has no body
  parser.header_limit(static_cast<std::uint32_t>(maxReplyHead));
  auto [ec, n] = co_await http::async_read_header(*conn, buffer, parser, use_nothrow);
  if (ec) co_return ec;
  const auto& reply = parser.get();
  if (VLOG_IS_ON(4)) {
    std::ostringstream dump;
    dump << reply.base();
    LOG(INFO) << dump.str();
  }
  if (reply.result_int() != 200) co_return httpStatusError(reply.result_int(), reply.reason());
  // A target that speaks first may already have bytes in the reader: hand them on.
  auto rest = buffer.cdata();
  if (rest.size() == 0) co_return std::move(conn);
  std::string pending(static_cast<const char*>(rest.data()), rest.size());
  co_return StreamPtr(std::make_unique<ReplayStream>(std::move(conn), std::move(pending)));
}

// The hop's transport over `conn`, its handshake done, so that whatever runs over the hop next
// (the protocol layer, a request of the caller's) waits for the hop itself only. A websocket
// client's handshake belongs here too: it then runs within the step's limit like TLS.
awaitable<error_code> layTransport(StreamPtr& conn, const Args& hop) {
  if (hop.Transport == "ws" || hop.Transport == "wss") co_return Errc::hopUnsupported;
  if (hop.Transport == "tls") co_return co_await layTlsClient(conn);
  co_return error_code{};
}

}  // namespace

// Runs as one step of the chain: every wait in it, the transport's handshake included, ends
// within the step's limit.
awaitable<result<StreamPtr>> forward(StreamPtr conn, const Args& hop) {
  VLOG(4) << fmt::format("forward: {}/{} {}", hop.Protocol.empty() ? "http" : hop.Protocol,
                         hop.Transport.empty() ? "tcp" : hop.Transport, hop.Addr);
  if (auto ec = co_await layTransport(conn, hop)) co_return ec;
  const bool tlsUsed = hop.Transport == "tls" || hop.Transport == "wss";
  if (hop.Protocol == "ss") co_return Errc::hopUnsupported;
  if (hop.Protocol == "socks" || hop.Protocol == "socks5") {
    co_return co_await socksClientLayer(std::move(conn), hop, tlsUsed);
  }
  co_return std::move(conn);
}

awaitable<result<StreamPtr>> establish(StreamPtr conn, const std::string& addr, const Args& hop) {
  if (hop.Protocol == "ss") co_return Errc::hopUnsupported;
  if (hop.Protocol == "socks" || hop.Protocol == "socks5") {
    co_return co_await socksClientConnect(std::move(conn), addr);
  }
  co_return co_await establishHttp(std::move(conn), addr, hop);
}

awaitable<result<StreamPtr>> forwardChain(const std::vector<Args>& chain,
                                          std::chrono::steady_clock::duration stepLimit) {
  auto dialled = co_await dialTcp(chain.front().Addr, stepLimit);
  if (!dialled) co_return dialled.error();
  (void)setKeepAlive(**dialled, keepAlivePeriod);
  Stream& first = **dialled;
  auto conn = co_await bounded(first, forward(std::move(*dialled), chain.front()), stepLimit);
  if (!conn) co_return conn.error();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    Stream& reached = **conn;
    conn = co_await bounded(reached, establish(std::move(*conn), chain[i].Addr, chain[i - 1]),
                            stepLimit);
    if (!conn) co_return conn.error();
    Stream& onward = **conn;
    conn = co_await bounded(onward, forward(std::move(*conn), chain[i]), stepLimit);
    if (!conn) co_return conn.error();
  }
  co_return std::move(*conn);
}

awaitable<result<StreamPtr>> forwardChain(const std::vector<Args>& chain) {
  co_return co_await forwardChain(chain, globals().chainStepLimit);
}

awaitable<result<StreamPtr>> connectThroughChain(const std::string& address,
                                                 const std::vector<Args>& chain) {
  auto conn = co_await forwardChain(chain);
  if (!conn) co_return conn.error();
  Stream& last = **conn;
  co_return co_await bounded(last, establish(std::move(*conn), address, chain.back()),
                             globals().chainStepLimit);
}

awaitable<result<StreamPtr>> connectWithChain(std::string address, const std::vector<Args>& chain) {
  if (address.find(':') == std::string::npos) address += ":80";
  // An empty host would be dialled as this machine itself.
  if (auto hp = splitHostPort(address); hp && hp->host.empty()) {
    co_return asio::error::host_not_found;
  }
  if (chain.empty()) co_return co_await dialTcp(address);
  co_return co_await connectThroughChain(address, chain);
}

awaitable<result<StreamPtr>> Connect(std::string address) {
  co_return co_await connectWithChain(std::move(address), globals().forwardArgs);
}

// ---------------------------------------------------------------------------------------------
// Listeners.

namespace {

result<tcp::endpoint> listenEndpoint(asio::io_context& ctx, const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  if (hp->host.empty()) {
    unsigned short port = 0;
    tcp::resolver resolver(ctx);
    error_code ec;
    auto resolved = resolver.resolve("0.0.0.0", hp->port, ec);
    if (ec) return ec;
    port = resolved.begin()->endpoint().port();
    return tcp::endpoint(asio::ip::address_v6::any(), port);
  }
  tcp::resolver resolver(ctx);
  error_code ec;
  auto resolved = resolver.resolve(hp->host, hp->port, ec);
  if (ec) return ec;
  // Prefer an IPv4 address, as a name given for listening usually means one.
  for (const auto& entry : resolved) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return resolved.begin()->endpoint();
}

result<tcp::acceptor> openAcceptor(asio::io_context& ctx, const std::string& addr) {
  auto ep = listenEndpoint(ctx, addr);
  if (!ep) return ep.error();
  tcp::acceptor acceptor(ctx);
  error_code ec;
  auto tryOpen = [&](const tcp::endpoint& e) {
    error_code ignored;
    acceptor.close(ignored);
    acceptor.open(e.protocol(), ec);
    if (ec) return;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (e.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ignored);
    if (!ec) acceptor.bind(e, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  };
  tryOpen(*ep);
  // A machine without IPv6 still listens on every IPv4 address.
  if (ec && ep->address() == asio::ip::address_v6::any()) {
    tryOpen(tcp::endpoint(asio::ip::address_v4::any(), ep->port()));
  }
  if (ec) return ec;
  return acceptor;
}

bool outOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

awaitable<error_code> acceptLoop(tcp::acceptor acceptor, Args node, bool tls) {
  auto pause = std::chrono::milliseconds(0);
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    asio::io_context& target = runtime().next();
    auto [ec, socket] = co_await acceptor.async_accept(target, use_nothrow);
    if (ec) {
      VLOG(2) << ec.message();
      // Without descriptors or memory an immediate retry fails again at once: wait a little,
      // longer each time, so the loop does not spin while connections drain.
      if (outOfResources(ec)) {
        pause = std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(1000), std::max(std::chrono::milliseconds(5), pause * 2));
        timer.expires_after(pause);
        co_await timer.async_wait(use_nothrow);
      }
      continue;
    }
    pause = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    StreamPtr conn = std::make_unique<TcpStream>(std::move(socket));
    if (tls) {
      ssl::context& ctx = node.Cert ? *node.Cert->serverContext : emptyServerContext();
      conn = std::make_unique<TlsStream>(std::move(conn), ctx, ssl::stream_base::server);
    }
    (void)setKeepAlive(*conn, keepAlivePeriod);  // fails on TLS connections, as it should
    auto exec = conn->get_executor();
    spawnTask(exec, handleConn(std::move(conn), node));
  }
}

}  // namespace

awaitable<error_code> listenAndServe(Args node) {
  const std::string& t = node.Transport;
  if (t == "ws" || t == "wss" || t == "tcp" || t == "udp" || t == "rtcp" || t == "rudp") {
    co_return Errc::transportUnsupported;
  }
  const bool tls = t == "tls";
  auto acceptor = openAcceptor(runtime().main(), node.Addr);
  if (!acceptor) co_return acceptor.error();
  co_return co_await acceptLoop(std::move(*acceptor), std::move(node), tls);
}

// ---------------------------------------------------------------------------------------------
// Dispatch.

struct HandshakeDeadline::State {
  State(const asio::any_io_executor& exec, StreamPtr& conn) : timer(exec), conn(&conn) {}
  asio::steady_timer timer;
  StreamPtr* conn;
  bool disarmed = false;
  bool expired = false;
};

// Runs on the connection's executor, as the handshake does, so the flags need no lock. A wait
// that ended before disarm() but resumes after it finds `disarmed` set.
awaitable<void> HandshakeDeadline::closeWhenExpired(std::shared_ptr<State> st) {
  co_await st->timer.async_wait(use_nothrow);
  if (st->disarmed) co_return;
  st->expired = true;
  if (*st->conn) (*st->conn)->close();
}

HandshakeDeadline::HandshakeDeadline(StreamPtr& conn, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(conn->get_executor(), conn)) {
  state_->timer.expires_after(limit);
  spawnTask(conn->get_executor(), closeWhenExpired(state_));
}

void HandshakeDeadline::disarm() {
  if (state_->disarmed) return;
  state_->disarmed = true;
  state_->timer.cancel();
}

bool HandshakeDeadline::expired() const {
  return state_->expired;
}

error_code HandshakeDeadline::failure(error_code ec) const {
  return expired() ? error_code(Errc::handshakeTimedOut) : ec;
}

namespace {

awaitable<void> serveHttp(StreamPtr& conn, const Args& node, std::string_view already,
                          HandshakeDeadline& deadline) {
  auto request = co_await readHttpRequest(*conn, already);
  if (!request) {
    VLOG(2) << "[http] " << deadline.failure(request.error()).message();
    co_return;
  }
  deadline.disarm();
  co_await handleHttpRequest(std::move(*request), conn, node);
}

awaitable<void> detectAndServe(StreamPtr& conn, const Args& node, HandshakeDeadline& deadline) {
  auto buffer = tcpPool().take();
  std::size_t have = 0;
  while (have < 2) {
    auto [ec, n] = co_await conn->async_read_some(
        asio::buffer(buffer.data() + have, buffer.size() - have), use_nothrow);
    have += n;
    if (ec && have < 2) {
      VLOG(2) << "[client] " << deadline.failure(ec).message();
      co_return;
    }
  }
  // The handlers take their own copy of the first bytes, so the sniffing buffer goes back to
  // the pool at once instead of staying with the connection for its whole life.
  if (buffer.data()[0] == pellrow::SocksVersion) {
    std::vector<unsigned char> first(buffer.data(), buffer.data() + have);
    buffer.release();
    co_await handleSocksDetected(conn, first, node, deadline);
    co_return;
  }
  std::string already(reinterpret_cast<const char*>(buffer.data()), have);
  buffer.release();
  co_await serveHttp(conn, node, already, deadline);
}

}  // namespace

awaitable<void> handleConn(StreamPtr conn, Args node) {
  co_await handleConn(std::move(conn), std::move(node), clientHandshakeTimeout);
}

awaitable<void> handleConn(StreamPtr conn, Args node,
                           std::chrono::steady_clock::duration handshakeLimit) {
  const std::string& protocol = node.Protocol;
  if (protocol == "ss") {
    co_await handleShadow(*conn, node);
  } else {
    HandshakeDeadline deadline(conn, handshakeLimit);
    if (protocol == "http") {
      co_await serveHttp(conn, node, {}, deadline);
    } else if (protocol == "socks" || protocol == "socks5") {
      co_await handleSocksNode(conn, node, deadline);
    } else {
      co_await detectAndServe(conn, node, deadline);
    }
  }
  // A relay that took the connection closes it when it ends.
  if (conn) conn->close();
}

}  // namespace skeinlet
