#include "transport/ws.hpp"

#include "config/url.hpp"
#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/net.hpp"
#include "core/time_limit.hpp"
#include "transport/tls.hpp"

#include <fmt/format.h>
#include <glog/logging.h>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <limits>
#include <sstream>
#include <variant>

namespace skeinlet {

namespace {

// RFC 6455 leaves the top bit of a 64-bit payload length clear; Beast does not check it, so the
// message limit stands in for the check: a longer frame fails the connection. It is no bound on
// memory, since payloads reach the reader as they arrive.
constexpr std::uint64_t largestPayload = std::numeric_limits<std::int64_t>::max();

// Buffer sizes of each side's websocket layer.
constexpr std::size_t clientWriteBuffer = 4096;
constexpr std::size_t serverWriteBuffer = 1024;

}  // namespace

WsStream::WsStream(StreamPtr lower, beast::role_type role)
    : lower_(std::move(lower)), ws_(*lower_) {
  ws_.set_option(websocket::stream_base::timeout::suggested(role));
  // Time limits are the owner's, kept by closing the connection below; the websocket layer's
  // own would end idle tunnels and handshakes by other rules.
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  ws_.read_message_max(largestPayload);
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(role == beast::role_type::client ? clientWriteBuffer : serverWriteBuffer);
  ws_.binary(true);
}

void WsStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (buffer.size() == 0) {
    asio::post(get_executor(), asio::append(std::move(handler), error_code{}, std::size_t{0}));
    return;
  }
  // Beast posts through the handler's executor, which must be one that never blocks; the type-
  // erased handler's own executor is not, so the stream's executor stands in for it.
  ws_.async_read_some(buffer, asio::bind_executor(get_executor(), std::move(handler)));
}

void WsStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  ws_.async_write(buffer, asio::bind_executor(get_executor(), std::move(handler)));
}

void teardown(beast::role_type, Stream& stream, error_code& ec) {
  stream.close();
  ec = {};
}

// ---------------------------------------------------------------------------------------------
// Client side.

awaitable<result<StreamPtr>> wsClient(bool secure, StreamPtr conn, const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) co_return hp.error();
  if (secure) {
    // A name goes in the client hello; an address literal may not (RFC 6066).
    error_code notAddress;
    (void)asio::ip::make_address(hp->host, notAddress);
    std::string serverName = notAddress ? hp->host : std::string();
    if (auto ec = co_await layTlsClient(conn, addr, serverName)) co_return ec;
  }
  auto ws = std::make_unique<WsStream>(std::move(conn), beast::role_type::client);
  // The request carries the handshake's own headers and nothing else.
  ws->socket().set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::connection, "Upgrade");
  }));
  websocket::response_type answer;
  auto [ec] = co_await ws->socket().async_handshake(answer, addr, wsPath, use_nothrow);
  if (ec) co_return ec;
  co_return StreamPtr(std::move(ws));
}

// ---------------------------------------------------------------------------------------------
// Server side.

namespace {

bool hasToken(const http::request_header<>& request, http::field field, std::string_view token) {
  for (auto it = request.find(field); it != request.end() && it->name() == field; ++it) {
    if (http::token_list(it->value()).exists(token)) return true;
  }
  return false;
}

// A request without Origin comes from no browser page; one with it must come from a page of
// this very host, so that no other site's page can use the proxy through its visitors.
bool originAccepted(const http::request_header<>& request) {
  auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;
  auto url = parseUrl(origin->value());
  if (!url.url || url.url->host.empty()) return false;
  return beast::iequals(url.url->host, request[http::field::host]);
}

std::string headText(const http::request_header<>& request) {
  std::ostringstream out;
  out << request;
  return out.str();
}

http::response<http::string_body> statusReply(http::status status, unsigned version,
                                              bool keepAlive) {
  http::response<http::string_body> reply(status, version);
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.body() = std::string(http::obsolete_reason(status));
  reply.keep_alive(keepAlive);
  reply.prepare_payload();
  return reply;
}

}  // namespace

std::optional<UpgradeRefusal> upgradeRefusal(const http::request_header<>& request) {
  auto refuse = [](std::string why) {
    return UpgradeRefusal{http::status::bad_request, "websocket: " + why};
  };
  if (request.method() != http::verb::get) return refuse("request method is not GET");
  if (!hasToken(request, http::field::connection, "upgrade")) {
    return refuse("'upgrade' token not found in 'Connection' header");
  }
  if (!hasToken(request, http::field::upgrade, "websocket")) {
    return refuse("'websocket' token not found in 'Upgrade' header");
  }
  if (request[http::field::sec_websocket_version] != "13") {
    return refuse("unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (request[http::field::sec_websocket_key].empty()) {
    return refuse("not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  }
  if (!originAccepted(request)) {
    return UpgradeRefusal{http::status::forbidden,
                          "websocket: request origin not allowed by the origin rule"};
  }
  return std::nullopt;
}

namespace {

// What a refused request leads to: the next request on the connection, or its end.
enum class Served { next, done };

awaitable<error_code> reply(Stream& conn, http::status status, unsigned version, bool keepAlive) {
  auto answer = statusReply(status, version, keepAlive);
  auto [ec, n] = co_await http::async_write(conn, answer, use_nothrow);
  co_return ec;
}

// The handler of /ws: logs the request, then upgrades it or answers why not.
// `deadline` guards the connection below `conn`, which goes with a failed upgrade.
awaitable<std::variant<Served, StreamPtr>> handle(StreamPtr& conn, beast::flat_buffer& buffer,
                                                  const http::request<http::empty_body>& request,
                                                  const Args& node, ClosingDeadline& deadline) {
  std::string client = endpointText(conn->remoteEndpoint());
  VLOG(3) << fmt::format("[ws] {} - {}", client, node.Addr);
  VLOG(4) << fmt::format("[ws] {} - {}\n{}", client, node.Addr, headText(request));
  if (auto refusal = upgradeRefusal(request)) {
    VLOG(1) << refusal->error;
    bool keepAlive = request.keep_alive();
    if (co_await reply(*conn, refusal->status, request.version(), keepAlive) || !keepAlive) {
      co_return Served::done;
    }
    co_return Served::next;
  }
  // Bytes the client sent behind its request belong to the websocket.
  auto rest = buffer.data();
  std::string pending(static_cast<const char*>(rest.data()), rest.size());
  buffer.consume(buffer.size());
  StreamPtr lower = std::move(conn);
  if (!pending.empty())
    lower = std::make_unique<ReplayStream>(std::move(lower), std::move(pending));
  auto ws = std::make_unique<WsStream>(std::move(lower), beast::role_type::server);
  ws->socket().set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  auto [ec] = co_await ws->socket().async_accept(request, use_nothrow);
  if (ec) {
    VLOG(1) << ec.message();
    deadline.disarm();
    co_return Served::done;
  }
  co_return StreamPtr(std::move(ws));
}

}  // namespace

awaitable<result<StreamPtr>> acceptWs(bool secure, StreamPtr conn, const Args& node) {
  (void)setKeepAlive(*conn, keepAlivePeriod);
  // A client gets as long for its upgrade as for any other first request.
  ClosingDeadline deadline(*conn, clientHandshakeTimeout, Errc::handshakeTimedOut);
  if (secure) conn = layTlsServer(std::move(conn), node.Cert.get());
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read(*conn, buffer, parser, use_nothrow);
    if (ec) {
      // A request the server cannot read is answered like one it refuses, then closed.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream) {
        co_await reply(*conn, http::status::bad_request, 11, false);
      }
      co_return deadline.failure(ec);
    }
    const auto& request = parser.get();
    // The route is the path alone, whatever query follows it.
    std::string_view target = request.target();
    if (target.substr(0, target.find('?')) != wsPath) {
      bool keepAlive = request.keep_alive();
      if (co_await reply(*conn, http::status::not_found, request.version(), keepAlive) ||
          !keepAlive) {
        co_return asio::error::not_found;
      }
      continue;
    }
    auto outcome = co_await handle(conn, buffer, request, node, deadline);
    if (auto* ws = std::get_if<StreamPtr>(&outcome)) {
      deadline.disarm();
      co_return std::move(*ws);
    }
    if (std::get<Served>(outcome) == Served::done) co_return deadline.failure(asio::error::eof);
  }
}

}  // namespace skeinlet
