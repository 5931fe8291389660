/*
 * Sets up the client end of a SOCKS5 hop in two stages: socksClientLayer negotiates the method and
 * hands back a stream, over which socksClientConnect then asks for the target, returning that
 * stream once the hop has agreed. The selector carries the offered methods and the credentials
 * into the negotiation, and answers the hop's choice by wrapping the stream in TLS, running the
 * password exchange, or both. The two server entry points log the client's address and return.
 */
#include "socks.hpp"

#include "conn.hpp"
#include "pellrow/socks5.hpp"
#include "tls.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

#include <charconv>

namespace skeinlet {

// The SOCKS5 server is not part of this build yet: such clients get no answer.

awaitable<void> handleSocksNode(Stream& conn, const Args&) {
  VLOG(2) << "[socks5] " << endpointText(conn.remoteEndpoint())
          << " : SOCKS5 is not served by this build";
  co_return;
}

awaitable<void> handleSocksDetected(Stream& conn, const unsigned char*, std::size_t, const Args&) {
  VLOG(2) << "[socks5] " << endpointText(conn.remoteEndpoint())
          << " : SOCKS5 is not served by this build";
  co_return;
}

// ---------------------------------------------------------------------------------------------
// Client side: SOCKS5 hops of the chain.

clientSelector::clientSelector(std::vector<std::uint8_t> methods, std::optional<UserInfo> user)
    : methods_(std::move(methods)), user_(std::move(user)) {}

std::vector<std::uint8_t> clientSelector::Methods() { return methods_; }

std::uint8_t clientSelector::Select(std::span<const std::uint8_t>) { return 0; }

// conn is a reference, so a TLS wrapper made here takes the place of the caller's stream, and what
// the caller sends through it next is encrypted.
awaitable<error_code> clientSelector::OnSelected(std::uint8_t method, StreamPtr& conn) {
  switch (method) {
    case pellrow::MethodOverTLS:
      conn = std::make_unique<TlsStream>(std::move(conn), tlsClientContext(),
                                         ssl::stream_base::client);
      co_return error_code{};
    case pellrow::MethodPasswordOverTLS:
      // The wrapper goes on before the password step, so the credentials travel inside TLS.
      conn = std::make_unique<TlsStream>(std::move(conn), tlsClientContext(),
                                         ssl::stream_base::client);
      co_return co_await passwordStep(*conn);
    case pellrow::MethodPassword:
      co_return co_await passwordStep(*conn);
    case pellrow::MethodRejected:
      co_return pellrow::ErrBadMethod;
    default:
      // MethodNone ends up here: the stream is used as it stands.
      co_return error_code{};
  }
}

// Sends one request and reads one response, on whichever stream OnSelected settled on. With no
// user configured the request still goes out, its name and password left unset.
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
  // conn now belongs to socks, so a failed handshake drops the stream with it and the caller gets
  // the error alone.
  if (auto ec = co_await socks->Handleshake()) co_return ec;
  co_return StreamPtr(std::move(socks));
}

result<pellrow::Addr> domainAddr(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // Each check catches a different port: "http" does not parse, "80x" parses but stops short of
  // the end, and "70000" fits an unsigned but not the 16-bit port field.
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
  // Whatever reason the hop gives for refusing becomes this one error, while a reply that cannot
  // be read keeps its own.
  if (reply->Rep != pellrow::ReplySucceeded) co_return Errc::serviceUnavailable;
  co_return std::move(conn);
}

}  // namespace skeinlet
