// The two-way relay.
//
// Each direction is a task of its own. Between two plain TCP sockets a direction chooses per
// burst (what the source has at once): a burst that fits a pooled buffer is copied through it, one
// read and one write, while a larger one moves in the kernel (splice through a pipe that the
// direction makes when data arrives). A direction that has spliced a burst splices the next one
// too, until one comes to less than a buffer's worth (spliceAfter), so a bulk transfer stays in
// the kernel and kept-alive requests and answers after it go back to one read and one write
// each, where a pipe would cost several more system calls per message. A layer that only frames
// the bytes it carries (a websocket in the direction where nothing is masked) takes part too,
// once the direction has carried more than a buffer's worth: it reads or writes its framing, and
// the bytes between pass through the pipe. Through a cipher layer the bytes stay in user space,
// in larger buffers after the first exchange. Either way a direction holds no pooled buffer and no
// pipe while it waits for data (except over a layer that keeps bytes of its own, such as TLS), so
// an idle tunnel costs little: two small task frames and the state they share. A direction that
// reads a plain TCP socket waits by reading into a small buffer of its frame.
#include "relay/stream_relay.hpp"

#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/pool.hpp"
#include "core/task_group.hpp"
#include "wire/http_head.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/result.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace skeinlet {

using boost::system::result;
namespace ssl = boost::asio::ssl;

namespace {

struct RelayState {
  RelayState(Stream& a, Stream& b) : a(a), b(b) {}
  Stream& a;
  Stream& b;
  int running = 2;
  bool stopped = false;
  std::optional<error_code> first;
  // Set when the relay owns the streams: they close when the last direction ends.
  StreamPtr ownedA;
  StreamPtr ownedB;
  std::function<void(error_code)> onEnd;
  // Set while `b` has to begin its answer by a deadline (AnswerDeadline).
  std::optional<asio::steady_timer> answerTimer;
  std::string_view fallback;
  bool answered = false;
  bool answerMissed = false;

  // Any outcome of a wait on `b`, bytes, end or error, counts as its answer.
  void heardFrom(const Stream& from) {
    if (&from != &b || answered) return;
    answered = true;
    if (answerTimer) answerTimer->cancel();
  }
};

bool isCleanEnd(const error_code& ec) {
  return ec == asio::error::eof;
}

// An end that says the bytes before it may not be all there were: a TLS connection ended
// without close_notify, a websocket ended inside a frame. Passed on as an orderly end, it would
// let a client that reads to the end (HTTP/1.0) take a truncated body as complete.
bool isCutShort(const error_code& ec) {
  return ec == Errc::truncated || ec == ssl::error::stream_truncated;
}

error_code lastError() {
  return error_code(errno, boost::system::system_category());
}

// A burst below this much is copied in user space: for it a pipe costs more system calls than
// the copy of the bytes it would save.
constexpr std::size_t spliceAfter = relayBufferSize;

// A pipe for splice. A direction holds one only while its source has bytes and closes it when
// the source runs dry, so an idle tunnel holds no descriptors beyond its two sockets.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }

  // False when no descriptor can be had.
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_ = fds[0];
    write_ = fds[1];
    // A larger pipe moves more per call; a refusal only keeps the default size.
    ::fcntl(write_, F_SETPIPE_SZ, static_cast<int>(size));
    return true;
  }
  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }

  static constexpr std::size_t size = 256 * 1024;

 private:
  int read_ = -1;
  int write_ = -1;
};

// Waits until the source has bytes (or has ended), holding nothing meanwhile. `dry` is the socket
// that the last kernel move found empty, if it did: a relay never goes on without a wait after
// that, whatever the layer says of its readiness, or it would ask the empty socket again at once.
awaitable<error_code> waitReadable(Stream& from, RelayState& st, tcp::socket* dry) {
  tcp::socket* socket = from.readinessSocket();
  if (!socket) socket = dry;
  if (!socket) co_return error_code{};  // layered streams wait inside their read
  auto [ec] = co_await socket->async_wait(tcp::socket::wait_read, use_nothrow);
  if (st.stopped) co_return asio::error::operation_aborted;
  st.heardFrom(from);
  co_return ec;
}

// Through a layer that prefers large spans, a direction copies in large buffers once it has
// carried more than a short exchange: requests and answers keep to the small ones.
BufferPool& copyPool(Stream& from, Stream& to, std::size_t carried) {
  const bool large = from.prefersLargeSpans() || to.prefersLargeSpans();
  return large && carried >= relayBufferSize ? largeTcpPool() : tcpPool();
}

// One read into a pooled buffer and one write of what came; the buffer goes back at once.
// Adds what it wrote to `carried`; sets `filled` when a socket filled the whole buffer, so
// that it most likely has more at once.
awaitable<error_code> copyOnce(Stream& from, Stream& to, RelayState& st, std::size_t& carried,
                               bool& filled) {
  auto buffer = copyPool(from, to, carried).take();
  std::size_t n = 0;
  error_code rec;
  tcp::socket* socket = from.tcpSocket();
  if (socket) {
    // Readable now; a read that would still block is simply waited for again.
    std::tie(rec, n) = receiveNow(*socket, buffer.buffer());
    if (rec == asio::error::would_block) co_return error_code{};
    filled = n == buffer.size();
  } else {
    std::tie(rec, n) = co_await from.async_read_some(buffer.buffer(), use_nothrow);
    if (st.stopped) co_return asio::error::operation_aborted;
    st.heardFrom(from);
  }
  // Bytes that came with an error are written before the error is looked at. The buffer is
  // the relay's own, so a cipher layer may encrypt it where it lies.
  if (n > 0) {
    auto wec = co_await to.writeAllInPlace(asio::buffer(buffer.data(), n));
    if (st.stopped) co_return asio::error::operation_aborted;
    if (wec) co_return wec;
    carried += n;
  }
  co_return rec;
}

// What a direction reading a plain TCP socket receives into while it waits: a request or an
// answer of a short exchange fits in it.
using WaitingBuffer = std::array<unsigned char, 128>;

// Writes what a read into the direction's small buffer brought (`received` bytes, with `rec`),
// together with what the socket holds behind it when the buffer came back full. Adds what it
// wrote to `carried`; sets `filled` when the socket filled the pooled buffer too.
awaitable<error_code> copyReceived(tcp::socket& socket, Stream& from, Stream& to, RelayState& st,
                                   std::size_t& carried, WaitingBuffer& waiting,
                                   std::size_t received, error_code rec, bool& filled) {
  BufferPool::Buffer more;
  asio::mutable_buffer chunk(waiting.data(), received);
  if (received == waiting.size()) {
    more = copyPool(from, to, carried).take();
    std::memcpy(more.data(), waiting.data(), received);
    auto [mec, m] = receiveNow(socket, more.buffer() + received);
    if (mec != asio::error::would_block) rec = mec;
    chunk = asio::buffer(more.data(), received + m);
    filled = chunk.size() == more.size();
  }
  // Bytes that came with an error are written before the error is looked at.
  auto wec = co_await to.writeAllInPlace(chunk);
  if (st.stopped) co_return asio::error::operation_aborted;
  if (wec) co_return wec;
  carried += chunk.size();
  co_return rec;
}

// The sockets between which a direction's bytes can move in the kernel: plain TCP, or a layer
// that carries its bytes as they are between framing of its own (framedFrom, framedTo).
struct SpliceEnds {
  tcp::socket* from = nullptr;
  tcp::socket* to = nullptr;
  bool framedFrom = false;
  bool framedTo = false;

  explicit operator bool() const { return from && to; }
};

SpliceEnds spliceEnds(Stream& from, Stream& to) {
  SpliceEnds ends;
  ends.from = from.tcpSocket();
  if (!ends.from) ends.framedFrom = (ends.from = from.plainReadSocket()) != nullptr;
  ends.to = to.tcpSocket();
  if (!ends.to) ends.framedTo = (ends.to = to.plainWriteSocket()) != nullptr;
  return ends;
}

// Holds a framing destination's other writes back while a message's bytes go out past it.
class PlainWrite {
 public:
  explicit PlainWrite(Stream& to) : to_(to) {}
  PlainWrite(const PlainWrite&) = delete;
  PlainWrite& operator=(const PlainWrite&) = delete;
  ~PlainWrite() { to_.endPlainWrite(); }

 private:
  Stream& to_;
};

// Moves what the source has, `limit` bytes at most, through the pipe into the destination: the
// number of bytes moved, 0 when the source has nothing right now. A framing destination gets
// what it has moved as one message.
awaitable<result<std::size_t>> spliceOnce(Stream& from, Stream& to, const SpliceEnds& ends,
                                          std::size_t limit, Pipe& pipe, RelayState& st) {
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  ssize_t n = ::splice(ends.from->native_handle(), nullptr, pipe.writeEnd(), nullptr, limit, flags);
  // A framing source is spliced only inside a message, which its end thus cuts short.
  if (n == 0) co_return ends.framedFrom ? error_code(Errc::truncated) : asio::error::eof;
  if (n < 0) {
    if (errno == EAGAIN) co_return std::size_t{0};
    co_return lastError();
  }
  auto inPipe = static_cast<std::size_t>(n);
  if (ends.framedFrom) from.tookPlainBytes(inPipe);
  std::optional<PlainWrite> message;
  if (ends.framedTo) {
    auto ec = co_await to.beginPlainWrite(inPipe);
    if (ec) co_return ec;
    message.emplace(to);
    if (st.stopped) co_return error_code(asio::error::operation_aborted);
  }
  while (inPipe > 0) {
    ssize_t m = ::splice(pipe.readEnd(), nullptr, ends.to->native_handle(), nullptr, inPipe, flags);
    if (m < 0) {
      if (errno != EAGAIN) co_return lastError();
      auto [wec] = co_await ends.to->async_wait(tcp::socket::wait_write, use_nothrow);
      if (st.stopped) co_return error_code(asio::error::operation_aborted);
      if (wec) co_return wec;
      continue;
    }
    inPipe -= static_cast<std::size_t>(m);
  }
  co_return static_cast<std::size_t>(n);
}

// Splices while the source has bytes; the pipe lives for this burst only. Sets `throughLayer`
// when a framing source's next bytes have to be read through the layer, and `dry` when the burst
// ended because the source socket had nothing more; adds what it moved to `spliced`.
awaitable<error_code> spliceBurst(Stream& from, Stream& to, const SpliceEnds& ends, Pipe& pipe,
                                  RelayState& st, bool& throughLayer, bool& dry,
                                  std::size_t& spliced) {
  for (;;) {
    std::size_t limit = Pipe::size;
    if (ends.framedFrom) {
      auto [ec, plain] = co_await from.nextPlainBytes();
      if (st.stopped) co_return asio::error::operation_aborted;
      if (ec == asio::error::would_block) {
        dry = true;
        co_return error_code{};
      }
      if (ec) co_return ec;
      if (plain == 0) {
        throughLayer = true;
        co_return error_code{};
      }
      limit = std::min(limit, plain);
    }
    auto moved = co_await spliceOnce(from, to, ends, limit, pipe, st);
    if (st.stopped) co_return asio::error::operation_aborted;
    if (!moved) co_return moved.error();
    if (*moved == 0) {
      dry = true;
      co_return error_code{};
    }
    spliced += *moved;
  }
}

// Makes the socket's operations, and ours on its descriptor, return at once instead of blocking;
// set only where it is not yet, as each setting is a system call.
error_code makeNonBlocking(tcp::socket* socket) {
  error_code ec;
  if (socket && !socket->non_blocking()) socket->non_blocking(true, ec);
  return ec;
}

// Copies one direction until the source ends or anything fails.
awaitable<error_code> copyDirection(Stream& from, Stream& to, RelayState& st) {
  tcp::socket* fromSocket = from.tcpSocket();
  const SpliceEnds ends = spliceEnds(from, to);
  // Between plain sockets the path is chosen per burst; through a framing layer, once for all.
  const bool choosePerBurst = ends && !ends.framedFrom && !ends.framedTo;
  std::size_t carried = 0;
  bool splicing = false;
  WaitingBuffer waiting;
  // A socket that filled the last buffer is read again without waiting for its readiness (a
  // read that finds nothing costs less than that wait), once the other tasks of the thread have
  // had their turn.
  bool filled = false;
  // Set when the last kernel move found the source socket empty.
  bool dry = false;
  error_code ec;
  for (;;) {
    // A burst that has filled a buffer goes on: it is a large one.
    const bool largeBurst = std::exchange(filled, false);
    if (largeBurst) {
      // Posted through the coroutine's own executor: a copy of it would take room in this
      // frame, which every waiting tunnel holds twice.
      co_await asio::post(asio::use_awaitable);
      if (st.stopped) co_return asio::error::operation_aborted;
    } else if (fromSocket && !splicing && !(ends && !choosePerBurst && carried >= spliceAfter)) {
      // Waits by reading, which the reactor serves from the socket's readiness as it comes,
      // where a wait for readiness would register the socket with the reactor again each time.
      // The read lands in the direction's own small buffer, in this frame, so the direction
      // holds no pooled buffer and no frame beyond this one while it waits.
      auto [rec, n] = co_await fromSocket->async_read_some(asio::buffer(waiting), use_nothrow);
      if (st.stopped) co_return asio::error::operation_aborted;
      st.heardFrom(from);
      ec = rec;
      if (n > 0) {
        ec = co_await copyReceived(*fromSocket, from, to, st, carried, waiting, n, rec, filled);
      }
      if (st.stopped) co_return asio::error::operation_aborted;
      if (ec) co_return ec;
      continue;
    } else if (auto wec = co_await waitReadable(from, st,
                                                std::exchange(dry, false) ? ends.from : nullptr)) {
      co_return wec;
    }
    if (ends && !splicing && (choosePerBurst ? largeBurst : carried >= spliceAfter)) {
      // Splices must never block the thread.
      ec = makeNonBlocking(ends.from);
      if (!ec) ec = makeNonBlocking(ends.to);
      if (ec) co_return ec;
      splicing = true;
    }
    // A pipe is made once there is something to move; without one (a short exchange so far, a
    // layer that transforms the bytes, no descriptor left), copy in user space.
    Pipe pipe;
    bool throughLayer = !splicing || !pipe.open();
    if (!throughLayer) {
      std::size_t spliced = 0;
      ec = co_await spliceBurst(from, to, ends, pipe, st, throughLayer, dry, spliced);
      // A burst that a buffer would have held ends the transfer: the next one is copied.
      if (choosePerBurst && spliced < spliceAfter) splicing = false;
    }
    if (!ec && throughLayer && !st.stopped) ec = co_await copyOnce(from, to, st, carried, filled);
    if (st.stopped) co_return asio::error::operation_aborted;
    if (ec) co_return ec;
  }
}

void stopBoth(RelayState& st) {
  if (st.stopped) return;
  st.stopped = true;
  st.a.cancel();
  st.b.cancel();
}

// Whether the end that this direction has just read need not be passed on to `to` before `to`
// closes: when the relay owns the streams and the other direction has already ended cleanly,
// they close as soon as this direction ends, and closing a plain TCP socket whose peer has ended
// and left nothing unread sends the same FIN that a half-close would.
bool closesWithThisEnd(Stream& to, const RelayState& st) {
  return st.ownedA && st.running == 1 && to.tcpSocket();
}

// The longest answer head that the relay holds back while it waits for the rest of it.
constexpr std::size_t maxAnswerHead = maxRequestHead;

// Under an AnswerDeadline, `b`'s answer counts only once its head is complete: it is read and
// held until then, so that a hop which begins a head and stops is timed out as one that never
// answers, and the fallback is still the first thing `a` hears. Then the head goes to `a`. An
// end or failure before that passes on what came, as the relay would.
awaitable<error_code> relayAnswerHead(RelayState& st) {
  std::string head;
  for (;;) {
    const std::size_t had = head.size();
    head.resize(had + httpReaderSize);
    auto [ec, n] =
        co_await st.b.async_read_some(asio::buffer(head.data() + had, httpReaderSize), use_nothrow);
    head.resize(had + n);
    if (st.stopped) co_return asio::error::operation_aborted;
    // The blank line may span two reads, and may end in a bare LF, as HTTP readers allow.
    const std::size_t from = had < 3 ? 0 : had - 3;
    const bool complete = head.find("\r\n\r\n", from) != std::string::npos ||
                          head.find("\n\n", from) != std::string::npos;
    if (!complete && !ec && head.size() < maxAnswerHead) continue;
    st.heardFrom(st.b);
    if (!head.empty()) {
      auto wec = co_await writeAll(st.a, asio::buffer(head));
      if (st.stopped) co_return asio::error::operation_aborted;
      if (wec) co_return wec;
    }
    co_return ec;
  }
}

// What a direction does once its copying has ended with `ec`: passes the end on, and the last
// direction to end finishes the relay.
awaitable<void> endDirection(Stream& from, Stream& to, RelayState& st, error_code ec) {
  if (!st.stopped) {
    if (isCleanEnd(ec)) {
      if (from.tcpSocket()) from.peerEndRead();
      if (!st.first) st.first = error_code{};
      // Pass the end on and let the other direction finish; a stream that cannot
      // half-close ends the relay here.
      if (!closesWithThisEnd(to, st)) {
        auto sec = co_await to.shutdownSend();
        if (sec && !st.stopped) stopBoth(st);
      }
    } else {
      if (!st.first) st.first = ec;
      if (isCutShort(ec)) to.abort();
      stopBoth(st);
    }
  }
  if (--st.running > 0) co_return;
  if (st.answerTimer) st.answerTimer->cancel();
  // Nothing of `b` has reached `a`, so the fallback is the first thing `a` hears.
  if (st.answerMissed) co_await writeAll(st.a, asio::buffer(st.fallback));
  if (st.onEnd) st.onEnd(st.first.value_or(error_code{}));
}

// The end's steps are a coroutine of their own so that this frame, which every waiting tunnel
// holds twice, keeps no room for them.
awaitable<void> direction(Stream& from, Stream& to, std::shared_ptr<RelayState> st) {
  error_code ec;
  if (&from == &st->b && st->answerTimer) ec = co_await relayAnswerHead(*st);
  if (!ec) ec = co_await copyDirection(from, to, *st);
  co_await endDirection(from, to, *st, ec);
  // Owned streams close as the state goes.
}

// Ends the relay when `b` has not begun its answer in time. Closing `b` ends whatever waits on
// it, in any of its layers.
awaitable<void> watchAnswer(std::shared_ptr<RelayState> st) {
  co_await st->answerTimer->async_wait(use_nothrow);
  if (st->answered || st->stopped) co_return;
  st->answerMissed = true;
  st->first = asio::error::timed_out;
  st->b.close();
  stopBoth(*st);
}

}  // namespace

awaitable<error_code> Transport(Stream& a, Stream& b) {
  auto st = std::make_shared<RelayState>(a, b);
  TaskGroup directions(co_await asio::this_coro::executor);
  directions.spawn(direction(a, b, st));
  directions.spawn(direction(b, a, st));
  co_await directions.join();
  co_return st->first.value_or(error_code{});
}

void startRelay(StreamPtr a, StreamPtr b, std::function<void(error_code)> onEnd,
                std::optional<AnswerDeadline> deadline) {
  auto exec = a->get_executor();
  auto st = std::make_shared<RelayState>(*a, *b);
  st->ownedA = std::move(a);
  st->ownedB = std::move(b);
  st->onEnd = std::move(onEnd);
  if (deadline) {
    st->answerTimer.emplace(exec, deadline->limit);
    st->fallback = deadline->fallback;
    spawnTask(exec, watchAnswer(st));
  }
  // The last direction to end finishes the relay; the streams close as its state goes.
  spawnTask(exec, direction(st->a, st->b, st));
  spawnTask(exec, direction(st->b, st->a, st));
}

}  // namespace skeinlet
