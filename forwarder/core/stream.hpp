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
#include <boost/system/system_error.hpp>

#include <array>
#include <cstdint>
#include <exception>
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

// How a layer goes on from an operation it started below for a caller: `then(handler, args...)`
// runs with the outcome. The operation below sees the caller's handler's associations (its
// cancellation slot, executor and allocator) as its own, so that a cancel or a time limit of the
// caller reaches whatever a layer started for it, through any stack. Every layer that finishes a
// caller's operation in a handler of its own goes through this.
template <typename Handler, typename Then>
class Continuation {
 public:
  Continuation(Handler handler, Then then) : handler_(std::move(handler)), then_(std::move(then)) {}

  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(then_)(std::move(handler_), std::forward<Args>(args)...);
  }

  const Handler& handler() const noexcept { return handler_; }

 private:
  Handler handler_;
  Then then_;
};

template <typename Handler, typename Then>
Continuation<std::decay_t<Handler>, std::decay_t<Then>> continueWith(Handler&& handler,
                                                                     Then&& then) {
  return {std::forward<Handler>(handler), std::forward<Then>(then)};
}

class StreamHandle;

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  // Asio's TLS stream asks its next layer for these; a Stream is the lowest layer it sees.
  using lowest_layer_type = Stream;
  lowest_layer_type& lowest_layer() { return *this; }

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Its handles see nothing from here on.
  virtual ~Stream();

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
  // Told by a relay that has read the peer's end on tcpSocket(): nothing more can arrive, so a
  // close need not wait for the peer's end.
  virtual void peerEndRead() {}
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

  // One flag that a layer may keep in the word of the handle list (handles_).
  bool marked() const { return (handles_ & markBit) != 0; }
  void mark() { handles_ |= markBit; }

 private:
  friend class StreamHandle;

  template <typename Buffer, typename Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  StreamHandle* firstHandle() const { return reinterpret_cast<StreamHandle*>(handles_ & ~markBit); }
  void setFirstHandle(StreamHandle* h) {
    handles_ = reinterpret_cast<std::uintptr_t>(h) | (handles_ & markBit);
  }

  static constexpr std::uintptr_t markBit = 1;
  // The handles on this stream, a list that the stream empties as it goes, with a layer's flag
  // in the lowest bit. A word of its own for the flag would move the plain TCP layer, of which
  // every tunnel holds two, up to the allocator's next size (104 bytes fit 112, 112 take 128).
  std::uintptr_t handles_ = 0;
};

// A handle on a stream for what may outlive it, such as a deadline that closes it: it reaches
// the stream while the stream is there, and nothing once it has gone. The stream keeps its
// handles in a list and tells them as it goes, so a handle costs no allocation. A handle is
// used on the stream's own thread, as the stream is.
class StreamHandle {
 public:
  explicit StreamHandle(Stream& stream);
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  ~StreamHandle();

  Stream* get() const { return stream_; }

 private:
  friend class Stream;

  Stream* stream_;
  StreamHandle* prev_ = nullptr;
  StreamHandle* next_ = nullptr;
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
  // Kept as the base's mark.
  void peerEndRead() override { mark(); }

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

// Writes the whole buffer.
awaitable<error_code> writeAll(Stream& stream, asio::const_buffer buffer);

// The error an exception that escaped a layer's own task stands for: a cancelled operation's,
// or a fault. A completion handler hands it on as an error code, never as an exception.
error_code errorOf(std::exception_ptr e);

// A layer that only adds a handshake to the layer below it (a SOCKS5 negotiation, bytes read
// ahead that are handed out first): once that is done, bytes pass through it unchanged, so every
// question a relay asks (sockets, readiness, kernel paths, in-place writes) is answered by the
// layer below. The questions are forwarded here, for every such layer at once, and a layer of
// this kind cannot answer one itself: it only says when reads and writes go straight through.
class HandshakeLayer : public Stream {
 public:
  explicit HandshakeLayer(StreamPtr lower) : lower_(std::move(lower)) {}

  executor_type get_executor() final { return lower_->get_executor(); }
  void close() final { lower_->close(); }
  void abort() final { lower_->abort(); }
  void cancel() final { lower_->cancel(); }
  awaitable<error_code> shutdownSend() final { return lower_->shutdownSend(); }
  tcp::endpoint localEndpoint() const final { return lower_->localEndpoint(); }
  tcp::endpoint remoteEndpoint() const final { return lower_->remoteEndpoint(); }

  // Before reads go straight through, bytes on a socket below would bypass this layer.
  tcp::socket* tcpSocket() final { return readsThrough() ? lower_->tcpSocket() : nullptr; }
  void peerEndRead() final {
    if (readsThrough()) lower_->peerEndRead();
  }
  tcp::socket* readinessSocket() final {
    return readsThrough() ? lower_->readinessSocket() : nullptr;
  }
  bool prefersLargeSpans() const final { return lower_->prefersLargeSpans(); }
  tcp::socket* plainReadSocket() final {
    return readsThrough() ? lower_->plainReadSocket() : nullptr;
  }
  awaitable<std::tuple<error_code, std::size_t>> nextPlainBytes() final {
    return readsThrough() ? lower_->nextPlainBytes() : Stream::nextPlainBytes();
  }
  void tookPlainBytes(std::size_t n) final { lower_->tookPlainBytes(n); }
  tcp::socket* plainWriteSocket() final {
    return writesThrough() ? lower_->plainWriteSocket() : nullptr;
  }
  awaitable<error_code> beginPlainWrite(std::size_t n) final {
    return writesThrough() ? lower_->beginPlainWrite(n) : Stream::beginPlainWrite(n);
  }
  void endPlainWrite() final { lower_->endPlainWrite(); }
  awaitable<error_code> writeAllInPlace(asio::mutable_buffer buffer) final {
    return writesThrough() ? lower_->writeAllInPlace(buffer) : Stream::writeAllInPlace(buffer);
  }

 protected:
  // Whether a read of this layer is now a read of the layer below, and the same for a write.
  virtual bool readsThrough() const = 0;
  virtual bool writesThrough() const { return readsThrough(); }

  StreamPtr lower_;
};

// A handshake that a layer runs on first use. The first operation that needs it runs it; every
// other one that comes meanwhile waits for it; its outcome is final: success, or the same error
// for every later operation. Everything runs on the executor of the layer's stream.
class LazyHandshake {
 public:
  explicit LazyHandshake(const asio::any_io_executor& exec)
      : finished_(exec, asio::steady_timer::time_point::max()) {}

  bool succeeded() const { return state_ == State::done && !error_; }
  bool finished() const { return state_ == State::done; }
  error_code error() const { return error_; }

  // Runs the handshake that `start()` makes, or waits for the one under way: its error, every
  // time. A waiter that is cancelled ends with operation_aborted; the handshake goes on.
  template <typename Start>
  awaitable<error_code> run(Start start) {
    for (;;) {
      switch (state_) {
        case State::done:
          co_return error_;
        case State::running: {
          co_await finished_.async_wait(use_nothrow);
          // The wait also ends when this waiter itself is cancelled (a time limit around it);
          // that must not be mistaken for the end of the handshake.
          asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
          if (state.cancelled() != asio::cancellation_type::none)
            co_return asio::error::operation_aborted;
          continue;
        }
        case State::fresh:
          break;
      }
      state_ = State::running;
      error_code ec = co_await start();
      error_ = ec;
      state_ = State::done;
      finished_.cancel();
      co_return ec;
    }
  }

  // Starts `op(handler)` once the handshake has succeeded, running it (by `start`) or waiting for
  // it first; `handler` gets the handshake's error instead when it failed. The caller's
  // cancellation reaches the handshake, or the wait for it.
  template <typename Start, typename Op>
  void then(Start start, Op op, IoHandler handler) {
    if (succeeded()) {
      op(std::move(handler));
      return;
    }
    auto exec = finished_.get_executor();
    if (finished()) {
      asio::post(exec, asio::append(std::move(handler), error_, std::size_t{0}));
      return;
    }
    // Rare enough that a coroutine frame for it costs nothing worth saving.
    auto runOwn = [](LazyHandshake& self, Start start) -> awaitable<error_code> {
      // Cancelled, the handshake's own steps end with their error codes instead of throwing.
      co_await asio::this_coro::throw_if_cancelled(false);
      co_return co_await self.run(std::move(start));
    };
    asio::co_spawn(exec, runOwn(*this, std::move(start)),
                   continueWith(std::move(handler),
                                [op = std::move(op)](IoHandler handler, std::exception_ptr e,
                                                     error_code ec) mutable {
                                  if (e) ec = errorOf(e);
                                  if (ec) return std::move(handler)(ec, std::size_t{0});
                                  op(std::move(handler));
                                }));
  }

 private:
  enum class State { fresh, running, done };
  State state_ = State::fresh;
  error_code error_;
  // Operations that come during the handshake wait on this timer; its end cancels it.
  asio::steady_timer finished_;
};

// A stream that first hands out bytes already read from the stream below it (a reply's
// trailing bytes, a request's body), then reads from it directly; writes go straight through.
class ReplayStream final : public HandshakeLayer {
 public:
  ReplayStream(StreamPtr lower, std::string pending)
      : HandshakeLayer(std::move(lower)), pending_(std::move(pending)) {}

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;
  bool readsThrough() const override { return offset_ == pending_.size(); }
  bool writesThrough() const override { return true; }

 private:
  std::string pending_;
  std::size_t offset_ = 0;
};

}  // namespace skeinlet

// The associations of a continuation are those of the caller's handler inside it.
template <template <typename, typename> class Associator, typename Handler, typename Then,
          typename DefaultCandidate>
struct boost::asio::associator<Associator, skeinlet::Continuation<Handler, Then>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const skeinlet::Continuation<Handler, Then>& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(c.handler());
  }
  static auto get(const skeinlet::Continuation<Handler, Then>& c,
                  const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(c.handler(), candidate)) {
    return Associator<Handler, DefaultCandidate>::get(c.handler(), candidate);
  }
};
