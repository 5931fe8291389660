#include "core/stream.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace skeinlet {

awaitable<error_code> Stream::shutdownSend() {
  co_return asio::error::operation_not_supported;
}

awaitable<error_code> Stream::writeAllInPlace(asio::mutable_buffer buffer) {
  co_return co_await writeAll(*this, buffer);
}

void TcpStream::close() {
  error_code ignored;
  socket_.close(ignored);
}

void TcpStream::cancel() {
  error_code ignored;
  socket_.cancel(ignored);
}

std::tuple<error_code, std::size_t> receiveNow(tcp::socket& socket, asio::mutable_buffer into) {
  for (;;) {
    ssize_t got = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (got > 0) return {error_code{}, static_cast<std::size_t>(got)};
    if (got == 0) return {asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    return {error_code(errno, boost::system::system_category()), 0};
  }
}

std::tuple<error_code, std::size_t> sendNow(tcp::socket& socket, asio::const_buffer from) {
  for (;;) {
    ssize_t sent =
        ::send(socket.native_handle(), from.data(), from.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return {error_code{}, static_cast<std::size_t>(sent)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    return {error_code(errno, boost::system::system_category()), 0};
  }
}

namespace {

// Sends what the socket takes at once, then waits for room for the rest. A write that fits, as
// nearly every short one does, is done here, without a trip through the scheduler that an
// operation completing at once would take.
awaitable<error_code> writeAllTcp(tcp::socket& socket, asio::const_buffer buffer) {
  if (buffer.size() == 0) co_return error_code{};
  auto [sec, sent] = sendNow(socket, buffer);
  if (sec && sec != asio::error::would_block) co_return sec;
  buffer += sent;
  if (buffer.size() == 0) co_return error_code{};
  auto [ec, n] = co_await asio::async_write(socket, buffer, use_nothrow);
  co_return ec;
}

}  // namespace

awaitable<error_code> TcpStream::shutdownSend() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  co_return ec;
}

// Straight on the socket: the relay writes through here for every chunk it moves.
awaitable<error_code> TcpStream::writeAllInPlace(asio::mutable_buffer buffer) {
  co_return co_await writeAllTcp(socket_, buffer);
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

awaitable<error_code> writeAll(Stream& stream, asio::const_buffer buffer) {
  if (tcp::socket* socket = stream.tcpSocket()) co_return co_await writeAllTcp(*socket, buffer);
  auto [ec, n] = co_await asio::async_write(stream, buffer, use_nothrow);
  co_return ec;
}

}  // namespace skeinlet
