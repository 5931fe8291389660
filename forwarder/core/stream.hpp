// The layered connection type of the forwarder.
//
// A connection is built in layers at run time: TCP, then TLS or websocket, then a SOCKS5
// negotiation or a cipher, then the next hop's layers. Every layer is a Stream and owns the
// layer below it, so closing the top closes the whole stack. Stream models Asio's
// AsyncReadStream and AsyncWriteStream (async_read_some / async_write_some with any completion
// token), so Asio's TLS stream and Beast's websocket stream can sit on top of it unchanged.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace skeinlet {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
template <typename T>
using awaitable = asio::awaitable<T>;

// Completion token for coroutines that want the error as a value instead of an exception.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  // Asio's TLS stream asks its next layer for these; a Stream is the lowest layer it sees.
  using lowest_layer_type = Stream;
  lowest_layer_type& lowest_layer() { return *this; }

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  virtual executor_type get_executor() = 0;

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { readSome(b, IoHandler(std::move(handler))); },
        token, firstBuffer<asio::mutable_buffer>(buffers));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) { writeSome(b, IoHandler(std::move(handler))); },
        token, firstBuffer<asio::const_buffer>(buffers));
  }

  // Closes this layer and every layer below it. Pending operations complete with an error.
  // Safe to call more than once.
  virtual void close() = 0;
  // Makes pending operations complete with operation_aborted; the stream stays usable.
  virtual void cancel() = 0;
  // Ends the sending direction while the receiving one stays open, where the layer can; done
  // when the end has been handed to the layer below.
  virtual awaitable<error_code> shutdownSend();

  virtual tcp::endpoint localEndpoint() const = 0;
  virtual tcp::endpoint remoteEndpoint() const = 0;

  // The TCP socket when this layer is plain TCP, for socket options and the kernel relay.
  virtual tcp::socket* tcpSocket() { return nullptr; }

 protected:
  virtual void readSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void writeSome(asio::const_buffer buffer, IoHandler handler) = 0;

 private:
  template <typename Buffer, typename Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }
};

using StreamPtr = std::unique_ptr<Stream>;

// Plain TCP.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() override { return socket_.get_executor(); }
  void close() override;
  void cancel() override;
  awaitable<error_code> shutdownSend() override;
  tcp::endpoint localEndpoint() const override;
  tcp::endpoint remoteEndpoint() const override;
  tcp::socket* tcpSocket() override { return &socket_; }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  tcp::socket socket_;
};

// TLS over any lower stream. The server side runs its handshake on the first read or write;
// the client side is handshaken by its maker before use.
//
// Each direction ends on its own: shutdownSend sends close_notify and reading goes on, and a
// close_notify from the peer ends reading (end of stream) while writing goes on.
class TlsStream final : public Stream {
 public:
  TlsStream(StreamPtr lower, ssl::context& ctx, ssl::stream_base::handshake_type role);

  executor_type get_executor() override { return lower_->get_executor(); }
  void close() override;
  void cancel() override { lower_->cancel(); }
  awaitable<error_code> shutdownSend() override;
  tcp::endpoint localEndpoint() const override { return lower_->localEndpoint(); }
  tcp::endpoint remoteEndpoint() const override { return lower_->remoteEndpoint(); }

  // Runs the handshake now; later reads and writes do not run it again.
  awaitable<error_code> handshake();
  // Sets the name sent in the client hello.
  void setServerName(const std::string& host);

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  template <typename Op>
  void afterHandshake(Op op, IoHandler handler);

  StreamPtr lower_;
  ssl::stream<Stream&> tls_;
  ssl::stream_base::handshake_type role_;
  enum class State { fresh, handshaking, ready, failed } state_ = State::fresh;
  error_code handshakeError_;
};

// A stream that first hands out bytes already read from the stream below it (a reply's
// trailing bytes, a request's body), then reads from it directly.
class ReplayStream final : public Stream {
 public:
  ReplayStream(StreamPtr lower, std::string pending)
      : lower_(std::move(lower)), pending_(std::move(pending)) {}

  executor_type get_executor() override { return lower_->get_executor(); }
  void close() override { lower_->close(); }
  void cancel() override { lower_->cancel(); }
  awaitable<error_code> shutdownSend() override { return lower_->shutdownSend(); }
  tcp::endpoint localEndpoint() const override { return lower_->localEndpoint(); }
  tcp::endpoint remoteEndpoint() const override { return lower_->remoteEndpoint(); }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  StreamPtr lower_;
  std::string pending_;
  std::size_t offset_ = 0;
};

// Text of an endpoint as host:port, an IPv6 host in brackets, an IPv4-mapped one dotted.
std::string endpointText(const tcp::endpoint& ep);
std::string endpointText(const udp::endpoint& ep);

// Writes the whole buffer.
awaitable<error_code> writeAll(Stream& stream, asio::const_buffer buffer);

// Runs an operation with a time limit: its result, or nothing when the limit passed first,
// in which case the operation was cancelled through its cancellation slot.
template <typename T>
awaitable<std::optional<T>> timeLimited(awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(use_nothrow));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

namespace detail {
template <typename T>
struct ClosingLimit {
  std::optional<T> outcome;
  bool expired = false;
};

template <typename T>
awaitable<void> runToOutcome(awaitable<T> op, ClosingLimit<T>& state) {
  state.outcome.emplace(co_await std::move(op));
}

template <typename T>
awaitable<void> closeWhenLate(Stream& conn, std::chrono::steady_clock::duration limit,
                              ClosingLimit<T>& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(use_nothrow);
  if (state.outcome) co_return;
  state.expired = true;
  conn.close();
}
}  // namespace detail

// The same for an operation on `conn` that a cancellation may not reach, such as a TLS
// handshake that its layer runs as an operation of its own: when the limit passes, `conn` is
// closed, which ends the wait in whatever layer it is. The operation may lay new layers over
// `conn`; closing it takes away what they stand on.
template <typename T>
awaitable<std::optional<T>> timeLimitedByClosing(Stream& conn, awaitable<T> op,
                                                 std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  detail::ClosingLimit<T> state;
  // Both tasks have ended when this goes on: the late one was cancelled or saw `conn` closed.
  co_await (detail::runToOutcome(std::move(op), state) ||
            detail::closeWhenLate(conn, limit, state));
  if (state.expired) co_return std::nullopt;
  co_return std::move(state.outcome);
}

}  // namespace skeinlet

