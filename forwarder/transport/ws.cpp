#include "transport/ws.hpp"

#include "config/url.hpp"
#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/net.hpp"
#include "core/time_limit.hpp"
#include "transport/tls.hpp"
#include "wire/base64.hpp"

#include <fmt/format.h>
#include <glog/logging.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <variant>

namespace skeinlet {

namespace {

// Frames are written from buffers of this pool: a header and as much payload as a relay
// moves at once, so that each of its writes is one frame in one write below.
BufferPool& framePool() {
  static BufferPool pool(wsMaxFrameHeader + relayBufferSize, 64);
  return pool;
}

constexpr std::uint8_t opBinary = 0x2;
constexpr std::uint8_t opClose = 0x8;
constexpr std::uint8_t opPong = 0xA;

// Random bytes from the TLS library's generator, a cryptographic one, taken from it in batches:
// a masking key is drawn for every frame a client sends.
void randomBytes(std::uint8_t* out, std::size_t size) {
  thread_local std::array<std::uint8_t, 256> batch;
  thread_local std::size_t used = batch.size();
  while (size > 0) {
    if (used == batch.size()) {
      if (RAND_bytes(batch.data(), static_cast<int>(batch.size())) != 1) {
        // Without the generator there is nothing unpredictable to mask with.
        LOG(FATAL) << "no random bytes for websocket masking keys";
      }
      used = 0;
    }
    std::size_t n = std::min(size, batch.size() - used);
    std::memcpy(out, batch.data() + used, n);
    used += n;
    out += n;
    size -= n;
  }
}

// A masking key of a client's frame: fresh for each frame and unpredictable, as RFC 6455 asks.
std::array<std::uint8_t, 4> freshKey() {
  std::array<std::uint8_t, 4> key{};
  while (key == std::array<std::uint8_t, 4>{}) randomBytes(key.data(), key.size());
  return key;
}

// The Sec-WebSocket-Key of a client's upgrade: 16 random bytes in base64.
std::string freshUpgradeKey() {
  std::array<std::uint8_t, 16> nonce;
  randomBytes(nonce.data(), nonce.size());
  return base64Encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

// The close code of a connection that failed because the peer broke the format: its own code
// for text that is not UTF-8, the protocol error for everything else.
std::uint16_t failureCode(error_code failure) {
  if (failure == websocket::error::bad_frame_payload ||
      failure == websocket::error::bad_close_payload)
    return wsCloseBadPayload;
  return wsCloseProtocolError;
}

}  // namespace

WsStream::WsStream(StreamPtr lower, beast::role_type role)
    : lower_(std::move(lower)),
      client_(role == beast::role_type::client),
      reader_(role == beast::role_type::server) {}

void WsStream::close() {
  lower_->close();
  ++cancels_;
  if (writeTurn_) writeTurn_->cancel();
}

void WsStream::abort() {
  lower_->abort();
  ++cancels_;
  if (writeTurn_) writeTurn_->cancel();
}

awaitable<error_code> WsStream::shutdownSend() {
  co_return co_await sendClose(closeReceived_ ? closeAnswer_ : wsCloseNormal);
}

awaitable<error_code> WsStream::sendClose(std::uint16_t code) {
  if (auto ec = co_await takeWriting()) co_return ec;
  if (closeSent_) {
    leaveWriting();
    co_return error_code{};
  }
  closeSent_ = true;
  const std::uint8_t body[2] = {static_cast<std::uint8_t>(code >> 8),
                                static_cast<std::uint8_t>(code & 0xFF)};
  auto ec = co_await writeFrame(opClose, body, sizeof body, nullptr);
  leaveWriting();
  co_return ec;
}

error_code WsStream::endBelow(error_code ec) const {
  if (ec == asio::error::eof && !reader_.betweenMessages()) return Errc::truncated;
  return ec;
}

void WsStream::cancel() {
  lower_->cancel();
  ++cancels_;
  if (writeTurn_) writeTurn_->cancel();
}

namespace {

// Runs an operation of the layer as a task of its own for the caller's `handler`. The caller's
// cancellation reaches the task's waits, which then end with their error codes; whatever ends
// the task reaches `handler` as an error code.
void runForCaller(const asio::any_io_executor& exec,
                  awaitable<std::tuple<error_code, std::size_t>> operation, IoHandler handler) {
  auto task = [](awaitable<std::tuple<error_code, std::size_t>> operation)
      -> awaitable<std::tuple<error_code, std::size_t>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(operation);
  };
  asio::co_spawn(exec, task(std::move(operation)),
                 continueWith(std::move(handler), [](IoHandler handler, std::exception_ptr e,
                                                     std::tuple<error_code, std::size_t> result) {
                   auto [ec, n] = result;
                   if (e) std::tie(ec, n) = std::tuple(errorOf(e), std::size_t{0});
                   std::move(handler)(ec, n);
                 }));
}

}  // namespace

void WsStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (buffer.size() == 0) {
    asio::post(get_executor(), asio::append(std::move(handler), error_code{}, std::size_t{0}));
    return;
  }
  runForCaller(get_executor(), read(buffer), std::move(handler));
}

void WsStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  auto write = [](WsStream& self,
                  asio::const_buffer buffer) -> awaitable<std::tuple<error_code, std::size_t>> {
    auto ec = co_await self.writeMessage(static_cast<const std::uint8_t*>(buffer.data()),
                                         buffer.size(), nullptr);
    co_return std::tuple(ec, ec ? 0 : buffer.size());
  };
  runForCaller(get_executor(), write(*this, buffer), std::move(handler));
}

awaitable<error_code> WsStream::writeAllInPlace(asio::mutable_buffer buffer) {
  auto* bytes = static_cast<std::uint8_t*>(buffer.data());
  co_return co_await writeMessage(bytes, buffer.size(), bytes);
}

// ---------------------------------------------------------------------------------------------
// Reading.

awaitable<std::tuple<error_code, std::size_t>> WsStream::read(asio::mutable_buffer buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer.data());
  const std::size_t room = buffer.size();
  std::size_t made = 0;
  for (;;) {
    if (readEnd_ && !holdsReadAhead()) co_return std::tuple(made ? error_code{} : readEnd_, made);
    WsFrameReader::Fed fed;
    if (aheadBegin_ < aheadEnd_) {
      fed = feedFromAhead(out + made, room - made);
    } else if (stashBegin_ < stashEnd_) {
      fed = feedFromStash(out + made, room - made);
    } else {
      // Once a read has bytes to hand out, it takes only what has come already.
      const bool wait = made == 0;
      error_code ec;
      if (std::uint64_t left = reader_.dataLeft()) {
        // Inside a frame's payload: straight into the caller's buffer, up to the frame's end;
        // where that end fits, the next frame's header comes in the same call.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, room - made));
        std::size_t n = 0;
        std::tie(ec, n) = co_await receive(out + made, want, want == left, wait);
        if (n > 0) fed = reader_.feed(out + made, n, out + made, room - made);
      } else {
        ec = co_await fillStash(wait);
        if (!ec) fed = feedFromStash(out + made, room - made);
      }
      if (ec == asio::error::would_block) co_return std::tuple(error_code{}, made);
      ec = endBelow(ec);
      if (ec) {
        if (made == 0) co_return std::tuple(ec, std::size_t{0});
        readEnd_ = ec;
      }
    }
    made += fed.made;
    switch (fed.event) {
      case WsFrameReader::Event::none:
        if (made == room) co_return std::tuple(error_code{}, made);
        break;
      case WsFrameReader::Event::messageEnd:
        co_return std::tuple(error_code{}, made);
      default:
        co_await onControl(fed.event);
        break;
    }
  }
}

awaitable<void> WsStream::onControl(WsFrameReader::Event event) {
  switch (event) {
    case WsFrameReader::Event::ping:
      if (auto wec =
              co_await answerControl(opPong, reader_.controlPayload(), reader_.controlSize())) {
        readEnd_ = wec;
      }
      break;
    case WsFrameReader::Event::close:
      // Reading ends here; the answer goes out when this side's sending ends (shutdownSend).
      closeReceived_ = true;
      closeAnswer_ = wsCloseAnswer(reader_.controlPayload(), reader_.controlSize());
      dropReadAhead();
      readEnd_ = asio::error::eof;
      break;
    case WsFrameReader::Event::failed:
      (void)co_await sendClose(failureCode(reader_.failure()));
      lower_->close();
      dropReadAhead();
      readEnd_ = reader_.failure();
      break;
    default:
      break;
  }
}

// Frame headers are taken a few bytes at a time, exactly as far as they go, so that the payload
// behind them stays on the socket for the caller. A message that is empty as a whole carries no
// bytes and is passed over.
awaitable<std::tuple<error_code, std::size_t>> WsStream::nextPlainBytes() {
  tcp::socket* socket = plainReadSocket();
  for (;;) {
    if (!socket || holdsReadAhead() || readEnd_) co_return std::tuple(error_code{}, std::size_t{0});
    if (std::uint64_t left = reader_.plainDataLeft()) {
      co_return std::tuple(error_code{}, static_cast<std::size_t>(std::min<std::uint64_t>(
                                             left, std::numeric_limits<std::size_t>::max())));
    }
    // Inside a control frame or a text message the reads of this layer go on.
    const std::size_t want = reader_.headerNeeds();
    if (want == 0) co_return std::tuple(error_code{}, std::size_t{0});
    std::array<std::uint8_t, wsMaxFrameHeader> head;
    auto [ec, n] = receiveNow(*socket, asio::buffer(head.data(), want));
    if (ec) co_return std::tuple(endBelow(ec), std::size_t{0});
    auto fed = reader_.feed(head.data(), n, nullptr, 0);
    if (fed.event != WsFrameReader::Event::none && fed.event != WsFrameReader::Event::messageEnd)
      co_await onControl(fed.event);
  }
}

// Reads from the connection below; without `wait`, only what has come already (would_block when
// nothing has). Over TCP the bytes are taken once they are there, so the wait holds nothing, and
// `withAhead` lets bytes beyond `size` go to ahead_ in the same call.
awaitable<std::tuple<error_code, std::size_t>> WsStream::receive(std::uint8_t* into,
                                                                 std::size_t size, bool withAhead,
                                                                 bool wait) {
  tcp::socket* socket = lower_->tcpSocket();
  if (!socket) {
    if (!wait) co_return std::tuple(asio::error::would_block, std::size_t{0});
    auto [ec, n] = co_await lower_->async_read_some(asio::buffer(into, size), use_nothrow);
    if (n > 0 && ec) readEnd_ = ec;  // shows once these bytes are out
    co_return std::tuple(n > 0 ? error_code{} : ec ? ec : asio::error::eof, n);
  }
  const asio::mutable_buffer ahead(ahead_.data(), withAhead ? ahead_.size() : 0);
  for (;;) {
    auto [ec, n] = receiveNow(*socket, {asio::buffer(into, size), ahead});
    if (n > size) {
      aheadBegin_ = 0;
      aheadEnd_ = static_cast<std::uint8_t>(n - size);
      n = size;
    }
    if (ec != asio::error::would_block || !wait) co_return std::tuple(ec, n);
    auto [wec] = co_await socket->async_wait(tcp::socket::wait_read, use_nothrow);
    if (wec) co_return std::tuple(wec, std::size_t{0});
  }
}

// Reads what has come into the stash, a pooled buffer taken only once there are bytes to put
// in it where the connection below lets the wait go without one.
awaitable<error_code> WsStream::fillStash(bool wait) {
  tcp::socket* socket = lower_->tcpSocket();
  for (;;) {
    stash_ = framePool().take();
    auto [ec, n] = socket ? receiveNow(*socket, asio::buffer(stash_.data(), stash_.size()))
                          : co_await receive(stash_.data(), stash_.size(), false, wait);
    if (n > 0) {
      stashBegin_ = 0;
      stashEnd_ = n;
      co_return error_code{};
    }
    dropStash();
    if (ec != asio::error::would_block || !wait || !socket) co_return ec;
    auto [wec] = co_await socket->async_wait(tcp::socket::wait_read, use_nothrow);
    if (wec) co_return wec;
  }
}

WsFrameReader::Fed WsStream::feedFromStash(std::uint8_t* out, std::size_t room) {
  auto fed = reader_.feed(stash_.data() + stashBegin_, stashEnd_ - stashBegin_, out, room);
  stashBegin_ += fed.used;
  if (stashBegin_ == stashEnd_) dropStash();
  return fed;
}

WsFrameReader::Fed WsStream::feedFromAhead(std::uint8_t* out, std::size_t room) {
  auto fed = reader_.feed(ahead_.data() + aheadBegin_, aheadEnd_ - aheadBegin_, out, room);
  aheadBegin_ += static_cast<std::uint8_t>(fed.used);
  return fed;
}

void WsStream::dropStash() {
  stash_.release();
  stashBegin_ = stashEnd_ = 0;
}

void WsStream::dropReadAhead() {
  dropStash();
  aheadBegin_ = aheadEnd_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Writing.

awaitable<error_code> WsStream::takeWriting() {
  const unsigned cancels = cancels_;
  while (writing_) {
    if (!writeTurn_) writeTurn_.emplace(get_executor(), asio::steady_timer::time_point::max());
    (void)co_await writeTurn_->async_wait(use_nothrow);
    if (cancels != cancels_) co_return asio::error::operation_aborted;
  }
  writing_ = true;
  co_return error_code{};
}

void WsStream::leaveWriting() {
  writing_ = false;
  if (writeTurn_) writeTurn_->cancel();
}

awaitable<error_code> WsStream::answerControl(std::uint8_t opcode, const std::uint8_t* payload,
                                              std::size_t size) {
  if (auto ec = co_await takeWriting()) co_return ec;
  // Nothing follows this side's close message, not even a pong.
  if (closeSent_) {
    leaveWriting();
    co_return error_code{};
  }
  auto ec = co_await writeFrame(opcode, payload, size, nullptr);
  leaveWriting();
  co_return ec;
}

awaitable<error_code> WsStream::writeMessage(const std::uint8_t* data, std::size_t size,
                                             std::uint8_t* givenUp) {
  if (auto ec = co_await takeWriting()) co_return ec;
  if (closeSent_) {
    leaveWriting();
    co_return asio::error::shut_down;
  }
  auto ec = co_await writeFrame(opBinary, data, size, givenUp);
  leaveWriting();
  co_return ec;
}

// One frame. Over TCP its header and payload go out together from where they lie, the payload
// masked in place on a client when the writer gave its bytes up; otherwise both are copied into
// pooled buffers (masked there on a client), a payload longer than a buffer in several writes
// of the same frame.
awaitable<error_code> WsStream::writeFrame(std::uint8_t opcode, const std::uint8_t* data,
                                           std::size_t size, std::uint8_t* givenUp) {
  std::array<std::uint8_t, 4> key{};
  if (client_) key = freshKey();
  tcp::socket* socket = lower_->tcpSocket();
  if (socket && (!client_ || givenUp)) {
    std::array<std::uint8_t, wsMaxFrameHeader> head;
    std::size_t headSize = wsFrameHeader(head.data(), opcode, size, client_ ? &key : nullptr);
    if (client_) wsMask(givenUp, size, key, 0);
    co_return co_await sendAll(*socket,
                               {asio::buffer(head.data(), headSize), asio::buffer(data, size)});
  }
  auto buffer = framePool().take();
  std::size_t at = wsFrameHeader(buffer.data(), opcode, size, client_ ? &key : nullptr);
  std::size_t sent = 0;
  do {
    std::size_t n = std::min(size - sent, buffer.size() - at);
    if (n > 0) {
      std::memcpy(buffer.data() + at, data + sent, n);
      if (client_) wsMask(buffer.data() + at, n, key, sent);
    }
    if (auto ec = co_await lower_->writeAllInPlace(asio::buffer(buffer.data(), at + n)))
      co_return ec;
    sent += n;
    at = 0;
  } while (sent < size);
  co_return error_code{};
}

awaitable<error_code> WsStream::beginPlainWrite(std::size_t size) {
  tcp::socket* socket = plainWriteSocket();
  if (!socket) co_return asio::error::operation_not_supported;
  if (auto ec = co_await takeWriting()) co_return ec;
  if (closeSent_) {
    leaveWriting();
    co_return asio::error::shut_down;
  }
  std::array<std::uint8_t, wsMaxFrameHeader> head;
  std::size_t headSize = wsFrameHeader(head.data(), opBinary, size, nullptr);
  // The payload follows at once: the header waits for it instead of going out alone.
  auto ec = co_await sendAll(*socket, {asio::buffer(head.data(), headSize), asio::const_buffer()},
                             MSG_MORE);
  if (ec) leaveWriting();
  co_return ec;
}

// ---------------------------------------------------------------------------------------------
// Client side.

namespace {

// Beast's own checks of the server's answer to the upgrade.
error_code checkUpgradeAnswer(const http::response_header<>& answer, std::string_view key) {
  if (answer.result() != http::status::switching_protocols)
    return websocket::error::upgrade_declined;
  if (answer.version() != 11) return websocket::error::bad_http_version;
  auto connection = answer.find(http::field::connection);
  if (connection == answer.end()) return websocket::error::no_connection;
  if (!http::token_list(connection->value()).exists("upgrade"))
    return websocket::error::no_connection_upgrade;
  auto upgrade = answer.find(http::field::upgrade);
  if (upgrade == answer.end()) return websocket::error::no_upgrade;
  if (!http::token_list(upgrade->value()).exists("websocket"))
    return websocket::error::no_upgrade_websocket;
  auto accept = answer.find(http::field::sec_websocket_accept);
  if (accept == answer.end()) return websocket::error::no_sec_accept;
  if (wsAcceptKey(key) != accept->value()) return websocket::error::bad_sec_accept;
  return {};
}

}  // namespace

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
  // The request carries the handshake's own headers and nothing else.
  const std::string key = freshUpgradeKey();
  const std::string_view keyText = key;
  http::request<http::empty_body> request(http::verb::get, wsPath, 11);
  request.set(http::field::host, addr);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, keyText);
  request.set(http::field::sec_websocket_version, "13");
  if (auto [ec, n] = co_await http::async_write(*conn, request, use_nothrow); ec) co_return ec;
  // The answer is read here, not by the websocket layer, so that frames which come right
  // behind it stay with the connection. Its head alone: an upgrade has no body, and a refusal
  // fails the step at once instead of when its body ends.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  if (auto [ec, n] = co_await http::async_read_header(*conn, buffer, parser, use_nothrow); ec)
    co_return ec;
  if (auto ec = checkUpgradeAnswer(parser.get(), keyText)) co_return ec;
  auto rest = buffer.data();
  if (rest.size() > 0) {
    conn = std::make_unique<ReplayStream>(
        std::move(conn), std::string(static_cast<const char*>(rest.data()), rest.size()));
  }
  co_return StreamPtr(std::make_unique<WsStream>(std::move(conn), beast::role_type::client));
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
  if (request.version() != 11) return refuse("request is not HTTP/1.1");
  if (request.find(http::field::host) == request.end()) return refuse("'Host' header is missing");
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
  // A key is 16 bytes in base64: 24 characters.
  if (request[http::field::sec_websocket_key].size() > 24) {
    return refuse("not a websocket handshake: 'Sec-WebSocket-Key' header is too long");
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

// The answer that upgrades `request`, which upgradeRefusal accepts: the handshake's own headers
// and nothing else.
http::response<http::empty_body> upgradeAnswer(const http::request_header<>& request) {
  http::response<http::empty_body> answer(http::status::switching_protocols, request.version());
  answer.set(http::field::upgrade, "websocket");
  answer.set(http::field::connection, "Upgrade");
  answer.set(http::field::sec_websocket_accept,
             wsAcceptKey(request[http::field::sec_websocket_key]));
  return answer;
}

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
  auto answer = upgradeAnswer(request);
  if (auto [ec, n] = co_await http::async_write(*lower, answer, use_nothrow); ec) {
    VLOG(1) << ec.message();
    deadline.disarm();
    co_return Served::done;
  }
  co_return StreamPtr(std::make_unique<WsStream>(std::move(lower), beast::role_type::server));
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
