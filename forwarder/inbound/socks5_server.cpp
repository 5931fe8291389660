#include "inbound/socks5_server.hpp"

#include "core/errors.hpp"
#include "core/net.hpp"
#include "core/pool.hpp"
#include "core/task_group.hpp"
#include "inbound/socks5_udp.hpp"
#include "relay/stream_relay.hpp"
#include "transport/tls.hpp"
#include "wire/socks_addr.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>

namespace skeinlet {

namespace {

class ServerCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "socks5-server"; }
  std::string message(int value) const override {
    switch (static_cast<SocksServerErrc>(value)) {
      case SocksServerErrc::clientSentEarly:
        return "Oops, some mysterious error!";
      case SocksServerErrc::bindAcceptFailed:
        return "[socks5-bind] accept error";
    }
    return "SOCKS5 server error";
  }
};

// Writes a reply and logs it under the command's tag: the failure at verbosity 2, the reply
// itself at verbosity 4. True when it was written.
awaitable<bool> sendReply(Stream& conn, const pellrow::Reply& reply, std::string_view tag,
                          const std::string& client, const std::string& target) {
  if (auto ec = co_await reply.Write(conn)) {
    VLOG(2) << fmt::format("{} {} <- {} : {}", tag, client, target, ec.message());
    co_return false;
  }
  VLOG(4) << fmt::format("{} {} <- {}\n{}", tag, client, target, reply.String());
  co_return true;
}

// Bytes the client sent behind the messages read so far go first to whoever reads the
// connection next.
void handOn(StreamPtr& conn, std::string& ahead) {
  if (ahead.empty()) return;
  conn = std::make_unique<ReplayStream>(std::move(conn), std::exchange(ahead, {}));
}

// The steps of a method (TLS, the password) read the connection itself, so what the client sent
// behind its offer is handed on to them; with none, it stays ahead for the request.
void handOnToMethod(StreamPtr& conn, std::uint8_t method, std::string& ahead) {
  if (method != pellrow::MethodNone) handOn(conn, ahead);
}

std::string hostOf(const std::string& address) {
  auto hp = splitHostPort(address);
  return hp ? hp->host : std::string();
}

}  // namespace

pellrow::Reply replyWithout(std::uint8_t code) {
  pellrow::Reply reply;
  reply.Rep = code;
  return reply;
}

const boost::system::error_category& socksServerCategory() {
  static const ServerCategory category;
  return category;
}

pellrow::Addr boundAddrFor(const Stream& client, unsigned short port) {
  pellrow::Addr out = ToSocksAddr(std::optional<std::string>("0.0.0.0:" + std::to_string(port)));
  out.Host = hostOf(endpointText(client.localEndpoint()));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Method selection.

serverSelector::serverSelector(std::vector<std::uint8_t> methods, std::optional<UserInfo> user,
                               std::shared_ptr<const TlsCertificate> cert)
    : methods_(std::move(methods)), user_(std::move(user)), cert_(std::move(cert)) {}

std::shared_ptr<serverSelector> makeServerSelector(const Args& node) {
  return std::make_shared<serverSelector>(
      std::vector<std::uint8_t>{pellrow::MethodNone, pellrow::MethodPassword,
                                pellrow::MethodOverTLS, pellrow::MethodPasswordOverTLS},
      node.User, node.Cert);
}

std::vector<std::uint8_t> serverSelector::Methods() {
  return methods_;
}

std::uint8_t serverSelector::Select(std::span<const std::uint8_t> methods) {
  VLOG(4) << fmt::format("5 {} [{}]", methods.size(), fmt::join(methods, " "));
  bool tls = std::find(methods.begin(), methods.end(), pellrow::MethodOverTLS) != methods.end();
  if (user_) return tls ? pellrow::MethodPasswordOverTLS : pellrow::MethodPassword;
  return tls ? pellrow::MethodOverTLS : pellrow::MethodNone;
}

void serverSelector::wrapInTls(StreamPtr& conn) {
  conn = layTlsServer(std::move(conn), cert_.get());
}

awaitable<error_code> serverSelector::OnSelected(std::uint8_t method, StreamPtr& conn) {
  VLOG(4) << fmt::format("5 {}", method);
  switch (method) {
    case pellrow::MethodOverTLS:
      // The handshake runs at the first read, that of the request.
      wrapInTls(conn);
      co_return error_code{};
    case pellrow::MethodPasswordOverTLS:
      wrapInTls(conn);
      co_return co_await passwordStep(*conn);
    case pellrow::MethodPassword:
      co_return co_await passwordStep(*conn);
    case pellrow::MethodRejected:
      co_return pellrow::ErrBadMethod;
    default:
      co_return error_code{};
  }
}

awaitable<error_code> serverSelector::passwordStep(Stream& conn) {
  auto request = co_await pellrow::ReadUserPassRequest(conn);
  if (!request) {
    VLOG(2) << "[socks5-auth] " << request.error().message();
    co_return request.error();
  }
  VLOG(4) << "[socks5] " << request->String();
  std::string expectedName, expectedPassword;
  if (user_) {
    expectedName = user_->username;
    if (user_->passwordSet) expectedPassword = user_->password;
  }
  // An empty expected name takes any name, and an empty expected password any password.
  const bool nameOk = expectedName.empty() || expectedName == request->Username;
  const bool passwordOk = expectedPassword.empty() || expectedPassword == request->Password;
  pellrow::UserPassResponse response;
  response.Version = pellrow::PasswordAuthVersion;
  response.Status =
      nameOk && passwordOk ? pellrow::PasswordStatusOK : pellrow::PasswordStatusFailed;
  if (auto ec = co_await response.Write(conn)) {
    VLOG(2) << "[socks5-auth] " << ec.message();
    co_return ec;
  }
  if (response.Status != pellrow::PasswordStatusOK) {
    VLOG(4) << "[socks5] " << response.String();
    VLOG(2) << "[socks5-auth] proxy authentication required";
    co_return pellrow::ErrAuthFailure;
  }
  VLOG(4) << response.String();
  co_return error_code{};
}

// ---------------------------------------------------------------------------------------------
// Entry points.

namespace {

// The offer, the choice, the method's steps and the request, read greedily: a client that waits
// for each answer costs one receive per message. `ahead` is left with what came behind the
// request. Any failure ends the negotiation and is the one to log.
awaitable<result<pellrow::Request>> negotiateAndReadRequest(StreamPtr& conn, const Args& node,
                                                            std::string& ahead) {
  auto offered = co_await pellrow::ReadMethods(*conn, ahead);
  if (!offered) co_return offered.error();
  auto selector = makeServerSelector(node);
  const std::uint8_t method = selector->Select(*offered);
  // The choice goes out even when it is a refusal, so the client learns of it.
  const std::array<unsigned char, 2> choice{pellrow::SocksVersion, method};
  if (auto ec = co_await writeAll(*conn, asio::buffer(choice))) co_return ec;
  handOnToMethod(conn, method, ahead);
  if (auto ec = co_await selector->OnSelected(method, conn)) co_return ec;
  co_return co_await pellrow::ReadRequest(*conn, ahead);
}

}  // namespace

awaitable<void> serveSocksNode(StreamPtr conn, const Args& node, const Dialer& dialer,
                               ClosingDeadline& handshake) {
  std::string ahead;
  auto request = co_await negotiateAndReadRequest(conn, node, ahead);
  if (!request) {
    VLOG(2) << "[socks5] " << handshake.failure(request.error()).message();
    co_return;
  }
  handshake.disarm();
  handOn(conn, ahead);
  co_await handleSocks5Request(std::move(*request), std::move(conn), dialer);
}

awaitable<void> serveSocksDetected(StreamPtr conn, std::span<const unsigned char> first,
                                   const Args& node, const Dialer& dialer,
                                   ClosingDeadline& handshake) {
  // +-----+----------+----------+
  // | VER | NMETHODS | METHODS  |   the count may be 0 here: the selector still chooses
  // +-----+----------+----------+
  const std::size_t count = first[1];
  const std::size_t offerSize = std::min(first.size(), 2 + count);
  std::vector<std::uint8_t> methods(first.begin() + 2, first.begin() + offerSize);
  if (methods.size() < count) {
    const std::size_t have = methods.size();
    methods.resize(count);
    auto missing = asio::buffer(methods.data() + have, count - have);
    if (auto ec = co_await pellrow::readExactly(*conn, missing)) {
      VLOG(2) << "[socks5] " << handshake.failure(ec).message();
      co_return;
    }
  }
  // A client that did not wait for the choice sent the next steps behind the offer: they are
  // read before the connection itself.
  std::string ahead(first.begin() + offerSize, first.end());
  auto selector = makeServerSelector(node);
  const std::uint8_t method = selector->Select(methods);
  const std::array<unsigned char, 2> choice{pellrow::SocksVersion, method};
  if (auto ec = co_await writeAll(*conn, asio::buffer(choice))) {
    VLOG(2) << "[socks5] select: " << handshake.failure(ec).message();
    co_return;
  }
  handOnToMethod(conn, method, ahead);
  if (auto ec = co_await selector->OnSelected(method, conn)) {
    VLOG(2) << "[socks5] onselected: " << handshake.failure(ec).message();
    co_return;
  }
  auto request = co_await pellrow::ReadRequest(*conn, ahead);
  if (!request) {
    VLOG(2) << "[socks5] request: " << handshake.failure(request.error()).message();
    co_return;
  }
  handshake.disarm();
  handOn(conn, ahead);
  co_await handleSocks5Request(std::move(*request), std::move(conn), dialer);
}

// ---------------------------------------------------------------------------------------------
// CONNECT.

namespace {

awaitable<void> serveConnect(const pellrow::Request& req, StreamPtr conn, const Dialer& dialer,
                             const std::string& client, const std::string& target) {
  VLOG(3) << fmt::format("[socks5-connect] {} - {}", client, target);
  auto outbound = co_await dialer.Connect(target);
  if (!outbound) {
    VLOG(2) << fmt::format("[socks5-connect] {} -> {} : {}", client, target,
                           outbound.error().message());
    // Every failure, dial, lookup or chain, is "host unreachable".
    const auto refusal = replyWithout(pellrow::ReplyHostUnreachable);
    co_await sendReply(*conn, refusal, "[socks5-connect]", client, target);
    co_return;
  }
  const auto success = replyWithout(pellrow::ReplySucceeded);
  if (!co_await sendReply(*conn, success, "[socks5-connect]", client, target)) co_return;
  VLOG(3) << fmt::format("[socks5-connect] {} <-> {}", client, target);
  // The end is only logged: without the log, the relay need not call back.
  std::function<void(error_code)> onEnd;
  if (VLOG_IS_ON(3)) {
    onEnd = [client, target](error_code) {
      VLOG(3) << fmt::format("[socks5-connect] {} >-< {}", client, target);
    };
  }
  startRelay(std::move(conn), std::move(*outbound), std::move(onEnd));
}

// ---------------------------------------------------------------------------------------------
// BIND.

// What a BIND comes to: a reply to send or none, a connection to relay or none, and an error.
struct BindOutcome {
  std::optional<pellrow::Reply> reply;
  StreamPtr relay;
  error_code error;
};

BindOutcome bindFailure(std::optional<pellrow::Reply> reply, error_code ec) {
  return BindOutcome{std::move(reply), nullptr, ec};
}

// The last hop of the chain answers the BIND itself: both its replies, then the peer's bytes,
// reach the client through the relay.
awaitable<BindOutcome> socks5BindThroughChain(const pellrow::Request& req, const Dialer& dialer) {
  auto chained = co_await dialer.forwardRequest(req);
  if (!chained) co_return bindFailure(replyWithout(pellrow::ReplyGeneralFailure), chained.error());
  co_return BindOutcome{std::nullopt, std::move(*chained), {}};
}

// What the two helper tasks of a direct BIND leave for it. They run on the client connection's
// executor, as the BIND does, so the fields need no lock.
struct BindWait {
  explicit BindWait(const asio::any_io_executor& exec) : acceptor(exec) {}
  tcp::acceptor acceptor;
  std::optional<tcp::socket> peer;
  bool acceptEnded = false;
  // The accept ended before the watch did.
  bool acceptFirst = false;
  bool watchEnded = false;
  error_code watchError;
};

// Waits for the one peer. Whichever of the two tasks ends first stops the other: a peer, or a
// failed accept, ends the watch; bytes or the end of the client close the acceptor.
awaitable<void> acceptBindPeer(BindWait& st, Stream& client) {
  auto [ec, socket] = co_await st.acceptor.async_accept(use_nothrow);
  if (!ec) st.peer.emplace(std::move(socket));
  st.acceptEnded = true;
  if (st.watchEnded) co_return;
  st.acceptFirst = true;
  client.cancel();
}

// Reads the client once: before a peer comes, any bytes or end of the client ends the BIND.
awaitable<void> watchBindClient(BindWait& st, Stream& client) {
  auto buffer = tcpPool().take();
  auto [ec, n] = co_await client.async_read_some(buffer.buffer(), use_nothrow);
  // The accept stops this read by cancelling it once the peer is there.
  if (ec && ec != asio::error::operation_aborted) st.watchError = ec;
  st.watchEnded = true;
  if (st.acceptEnded) co_return;
  error_code ignored;
  st.acceptor.close(ignored);
}

awaitable<std::optional<tcp::endpoint>> resolveTcp(const pellrow::Addr& addr) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] =
      co_await resolver.async_resolve(addr.Host, std::to_string(addr.Port), use_nothrow);
  if (ec || found.empty()) co_return std::nullopt;
  co_return found.begin()->endpoint();
}

awaitable<BindOutcome> socks5BindDirect(const pellrow::Request& req, Stream& client,
                                        const std::string& clientText, const std::string& target) {
  auto exec = client.get_executor();
  BindWait st(exec);
  auto at = co_await resolveTcp(*req.Addr);
  // A client that binds the same port again for its next peer (a remote forwarder does) finds
  // the last peer's connection still holding it, or in TIME_WAIT: without reuse that bind fails.
  if (auto ec =
          openDualStack(st.acceptor, everyAddressOr(at), {.reuseAddress = true, .listen = true})) {
    co_return bindFailure(replyWithout(pellrow::ReplyGeneralFailure), ec);
  }
  error_code ignored;
  pellrow::Reply first;
  first.Rep = pellrow::ReplySucceeded;
  first.Addr = boundAddrFor(client, st.acceptor.local_endpoint(ignored).port());
  if (auto ec = co_await first.Write(client)) {
    VLOG(2) << fmt::format("[socks5-bind] {} <- {} : {}", clientText, target, ec.message());
    co_return bindFailure(std::nullopt, ec);
  }
  VLOG(4) << fmt::format("[socks5-bind] {} <- {}\n{}", clientText, target, first.String());
  VLOG(3) << fmt::format("[socks5-bind] {} - {} BIND ON {} OK", clientText, target,
                         first.Addr->String());

  TaskGroup waits(exec);
  waits.spawn(acceptBindPeer(st, client));
  waits.spawn(watchBindClient(st, client));
  co_await waits.join();
  st.acceptor.close(ignored);  // one peer only
  if (!st.acceptFirst) {
    error_code why = st.watchError;
    if (!why) why = SocksServerErrc::clientSentEarly;
    co_return bindFailure(std::nullopt, why);
  }
  if (!st.peer) {
    co_return bindFailure(replyWithout(pellrow::ReplyGeneralFailure),
                          SocksServerErrc::bindAcceptFailed);
  }
  if (st.watchError) co_return bindFailure(std::nullopt, st.watchError);
  tcp::socket peer = std::move(*st.peer);
  const tcp::endpoint peerAddress = peer.remote_endpoint(ignored);
  VLOG(3) << fmt::format("[socks5-bind] {} <- {} PEER {} ACCEPTED", clientText,
                         first.Addr->String(), endpointText(peerAddress));
  peer.set_option(tcp::no_delay(true), ignored);
  pellrow::Reply second;
  second.Rep = pellrow::ReplySucceeded;
  // An IPv6 peer as type 4, so that its address reaches the client whole.
  second.Addr = socksAddrInFamily(peerAddress.address(), peerAddress.port());
  co_return BindOutcome{std::move(second), std::make_unique<TcpStream>(std::move(peer)), {}};
}

awaitable<BindOutcome> socks5Bind(const pellrow::Request& req, Stream& client, const Dialer& dialer,
                                  const std::string& clientText, const std::string& target) {
  if (dialer.direct()) co_return co_await socks5BindDirect(req, client, clientText, target);
  co_return co_await socks5BindThroughChain(req, dialer);
}

awaitable<void> serveBind(const pellrow::Request& req, StreamPtr conn, const Dialer& dialer,
                          const std::string& client, const std::string& target) {
  VLOG(3) << fmt::format("[socks5-bind] {} - {}", client, target);
  BindOutcome outcome = co_await socks5Bind(req, *conn, dialer, client, target);
  if (outcome.reply) {
    if (!co_await sendReply(*conn, *outcome.reply, "[socks5-bind]", client, target)) co_return;
  }
  if (outcome.error) {
    VLOG(2) << fmt::format("[socks5-bind] {} - {} : {}", client, target, outcome.error.message());
    co_return;
  }
  const std::string peer = endpointText(outcome.relay->remoteEndpoint());
  VLOG(3) << fmt::format("[socks5-bind] {} <-> {}", client, peer);
  startRelay(std::move(conn), std::move(outcome.relay), [client, peer](error_code) {
    VLOG(3) << fmt::format("[socks5-bind] {} >-< {}", client, peer);
  });
}

// ---------------------------------------------------------------------------------------------
// The UDP commands are served in socks5_udp.cpp; only the refusal of a tunnel is answered here.

awaitable<void> serveUdpTunnel(const pellrow::Request& req, Stream& conn, const Dialer& dialer,
                               const std::string& client, const std::string& target) {
  VLOG(3) << fmt::format("[socks5-udp] {} - {}", client, target);
  if (auto ec = co_await socks5TunnelUDP(req, conn, dialer)) {
    VLOG(2) << fmt::format("[socks5-udp] {} - {} : {}", client, target, ec.message());
    const auto refusal = replyWithout(pellrow::ReplyGeneralFailure);
    co_await sendReply(conn, refusal, "[socks5-udp]", client, target);
  }
}

}  // namespace

awaitable<void> handleSocks5Request(pellrow::Request req, StreamPtr conn, const Dialer& dialer) {
  if (!req.Addr) req.Addr = ToSocksAddr(std::nullopt);
  // The client's address is only ever logged: asking the socket for it is left to a log that
  // shows it.
  const std::string client = VLOG_IS_ON(2) ? endpointText(conn->remoteEndpoint()) : std::string();
  const std::string target = req.Addr->String();
  VLOG(4) << fmt::format("[socks5] {} -> {}\n{}", client, target, req.String());
  switch (req.Cmd) {
    case pellrow::CommandConnect:
      co_await serveConnect(req, std::move(conn), dialer, client, target);
      break;
    case pellrow::CommandBind:
      co_await serveBind(req, std::move(conn), dialer, client, target);
      break;
    case pellrow::CommandUDPAssociate:
      VLOG(3) << fmt::format("[socks5-udp] {} - {}", client, target);
      co_await socks5UDP(req, *conn, dialer);
      break;
    case pellrow::CommandUDPOverTCP:
      VLOG(3) << fmt::format("[udp] {} - {}", client, target);
      co_await udpConnect(req, *conn, dialer);
      break;
    case pellrow::CommandUDPTunnel:
      co_await serveUdpTunnel(req, *conn, dialer, client, target);
      break;
    default:
      VLOG(2) << "[socks5] Unrecognized request: " << int{req.Cmd};
      break;
  }
}

}  // namespace skeinlet
