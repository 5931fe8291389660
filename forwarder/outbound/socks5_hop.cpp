/*
 * Negotiates with a SOCKS5 hop and sends it requests. socksClientLayer runs the handshake with a
 * clientSelector, whose OnSelected acts on the server's choice by laying TLS over the connection,
 * sending credentials or both. The negotiated stream then carries a request: CONNECT through
 * socksClientConnect, or a UDP tunnel through openUdpTunnel or openUdpConnectTunnel, which share
 * requestUdpTunnel. hopBindRequest only builds its request and leaves the sending to the caller.
 */
#include "outbound/socks5_hop.hpp"

#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/time_limit.hpp"
#include "transport/tls.hpp"
#include "wire/socks_addr.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

namespace skeinlet {

clientSelector::clientSelector(std::vector<std::uint8_t> methods, std::optional<UserInfo> user,
                               std::string hopAddress)
    : methods_(std::move(methods)), user_(std::move(user)), hopAddress_(std::move(hopAddress)) {}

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
      co_return co_await layTlsClient(conn, hopAddress_);
    case pellrow::MethodPasswordOverTLS:
      // TLS has to be up before the credentials go out: conn is dereferenced for passwordStep only
      // after layTlsClient has succeeded, so the step runs over the encrypted stream.
      if (auto ec = co_await layTlsClient(conn, hopAddress_)) co_return ec;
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
  // The password method is offered even for a hop without a user, so this step can run with none;
  // the name and password then stay as the request was constructed.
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
  // A plain connection thus offers three methods, one that already runs over TLS only these two.
  std::vector<std::uint8_t> methods = {pellrow::MethodNone, pellrow::MethodPassword};
  // Over TLS already, asking for TLS again would only wrap it twice.
  if (!tlsUsed) methods.push_back(pellrow::MethodOverTLS);
  auto selector = std::make_shared<clientSelector>(std::move(methods), hop.User, hop.Addr);
  std::unique_ptr<pellrow::Conn> socks = pellrow::MakeClientConn(std::move(conn), selector);
  // The connection has been moved into `socks` by now, so a failed negotiation gives the caller
  // only the error, not the stream.
  if (auto ec = co_await socks->Handleshake()) co_return ec;
  co_return StreamPtr(std::move(socks));
}

awaitable<result<StreamPtr>> socksClientConnect(StreamPtr conn, const std::string& addr,
                                                const Args&) {
  auto target = domainAddr(addr);
  if (!target) co_return target.error();
  // The target always goes in the domain-name form, IP literals included, so the hop
  // resolves and chooses the address family itself.
  pellrow::Request request;
  request.Cmd = pellrow::CommandConnect;
  request.Addr = std::move(*target);
  if (auto ec = co_await request.Write(*conn)) co_return ec;
  VLOG(4) << request.String();
  // The reply has to be taken off the stream before it is handed back, or the caller would read it
  // as the target's first bytes.
  auto reply = co_await pellrow::ReadReply(*conn);
  if (!reply) co_return reply.error();
  VLOG(4) << reply->String();
  // Every refusal becomes this one error; the hop's own reply code shows only in the log line
  // above.
  if (reply->Rep != pellrow::ReplySucceeded) co_return Errc::serviceUnavailable;
  co_return std::move(conn);
}

pellrow::Request hopBindRequest(std::uint8_t command, const std::optional<asio::ip::address>& host,
                                std::uint16_t port) {
  pellrow::Request request;
  request.Cmd = command;
  // An IPv6 host goes as type 4: a type-1 address would ask for every address of the hop.
  request.Addr =
      host ? socksAddrInFamily(*host, port) : socksAddrInFamily(asio::ip::address_v4::any(), port);
  return request;
}

namespace {

// Sends a UDP tunnel request and reads its reply, each step within `controlDeadline`.
awaitable<error_code> requestUdpTunnel(Stream& chained, const pellrow::Request& request,
                                       error_code refused) {
  // An empty result means that the deadline passed; otherwise it holds the step's own outcome,
  // checked next. Each step gets a fresh limit, so the whole exchange can take up to twice
  // controlDeadline.
  auto written = co_await timeLimited(request.Write(chained), controlDeadline);
  if (!written) co_return asio::error::timed_out;
  if (*written) co_return *written;
  auto reply = co_await timeLimited(pellrow::ReadReply(chained), controlDeadline);
  if (!reply) co_return asio::error::timed_out;
  if (!*reply) co_return reply->error();
  // The caller supplies `refused`, so that the two kinds of tunnel report different errors for the
  // same reply.
  if ((*reply)->Rep != pellrow::ReplySucceeded) co_return refused;
  co_return error_code{};
}

}  // namespace

awaitable<error_code> openUdpTunnel(Stream& chained) {
  pellrow::Request request;
  request.Cmd = pellrow::CommandUDPTunnel;
  co_return co_await requestUdpTunnel(chained, request, Errc::udpAssociateRefused);
}

awaitable<error_code> openUdpConnectTunnel(Stream& chained, const pellrow::Addr& target) {
  pellrow::Request request;
  request.Cmd = pellrow::CommandUDPOverTCP;
  // The address goes as the caller gave it, without the domain-name conversion that
  // socksClientConnect makes.
  request.Addr = target;
  co_return co_await requestUdpTunnel(chained, request, Errc::udpTunnelRefused);
}

}  // namespace skeinlet
