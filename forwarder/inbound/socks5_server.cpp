#include "inbound/socks5_server.hpp"

#include "outbound/chain.hpp"
#include "wire/pellrow/socks5.hpp"
#include "config/certificate.hpp"
#include "inbound/socks5_udp.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <charconv>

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
      case SocksServerErrc::udpAssociateRefused:
        return "udp associate error";
    }
    return "SOCKS5 server error";
  }
};

pellrow::Reply replyWithout(std::uint8_t code) {
  pellrow::Reply reply;
  reply.Rep = code;
  return reply;
}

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

std::string hostOf(const std::string& address) {
  auto hp = splitHostPort(address);
  return hp ? hp->host : std::string();
}

}  // namespace

const boost::system::error_category& socksServerCategory() {
  static const ServerCategory category;
  return category;
}

// ---------------------------------------------------------------------------------------------
// Addresses.

pellrow::Addr ToSocksAddr(const std::optional<std::string>& address) {
  pellrow::Addr out;
  out.Type = pellrow::AddrTypeIPv4;
  if (!address) {
    out.Host = "0.0.0.0";
    return out;
  }
  auto hp = splitHostPort(*address);
  if (!hp) return out;
  out.Host = hp->host;
  unsigned long long port = 0;
  const char* first = hp->port.data();
  const char* last = first + hp->port.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last) port = 0;
  out.Port = static_cast<std::uint16_t>(port);
  return out;
}

pellrow::Addr ToSocksAddr(const tcp::endpoint& address) {
  return ToSocksAddr(std::optional<std::string>(endpointText(address)));
}

pellrow::Addr ToSocksAddr(const udp::endpoint& address) {
  return ToSocksAddr(std::optional<std::string>(endpointText(address)));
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
  // Without a usable certificate every handshake fails, which the client sees at once.
  ssl::context& ctx = cert_ ? *cert_->serverContext : emptyServerContext();
  conn = std::make_unique<TlsStream>(std::move(conn), ctx, ssl::stream_base::server);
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

awaitable<void> handleSocksNode(StreamPtr& conn, const Args& node, HandshakeDeadline& deadline) {
  conn = pellrow::MakeServerConn(std::move(conn), makeServerSelector(node));
  auto request = co_await pellrow::ReadRequest(*conn);
  if (!request) {
    VLOG(2) << "[socks5] " << deadline.failure(request.error()).message();
    co_return;
  }
  deadline.disarm();
  co_await handleSocks5Request(std::move(*request), conn);
}

awaitable<void> handleSocksDetected(StreamPtr& conn, std::span<const unsigned char> first,
                                    const Args& node, HandshakeDeadline& deadline) {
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
      VLOG(2) << "[socks5] " << deadline.failure(ec).message();
      co_return;
    }
  }
  // A client that did not wait for the choice sent the next steps behind the offer: they are
  // read before the connection itself.
  if (first.size() > offerSize) {
    std::string behind(first.begin() + offerSize, first.end());
    conn = std::make_unique<ReplayStream>(std::move(conn), std::move(behind));
  }
  auto selector = makeServerSelector(node);
  const std::uint8_t method = selector->Select(methods);
  const std::array<unsigned char, 2> choice{pellrow::SocksVersion, method};
  if (auto ec = co_await writeAll(*conn, asio::buffer(choice))) {
    VLOG(2) << "[socks5] select: " << deadline.failure(ec).message();
    co_return;
  }
  if (auto ec = co_await selector->OnSelected(method, conn)) {
    VLOG(2) << "[socks5] onselected: " << deadline.failure(ec).message();
    co_return;
  }
  auto request = co_await pellrow::ReadRequest(*conn);
  if (!request) {
    VLOG(2) << "[socks5] request: " << deadline.failure(request.error()).message();
    co_return;
  }
  deadline.disarm();
  co_await handleSocks5Request(std::move(*request), conn);
}

// ---------------------------------------------------------------------------------------------
// CONNECT.

namespace {

awaitable<void> serveConnect(const pellrow::Request& req, StreamPtr& conn,
                             const std::string& client, const std::string& target) {
  VLOG(3) << fmt::format("[socks5-connect] {} - {}", client, target);
  auto outbound = co_await Connect(target);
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
  startRelay(std::move(conn), std::move(*outbound), [client, target](error_code) {
    VLOG(3) << fmt::format("[socks5-connect] {} >-< {}", client, target);
  });
}

// ---------------------------------------------------------------------------------------------
// BIND.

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
awaitable<BindOutcome> socks5BindThroughChain(const pellrow::Request& req) {
  auto chained = co_await forwardChain(globals().forwardArgs);
  if (!chained) co_return bindFailure(replyWithout(pellrow::ReplyGeneralFailure), chained.error());
  pellrow::Request onward;
  onward.Cmd = req.Cmd;
  onward.Addr = req.Addr;
  if (auto ec = co_await onward.Write(**chained)) {
    co_return bindFailure(replyWithout(pellrow::ReplyGeneralFailure), ec);
  }
  co_return BindOutcome{std::nullopt, std::move(*chained), {}};
}

// What the two helper tasks of a direct BIND report to it. Everything runs on the client
// connection's executor, so the fields need no lock; `wake` rouses the waiting handler.
struct BindWait {
  explicit BindWait(const asio::any_io_executor& exec)
      : acceptor(exec), wake(exec, asio::steady_timer::time_point::max()) {}
  void notify() { wake.cancel(); }

  tcp::acceptor acceptor;
  asio::steady_timer wake;
  bool acceptDone = false;
  std::optional<tcp::socket> peer;
  bool watchDone = false;
  error_code watchError;
  bool stopWatching = false;
};

awaitable<void> acceptBindPeer(std::shared_ptr<BindWait> st) {
  auto [ec, socket] = co_await st->acceptor.async_accept(use_nothrow);
  if (!ec) st->peer.emplace(std::move(socket));
  st->acceptDone = true;
  st->notify();
}

// Reads the client once: before a peer comes, any bytes or end of the client ends the BIND.
awaitable<void> watchBindClient(std::shared_ptr<BindWait> st, Stream& client) {
  if (!st->stopWatching) {
    auto buffer = tcpPool().take();
    auto [ec, n] = co_await client.async_read_some(buffer.buffer(), use_nothrow);
    // The handler stops this read by cancelling it once the peer is there.
    if (ec && ec != asio::error::operation_aborted) st->watchError = ec;
  }
  st->watchDone = true;
  st->notify();
}

error_code listenForPeer(tcp::acceptor& acceptor, const std::optional<tcp::endpoint>& at) {
  error_code ec;
  auto listenOn = [&](const tcp::endpoint& ep) {
    error_code ignored;
    acceptor.close(ignored);
    acceptor.open(ep.protocol(), ec);
    if (ec) return;
    if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ignored);
    acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  };
  if (at && !at->address().is_unspecified()) {
    listenOn(*at);
    return ec;
  }
  // Every local address: both families where the machine has IPv6.
  const unsigned short port = at ? at->port() : 0;
  listenOn(tcp::endpoint(asio::ip::address_v6::any(), port));
  if (ec) listenOn(tcp::endpoint(asio::ip::address_v4::any(), port));
  return ec;
}

awaitable<std::optional<tcp::endpoint>> resolveTcp(const pellrow::Addr& addr) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] =
      co_await resolver.async_resolve(addr.Host, std::to_string(addr.Port), use_nothrow);
  if (ec || found.empty()) co_return std::nullopt;
  co_return found.begin()->endpoint();
}

awaitable<void> waitFor(BindWait& st) {
  st.wake.expires_at(asio::steady_timer::time_point::max());
  co_await st.wake.async_wait(use_nothrow);
}

awaitable<BindOutcome> socks5BindDirect(const pellrow::Request& req, Stream& client,
                                        const std::string& clientText, const std::string& target) {
  auto exec = client.get_executor();
  auto st = std::make_shared<BindWait>(exec);
  auto at = co_await resolveTcp(*req.Addr);
  if (auto ec = listenForPeer(st->acceptor, at)) {
    co_return bindFailure(replyWithout(pellrow::ReplyGeneralFailure), ec);
  }
  error_code ignored;
  pellrow::Reply first;
  first.Rep = pellrow::ReplySucceeded;
  first.Addr = boundAddrFor(client, st->acceptor.local_endpoint(ignored).port());
  if (auto ec = co_await first.Write(client)) {
    VLOG(2) << fmt::format("[socks5-bind] {} <- {} : {}", clientText, target, ec.message());
    st->acceptor.close(ignored);
    co_return bindFailure(std::nullopt, ec);
  }
  VLOG(4) << fmt::format("[socks5-bind] {} <- {}\n{}", clientText, target, first.String());
  VLOG(3) << fmt::format("[socks5-bind] {} - {} BIND ON {} OK", clientText, target,
                         first.Addr->String());

  spawnTask(exec, acceptBindPeer(st));
  spawnTask(exec, watchBindClient(st, client));
  // The watcher reads the client; it must have ended before the client may go.
  auto stopWatcher = [&]() -> awaitable<void> {
    st->stopWatching = true;
    client.cancel();
    while (!st->watchDone) co_await waitFor(*st);
  };
  bool peerHeld = false;
  for (;;) {
    if (st->acceptDone && !peerHeld) {
      st->acceptor.close(ignored);  // one peer only
      if (!st->peer) {
        co_await stopWatcher();
        co_return bindFailure(replyWithout(pellrow::ReplyGeneralFailure),
                              SocksServerErrc::bindAcceptFailed);
      }
      peerHeld = true;
      st->stopWatching = true;
      client.cancel();
      continue;
    }
    if (st->watchDone) {
      if (st->watchError || !peerHeld) {
        st->acceptor.close(ignored);
        st->peer.reset();
        error_code why = st->watchError;
        if (!why) why = SocksServerErrc::clientSentEarly;
        co_return bindFailure(std::nullopt, why);
      }
      break;
    }
    co_await waitFor(*st);
  }
  tcp::socket peer = std::move(*st->peer);
  st->peer.reset();
  const tcp::endpoint peerAddress = peer.remote_endpoint(ignored);
  VLOG(3) << fmt::format("[socks5-bind] {} <- {} PEER {} ACCEPTED", clientText,
                         first.Addr->String(), endpointText(peerAddress));
  peer.set_option(tcp::no_delay(true), ignored);
  pellrow::Reply second;
  second.Rep = pellrow::ReplySucceeded;
  second.Addr = ToSocksAddr(peerAddress);
  co_return BindOutcome{std::move(second), std::make_unique<TcpStream>(std::move(peer)), {}};
}

awaitable<void> serveBind(const pellrow::Request& req, StreamPtr& conn, const std::string& client,
                          const std::string& target) {
  VLOG(3) << fmt::format("[socks5-bind] {} - {}", client, target);
  BindOutcome outcome;
  if (globals().forwardArgs.empty()) {
    outcome = co_await socks5BindDirect(req, *conn, client, target);
  } else {
    outcome = co_await socks5BindThroughChain(req);
  }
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
// The UDP commands are served in udp.cpp; only the refusal of a tunnel is answered here.

awaitable<void> serveUdpTunnel(const pellrow::Request& req, Stream& conn, const std::string& client,
                               const std::string& target) {
  VLOG(3) << fmt::format("[socks5-udp] {} - {}", client, target);
  if (auto ec = co_await socks5TunnelUDP(req, conn)) {
    VLOG(2) << fmt::format("[socks5-udp] {} - {} : {}", client, target, ec.message());
    const auto refusal = replyWithout(pellrow::ReplyGeneralFailure);
    co_await sendReply(conn, refusal, "[socks5-udp]", client, target);
  }
}

}  // namespace

awaitable<void> handleSocks5Request(pellrow::Request req, StreamPtr& conn) {
  if (!req.Addr) req.Addr = ToSocksAddr(std::nullopt);
  const std::string client = endpointText(conn->remoteEndpoint());
  const std::string target = req.Addr->String();
  VLOG(4) << fmt::format("[socks5] {} -> {}\n{}", client, target, req.String());
  switch (req.Cmd) {
    case pellrow::CommandConnect:
      co_await serveConnect(req, conn, client, target);
      break;
    case pellrow::CommandBind:
      co_await serveBind(req, conn, client, target);
      break;
    case pellrow::CommandUDPAssociate:
      VLOG(3) << fmt::format("[socks5-udp] {} - {}", client, target);
      co_await socks5UDP(req, *conn);
      break;
    case pellrow::CommandUDPOverTCP:
      VLOG(3) << fmt::format("[udp] {} - {}", client, target);
      co_await udpConnect(req, *conn);
      break;
    case pellrow::CommandUDPTunnel:
      co_await serveUdpTunnel(req, *conn, client, target);
      break;
    default:
      VLOG(2) << "[socks5] Unrecognized request: " << int{req.Cmd};
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Client side: SOCKS5 hops of the chain.

clientSelector::clientSelector(std::vector<std::uint8_t> methods, std::optional<UserInfo> user)
    : methods_(std::move(methods)), user_(std::move(user)) {}

std::vector<std::uint8_t> clientSelector::Methods() {
  return methods_;
}

std::uint8_t clientSelector::Select(std::span<const std::uint8_t>) {
  return 0;
}

awaitable<error_code> clientSelector::OnSelected(std::uint8_t method, StreamPtr& conn) {
  // The TLS handshake runs here, within the negotiation and its time limit, rather than at the
  // caller's first request on the connection.
  switch (method) {
    case pellrow::MethodOverTLS:
      co_return co_await layTlsClient(conn);
    case pellrow::MethodPasswordOverTLS:
      if (auto ec = co_await layTlsClient(conn)) co_return ec;
      co_return co_await passwordStep(*conn);
    case pellrow::MethodPassword:
      co_return co_await passwordStep(*conn);
    case pellrow::MethodRejected:
      co_return pellrow::ErrBadMethod;
    default:
      co_return error_code{};
  }
}

awaitable<error_code> clientSelector::passwordStep(Stream& conn) {
  pellrow::UserPassRequest request;
  request.Version = pellrow::PasswordAuthVersion;
  if (user_) {
    request.Username = user_->username;
    request.Password = user_->password;
  }
  if (auto ec = co_await request.Write(conn)) {
    VLOG(2) << "socks5 auth: " << ec.message();
    co_return ec;
  }
  VLOG(4) << request.String();
  auto response = co_await pellrow::ReadUserPassResponse(conn);
  if (!response) {
    VLOG(2) << "socks5 auth: " << response.error().message();
    co_return response.error();
  }
  VLOG(4) << fmt::format("{} {}", response->Version, response->Status);
  if (response->Status != pellrow::PasswordStatusOK) co_return pellrow::ErrAuthFailure;
  co_return error_code{};
}

awaitable<result<StreamPtr>> socksClientLayer(StreamPtr conn, const Args& hop, bool tlsUsed) {
  std::vector<std::uint8_t> methods = {pellrow::MethodNone, pellrow::MethodPassword};
  // Over TLS already, asking for TLS again would only wrap it twice.
  if (!tlsUsed) methods.push_back(pellrow::MethodOverTLS);
  auto selector = std::make_shared<clientSelector>(std::move(methods), hop.User);
  std::unique_ptr<pellrow::Conn> socks = pellrow::MakeClientConn(std::move(conn), selector);
  if (auto ec = co_await socks->Handleshake()) co_return ec;
  co_return StreamPtr(std::move(socks));
}

result<pellrow::Addr> domainAddr(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535) {
    return error_code(asio::error::invalid_argument);
  }
  pellrow::Addr target;
  target.Type = pellrow::AddrTypeDomain;
  target.Host = hp->host;
  target.Port = static_cast<std::uint16_t>(port);
  return target;
}

awaitable<result<StreamPtr>> socksClientConnect(StreamPtr conn, const std::string& addr) {
  auto target = domainAddr(addr);
  if (!target) co_return target.error();
  // The target always goes in the domain-name form, IP literals included, so the hop
  // resolves and chooses the address family itself.
  pellrow::Request request;
  request.Cmd = pellrow::CommandConnect;
  request.Addr = std::move(*target);
  if (auto ec = co_await request.Write(*conn)) co_return ec;
  VLOG(4) << request.String();
  auto reply = co_await pellrow::ReadReply(*conn);
  if (!reply) co_return reply.error();
  VLOG(4) << reply->String();
  if (reply->Rep != pellrow::ReplySucceeded) co_return Errc::serviceUnavailable;
  co_return std::move(conn);
}

}  // namespace skeinlet
