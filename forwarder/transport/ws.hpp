// The websocket layer: a Stream whose bytes travel in websocket messages at the path /ws, its
// client handshake over a connection that reaches a hop, and the HTTP server side of a ws or
// wss listener.
#pragma once

#include "config/node.hpp"
#include "core/stream.hpp"

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>

namespace skeinlet {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::result;

inline constexpr const char* wsPath = "/ws";

// A connection over one websocket. A read never spans two messages: the rest of a message
// longer than the buffer comes with the next reads, and an empty message reads as 0 bytes.
// Text and binary messages are both taken as bytes; pings are answered by the websocket layer; a
// close message or a broken connection is a read error. A write is one binary message. Closing
// closes the connection below at once, without a close message; a websocket cannot half-close.
//
// Messages are handed to the reader as their payload arrives, never held whole, so a peer that
// announces a huge message costs no more memory than a small one.
class WsStream final : public Stream {
 public:
  WsStream(StreamPtr lower, beast::role_type role);

  executor_type get_executor() override { return lower_->get_executor(); }
  void close() override { lower_->close(); }
  void cancel() override { lower_->cancel(); }
  tcp::endpoint localEndpoint() const override { return lower_->localEndpoint(); }
  tcp::endpoint remoteEndpoint() const override { return lower_->remoteEndpoint(); }

  websocket::stream<Stream&>& socket() { return ws_; }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  StreamPtr lower_;
  websocket::stream<Stream&> ws_;
};

// How the websocket layer closes the connection below when it fails the connection.
inline void beast_close_socket(Stream& stream) {
  stream.close();
}

// How the websocket layer ends the connection below after a close handshake: at once, as
// closing a WsStream does.
void teardown(beast::role_type role, Stream& stream, error_code& ec);
template <typename Handler>
void async_teardown(beast::role_type, Stream& stream, Handler&& handler) {
  stream.close();
  asio::post(stream.get_executor(), asio::append(std::forward<Handler>(handler), error_code{}));
}

// Runs the websocket client handshake for GET /ws over `conn`, a connection that reaches the hop
// at `addr` (the Host header). For wss a TLS client handshake comes first, with the host of
// `addr` as server name and the hop's certificate unverified. On failure `conn` is closed.
awaitable<result<StreamPtr>> wsClient(bool secure, StreamPtr conn, const std::string& addr);

// Why an upgrade request to /ws is refused: the status to answer and the error to log.
struct UpgradeRefusal {
  http::status status;
  std::string error;
};

// The checks of an upgrade request: the websocket handshake's own (version 13, the upgrade and
// websocket tokens, a key) and the origin rule: a request without Origin, or whose Origin host
// (with its port) is the request's Host, is accepted.
std::optional<UpgradeRefusal> upgradeRefusal(const http::request_header<>& request);

// The server side of a ws (or, with `secure`, wss) listen node over one accepted connection:
// HTTP/1.1 with the single route /ws, until a request there is upgraded. Answers and logs the
// requests it refuses; the connection is closed when it fails.
awaitable<result<StreamPtr>> acceptWs(bool secure, StreamPtr conn, const Args& node);

}  // namespace skeinlet
