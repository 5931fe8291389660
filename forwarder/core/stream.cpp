#include "core/stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

namespace skeinlet {

Stream::~Stream() {
  for (StreamHandle* h = firstHandle(); h; h = h->next_) h->stream_ = nullptr;
}

StreamHandle::StreamHandle(Stream& stream) : stream_(&stream), next_(stream.firstHandle()) {
  if (next_) next_->prev_ = this;
  stream.setFirstHandle(this);
}

StreamHandle::~StreamHandle() {
  if (!stream_) return;  // the stream went first, and its list with it
  if (next_) next_->prev_ = prev_;
  if (prev_) {
    prev_->next_ = next_;
  } else {
    stream_->setFirstHandle(next_);
  }
}

awaitable<error_code> Stream::shutdownSend() {
  co_return asio::error::operation_not_supported;
}

awaitable<std::tuple<error_code, std::size_t>> Stream::nextPlainBytes() {
  co_return std::tuple(error_code{}, std::size_t{0});
}

awaitable<error_code> Stream::beginPlainWrite(std::size_t) {
  co_return asio::error::operation_not_supported;
}

awaitable<error_code> Stream::writeAllInPlace(asio::mutable_buffer buffer) {
  co_return co_await writeAll(*this, buffer);
}

namespace {

// How long a closed connection still takes in what its peer sends: long enough for a peer to
// read what was sent last and end its side, short enough that a peer that never ends costs
// little.
constexpr auto lingerLimit = std::chrono::seconds(5);

// How much a closed connection still takes in. A peer that waits for our tail sends little
// meanwhile (pings, a pipelined request); one that goes on sending at full speed, a download
// whose reader has gone, gets the reset it would have had without lingering instead of a
// worker's time for the whole limit.
constexpr std::size_t lingerBytes = 256 * 1024;

enum class Drain { pending, ended, flooded };

// Drops what has come on the socket, without waiting, and counts it against `allowance`.
Drain drainWhatHasCome(tcp::socket& socket, std::size_t& allowance) {
  // Read into a buffer rather than discarded with MSG_TRUNC and no buffer: the sanitizers take
  // such a receive for a write of that many bytes at address 0. Draining is rare and short.
  std::array<char, 16384> sink;
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (static_cast<std::size_t>(n) >= allowance) return Drain::flooded;
      allowance -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Drain::ended;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Drain::pending : Drain::ended;
  }
}

void closeWithReset(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Closes the socket unless its peer still owes its end: with a reset when the peer floods.
bool closedAfterDrain(tcp::socket& socket, std::size_t& allowance) {
  switch (drainWhatHasCome(socket, allowance)) {
    case Drain::pending:
      return false;
    case Drain::flooded:
      closeWithReset(socket);
      return true;
    case Drain::ended:
      break;
  }
  error_code ignored;
  socket.close(ignored);
  return true;
}

// A socket that has sent its end and waits, bounded, for its peer's.
struct Lingering {
  explicit Lingering(tcp::socket s, std::size_t left)
      : socket(std::move(s)), limit(socket.get_executor(), lingerLimit), allowance(left) {}
  tcp::socket socket;
  asio::steady_timer limit;
  std::size_t allowance;
};

void drainUntilEnd(std::shared_ptr<Lingering> lingering) {
  lingering->socket.async_wait(tcp::socket::wait_read, [lingering](error_code ec) {
    if (ec) {
      error_code ignored;
      lingering->socket.close(ignored);
    } else if (!closedAfterDrain(lingering->socket, lingering->allowance)) {
      drainUntilEnd(lingering);
      return;
    }
    lingering->limit.cancel();
  });
}

// The lingering close of HTTP servers: a socket closed while its peer still sends, such as
// pings over a websocket whose end is already on its way, makes the kernel answer with a reset,
// and a reset makes the peer's kernel drop what it has received and not yet handed on.
void lingerAndClose(tcp::socket socket) {
  // Most connections end after the peer has ended its side: then nothing more can come, and the
  // close alone sends our end.
  std::size_t allowance = lingerBytes;
  if (closedAfterDrain(socket, allowance)) return;
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Broken meanwhile: nothing to wait for.
  if (ec) {
    socket.close(ec);
    return;
  }
  auto lingering = std::make_shared<Lingering>(std::move(socket), allowance);
  lingering->limit.async_wait([lingering](error_code) {
    error_code ignored;
    lingering->socket.close(ignored);
  });
  drainUntilEnd(lingering);
}

}  // namespace

void TcpStream::close() {
  if (!socket_.is_open()) return;
  if (marked()) {
    // The peer's end has been read, so nothing is left unread and nothing more can come.
    error_code ignored;
    socket_.close(ignored);
    return;
  }
  // What waits on the socket ends now; only the socket lingers.
  error_code ignored;
  socket_.cancel(ignored);
  lingerAndClose(std::move(socket_));
}

void TcpStream::abort() {
  if (socket_.is_open()) closeWithReset(socket_);
}

void TcpStream::cancel() {
  error_code ignored;
  socket_.cancel(ignored);
}

namespace {

// What a non-blocking receive that returned `got` comes to; nothing when a signal cut it short.
std::optional<std::tuple<error_code, std::size_t>> received(ssize_t got) {
  if (got > 0) return std::tuple(error_code{}, static_cast<std::size_t>(got));
  if (got == 0) return std::tuple(error_code(asio::error::eof), std::size_t{0});
  if (errno == EINTR) return std::nullopt;
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    return std::tuple(error_code(asio::error::would_block), std::size_t{0});
  return std::tuple(error_code(errno, boost::system::system_category()), std::size_t{0});
}

}  // namespace

std::tuple<error_code, std::size_t> receiveNow(tcp::socket& socket, asio::mutable_buffer into) {
  for (;;) {
    if (auto got = received(::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT)))
      return *got;
  }
}

std::tuple<error_code, std::size_t> receiveNow(tcp::socket& socket,
                                               std::array<asio::mutable_buffer, 2> into) {
  iovec iov[2];
  for (std::size_t i = 0; i < into.size(); ++i) iov[i] = {into[i].data(), into[i].size()};
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = into.size();
  for (;;) {
    if (auto got = received(::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT))) return *got;
  }
}

awaitable<error_code> sendAll(tcp::socket& socket, std::array<asio::const_buffer, 2> parts,
                              int flags) {
  std::size_t first = 0;
  for (;;) {
    while (first < parts.size() && parts[first].size() == 0) ++first;
    if (first == parts.size()) co_return error_code{};
    iovec iov[2];
    std::size_t count = 0;
    for (std::size_t i = first; i < parts.size(); ++i, ++count)
      iov[count] = {const_cast<void*>(parts[i].data()), parts[i].size()};
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        co_return error_code(errno, boost::system::system_category());
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_nothrow);
      if (ec) co_return ec;
      continue;
    }
    auto left = static_cast<std::size_t>(sent);
    for (std::size_t i = first; i < parts.size() && left > 0; ++i) {
      std::size_t n = std::min(left, parts[i].size());
      parts[i] += n;
      left -= n;
    }
  }
}

awaitable<error_code> TcpStream::shutdownSend() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  co_return ec;
}

// Straight on the socket: the relay writes through here for every chunk it moves.
awaitable<error_code> TcpStream::writeAllInPlace(asio::mutable_buffer buffer) {
  co_return co_await sendAll(socket_, {buffer, asio::const_buffer()});
}

tcp::endpoint TcpStream::localEndpoint() const {
  error_code ec;
  return socket_.local_endpoint(ec);
}

tcp::endpoint TcpStream::remoteEndpoint() const {
  error_code ec;
  return socket_.remote_endpoint(ec);
}

void TcpStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  socket_.async_read_some(buffer, std::move(handler));
}

void TcpStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  socket_.async_write_some(buffer, std::move(handler));
}

void ReplayStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (offset_ < pending_.size()) {
    std::size_t n = asio::buffer_copy(
        buffer, asio::buffer(pending_.data() + offset_, pending_.size() - offset_));
    offset_ += n;
    if (offset_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      offset_ = 0;
    }
    asio::post(get_executor(), asio::append(std::move(handler), error_code{}, n));
    return;
  }
  lower_->async_read_some(buffer, std::move(handler));
}

void ReplayStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  lower_->async_write_some(buffer, std::move(handler));
}

error_code errorOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& failure) {
    return failure.code();
  } catch (...) {
    return asio::error::fault;
  }
}

awaitable<error_code> writeAll(Stream& stream, asio::const_buffer buffer) {
  if (tcp::socket* socket = stream.tcpSocket())
    co_return co_await sendAll(*socket, {buffer, asio::const_buffer()});
  auto [ec, n] = co_await asio::async_write(stream, buffer, use_nothrow);
  co_return ec;
}

}  // namespace skeinlet
