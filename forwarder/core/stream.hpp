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
#include <boost/system/error_code.hpp>

#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

namespace skeinlet {

namespace asio = boost::asio;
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
        [this](auto handler, asio::mutable_buffer b) {
          readSome(b, IoHandler(std::move(handler)));
        },
        token, firstBuffer<asio::mutable_buffer>(buffers));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) { writeSome(b, IoHandler(std::move(handler))); },
        token, firstBuffer<asio::const_buffer>(buffers));
  }

  // Writes the whole buffer, as writeAll does, and may change its bytes on the way: a cipher
  // layer encrypts them in place instead of copying them first. Only for a caller that gives
  // the bytes up, such as a relay writing out what it has just read into its own buffer; every
  // other write leaves the caller's bytes alone.
  virtual awaitable<error_code> writeAllInPlace(asio::mutable_buffer buffer);

  // Closes this layer and every layer below it. Pending operations complete with an error.
  // Safe to call more than once.
  virtual void close() = 0;
  // Closes the same way, but so that the peer sees the connection broken (a TCP reset) instead
  // of ended: for an end that must not pass for a complete one, such as passing on a
  // connection that was cut short.
  virtual void abort() { close(); }
  // Makes pending operations complete with operation_aborted; the stream stays usable.
  virtual void cancel() = 0;
  // Ends the sending direction while the receiving one stays open, where the layer can; done
  // when the end has been handed to the layer below.
  virtual awaitable<error_code> shutdownSend();

  virtual tcp::endpoint localEndpoint() const = 0;
  virtual tcp::endpoint remoteEndpoint() const = 0;

  // The TCP socket when this layer is plain TCP, for socket options and the kernel relay.
  virtual tcp::socket* tcpSocket() { return nullptr; }
  // The TCP socket below whose readability means that a read of this layer hands out bytes or
  // the end without waiting for more, so that a relay may wait on it holding no buffer. None
  // while a layer keeps bytes of its own back (TLS, replayed bytes, a websocket's read-ahead):
  // those are waited for inside the read.
  virtual tcp::socket* readinessSocket() { return tcpSocket(); }
  // Whether a relay should move bytes through this layer in large spans: a layer that
  // transforms every byte pays per call as well as per byte.
  virtual bool prefersLargeSpans() const { return false; }

  // A layer that carries some of its bytes as they are on the TCP socket below, between framing
  // of its own (a websocket's unmasked payload), lets a relay move those bytes in the kernel.
  // The socket such bytes are read from; none where no byte comes as it lies there.
  virtual tcp::socket* plainReadSocket() { return nullptr; }
  // Takes in what has come of the framing before the next such bytes, without waiting: how many
  // of them follow on the socket at most; 0 when the next bytes must come through a read of
  // this layer (bytes it holds, a control message, a failure to report); would_block when the
  // framing has not come whole.
  virtual awaitable<std::tuple<error_code, std::size_t>> nextPlainBytes();
  // Counts `n` of those bytes as read: the caller took them off the socket itself.
  virtual void tookPlainBytes(std::size_t) {}
  // The socket that such bytes are written to; none where every byte needs this layer.
  virtual tcp::socket* plainWriteSocket() { return nullptr; }
  // Writes the framing of a message of `n` bytes, which the caller then puts on that socket
  // itself; other writes of this layer wait until endPlainWrite(). On failure nothing waits.
  virtual awaitable<error_code> beginPlainWrite(std::size_t n);
  virtual void endPlainWrite() {}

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

// Closes a stream before it goes, so that a connection is closed on every way out of the task
// that owns it. Any owning pointer of a layer converts to a StreamPtr.
struct CloseAndDelete {
  CloseAndDelete() = default;
  template <typename Layer>
  requires std::is_convertible_v<Layer*, Stream*> CloseAndDelete(std::default_delete<Layer>) {}
  void operator()(Stream* stream) const {
    stream->close();
    delete stream;
  }
};

// The owner of a connection: the task that holds it closes it, by letting it go or by handing it
// on to the next owner (a layer over it, a relay).
using StreamPtr = std::unique_ptr<Stream, CloseAndDelete>;

// Plain TCP.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() override { return socket_.get_executor(); }
  // Ends the sending direction at once and keeps reading and dropping what the peer still
  // sends, for a short while, before the socket goes: a socket closed with input unread makes
  // the kernel send a reset, which can discard what was sent just before it.
  void close() override;
  void abort() override;
  void cancel() override;
  awaitable<error_code> shutdownSend() override;
  awaitable<error_code> writeAllInPlace(asio::mutable_buffer buffer) override;
  tcp::endpoint localEndpoint() const override;
  tcp::endpoint remoteEndpoint() const override;
  tcp::socket* tcpSocket() override { return &socket_; }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  tcp::socket socket_;
};

// What the socket has already received, without waiting: would_block when nothing has come,
// eof once the peer has ended.
std::tuple<error_code, std::size_t> receiveNow(tcp::socket& socket, asio::mutable_buffer into);
// The same into two buffers in one call: the second takes what the first has no room for.
std::tuple<error_code, std::size_t> receiveNow(tcp::socket& socket,
                                               std::array<asio::mutable_buffer, 2> into);

// Sends both buffers whole straight on the socket, in as few system calls as it takes, waiting
// only while it takes nothing more. `flags` go with each send (MSG_MORE: more follows at once).
awaitable<error_code> sendAll(tcp::socket& socket, std::array<asio::const_buffer, 2> parts,
                              int flags = 0);

// A stream that first hands out bytes already read from the stream below it (a reply's
// trailing bytes, a request's body), then reads from it directly.
class ReplayStream final : public Stream {
 public:
  ReplayStream(StreamPtr lower, std::string pending)
      : lower_(std::move(lower)), pending_(std::move(pending)) {}

  executor_type get_executor() override { return lower_->get_executor(); }
  void close() override { lower_->close(); }
  void abort() override { lower_->abort(); }
  void cancel() override { lower_->cancel(); }
  awaitable<error_code> shutdownSend() override { return lower_->shutdownSend(); }
  awaitable<error_code> writeAllInPlace(asio::mutable_buffer buffer) override {
    return lower_->writeAllInPlace(buffer);
  }
  tcp::endpoint localEndpoint() const override { return lower_->localEndpoint(); }
  tcp::endpoint remoteEndpoint() const override { return lower_->remoteEndpoint(); }
  // Once the replayed bytes are out, this layer adds nothing: the one below shows through.
  tcp::socket* tcpSocket() override { return replayed() ? lower_->tcpSocket() : nullptr; }
  tcp::socket* readinessSocket() override {
    return replayed() ? lower_->readinessSocket() : nullptr;
  }
  bool prefersLargeSpans() const override { return lower_->prefersLargeSpans(); }
  tcp::socket* plainReadSocket() override {
    return replayed() ? lower_->plainReadSocket() : nullptr;
  }
  awaitable<std::tuple<error_code, std::size_t>> nextPlainBytes() override {
    return lower_->nextPlainBytes();
  }
  void tookPlainBytes(std::size_t n) override { lower_->tookPlainBytes(n); }
  tcp::socket* plainWriteSocket() override { return lower_->plainWriteSocket(); }
  awaitable<error_code> beginPlainWrite(std::size_t n) override {
    return lower_->beginPlainWrite(n);
  }
  void endPlainWrite() override { lower_->endPlainWrite(); }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  bool replayed() const { return offset_ == pending_.size(); }

  StreamPtr lower_;
  std::string pending_;
  std::size_t offset_ = 0;
};

// Writes the whole buffer.
awaitable<error_code> writeAll(Stream& stream, asio::const_buffer buffer);

}  // namespace skeinlet
