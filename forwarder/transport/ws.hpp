// The websocket layer: a Stream whose bytes travel in websocket messages at the path /ws, its
// client handshake over a connection that reaches a hop, and the HTTP server side of a ws or
// wss listener.
#pragma once

#include "config/node.hpp"
#include "core/pool.hpp"
#include "core/stream.hpp"
#include "transport/ws_frames.hpp"

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace skeinlet {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::result;

inline constexpr const char* wsPath = "/ws";

// A connection over one websocket. A read never spans two messages: the rest of a message
// longer than the buffer comes with the next reads, and an empty message reads as 0 bytes.
// Text and binary messages are both taken as bytes; pings are answered with pongs; a broken
// connection is a read error, and so is one that ends inside a frame or message (truncated). A
// write is one binary message. Closing closes the connection below at once, without a close
// message.
//
// Each direction ends on its own, through the close handshake: shutdownSend sends this side's
// close message and nothing is written after it, while reading goes on until the peer's; the
// peer's close message ends reading (end of stream) while writing goes on, and this side's
// close message, sent when its own sending ends, then answers it (RFC 6455 lets an endpoint
// finish what it is sending first).
//
// Messages are handed to the reader as their payload arrives, never held whole, so a peer that
// announces a huge message costs no more memory than a small one. Frames are read into the
// reader's own buffer and written from a pooled one, so an idle websocket holds no buffer.
class WsStream final : public Stream {
 public:
  WsStream(StreamPtr lower, beast::role_type role);

  executor_type get_executor() override { return lower_->get_executor(); }
  void close() override;
  void abort() override;
  void cancel() override;
  awaitable<error_code> shutdownSend() override;
  awaitable<error_code> writeAllInPlace(asio::mutable_buffer buffer) override;
  tcp::endpoint localEndpoint() const override { return lower_->localEndpoint(); }
  tcp::endpoint remoteEndpoint() const override { return lower_->remoteEndpoint(); }
  // The socket below while no bytes read from it wait here and no end is pending: its
  // readability is then the next read's, so a relay may wait on it holding no buffer.
  tcp::socket* readinessSocket() override {
    return !holdsReadAhead() && !readEnd_ ? lower_->tcpSocket() : nullptr;
  }
  // Every byte is framed and, from a client, masked: bulk moves in large spans.
  bool prefersLargeSpans() const override { return true; }
  // A server's frames come unmasked: binary payload from it lies on the socket as it is read.
  tcp::socket* plainReadSocket() override { return client_ ? lower_->tcpSocket() : nullptr; }
  awaitable<std::tuple<error_code, std::size_t>> nextPlainBytes() override;
  void tookPlainBytes(std::size_t n) override { reader_.skipPlainData(n); }
  // And a server's own frames go out unmasked.
  tcp::socket* plainWriteSocket() override { return client_ ? nullptr : lower_->tcpSocket(); }
  awaitable<error_code> beginPlainWrite(std::size_t n) override;
  void endPlainWrite() override { leaveWriting(); }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  awaitable<std::tuple<error_code, std::size_t>> read(asio::mutable_buffer buffer);
  awaitable<std::tuple<error_code, std::size_t>> receive(std::uint8_t* into, std::size_t size,
                                                         bool withAhead, bool wait);
  awaitable<error_code> fillStash(bool wait);
  WsFrameReader::Fed feedFromStash(std::uint8_t* out, std::size_t room);
  WsFrameReader::Fed feedFromAhead(std::uint8_t* out, std::size_t room);
  bool holdsReadAhead() const { return stashBegin_ < stashEnd_ || aheadBegin_ < aheadEnd_; }
  void dropStash();
  void dropReadAhead();
  // Answers a ping, ends reading after a close message, or fails the connection after a broken
  // frame.
  awaitable<void> onControl(WsFrameReader::Event event);
  // The end of the connection below as this layer reports it.
  error_code endBelow(error_code ec) const;
  // Sends this side's close message, once; nothing is written after it.
  awaitable<error_code> sendClose(std::uint16_t code);
  awaitable<error_code> answerControl(std::uint8_t opcode, const std::uint8_t* payload,
                                      std::size_t size);
  // `givenUp`, when not null, is `data` itself, which the writer lets the layer change.
  awaitable<error_code> writeMessage(const std::uint8_t* data, std::size_t size,
                                     std::uint8_t* givenUp);
  awaitable<error_code> writeFrame(std::uint8_t opcode, const std::uint8_t* data, std::size_t size,
                                   std::uint8_t* givenUp);
  awaitable<error_code> takeWriting();
  void leaveWriting();

  StreamPtr lower_;
  bool client_;
  WsFrameReader reader_;
  // Bytes read ahead of the caller, frame headers with them; held only until reads take them.
  BufferPool::Buffer stash_;
  std::size_t stashBegin_ = 0;
  std::size_t stashEnd_ = 0;
  // What came behind the end of a frame read straight into the caller's buffer: the next
  // frame's header, perhaps with the first bytes of its payload.
  std::array<std::uint8_t, wsMaxFrameHeader> ahead_{};
  std::uint8_t aheadBegin_ = 0;
  std::uint8_t aheadEnd_ = 0;
  // A failure or close seen after a read had already handed out bytes, for the next read.
  error_code readEnd_;
  // The close handshake: whether this side's close message has gone (or is going) out, whether
  // the peer's has come, and the code that answers it.
  bool closeSent_ = false;
  bool closeReceived_ = false;
  std::uint16_t closeAnswer_ = wsCloseNormal;
  // One frame is written at a time: a pong or close answer of a read waits for a message
  // being written, and the other way round.
  bool writing_ = false;
  std::optional<asio::steady_timer> writeTurn_;
  unsigned cancels_ = 0;
};

// Runs the websocket client handshake for GET /ws over `conn`, a connection that reaches the hop
// at `addr` (the Host header). For wss a TLS client handshake comes first, with the host of
// `addr` as server name and the hop's certificate unverified. On failure `conn` is closed.
awaitable<result<StreamPtr>> wsClient(bool secure, StreamPtr conn, const std::string& addr);

// Why an upgrade request to /ws is refused: the status to answer and the error to log.
struct UpgradeRefusal {
  http::status status;
  std::string error;
};

// The checks of an upgrade request: the websocket handshake's own (GET over HTTP/1.1 with a
// Host, version 13, the upgrade and websocket tokens, a key of at most 24 characters) and the
// origin rule: a request without Origin, or whose Origin host
// (with its port) is the request's Host, is accepted.
std::optional<UpgradeRefusal> upgradeRefusal(const http::request_header<>& request);

// The server side of a ws (or, with `secure`, wss) listen node over one accepted connection:
// HTTP/1.1 with the single route /ws, until a request there is upgraded. Answers and logs the
// requests it refuses; the connection is closed when it fails.
awaitable<result<StreamPtr>> acceptWs(bool secure, StreamPtr conn, const Args& node);

}  // namespace skeinlet
