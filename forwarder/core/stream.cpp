#include "core/stream.hpp"

namespace skeinlet {

awaitable<error_code> Stream::shutdownSend() {
  co_return asio::error::operation_not_supported;
}

void TcpStream::close() {
  error_code ignored;
  socket_.close(ignored);
}

void TcpStream::cancel() {
  error_code ignored;
  socket_.cancel(ignored);
}

awaitable<error_code> TcpStream::shutdownSend() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  co_return ec;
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

TlsStream::TlsStream(StreamPtr lower, ssl::context& ctx, ssl::stream_base::handshake_type role)
    : lower_(std::move(lower)), tls_(*lower_, ctx), role_(role) {}

void TlsStream::close() { lower_->close(); }

void TlsStream::setServerName(const std::string& host) {
  SSL_set_tlsext_host_name(tls_.native_handle(), host.c_str());
}

awaitable<error_code> TlsStream::handshake() {
  if (state_ == State::ready) co_return error_code{};
  if (state_ == State::failed) co_return handshakeError_;
  if (state_ == State::handshaking) co_return asio::error::in_progress;
  state_ = State::handshaking;
  auto [ec] = co_await tls_.async_handshake(role_, use_nothrow);
  state_ = ec ? State::failed : State::ready;
  handshakeError_ = ec;
  co_return ec;
}

awaitable<error_code> TlsStream::shutdownSend() {
  if (state_ != State::ready) co_return asio::error::not_connected;
  SSL* ssl = tls_.native_handle();
  const int shutdownState = SSL_get_shutdown(ssl);
  if (shutdownState & SSL_SENT_SHUTDOWN) co_return error_code{};
  // Asio's shutdown sends close_notify and then reads until the peer's close_notify, dropping
  // whatever the peer still sends. Marked as received already, SSL_shutdown stops after sending
  // ours, so the operation only writes it out. The mark is taken back before any other handler
  // can run (an immediate handler starts the operation at once), so a read in progress still
  // sees the peer's data and its real close_notify.
  auto [ec] = co_await asio::async_initiate<decltype(use_nothrow), void(error_code)>(
      [this, ssl, shutdownState](auto handler) {
        SSL_set_shutdown(ssl, shutdownState | SSL_RECEIVED_SHUTDOWN);
        tls_.async_shutdown(std::move(handler));
        SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | shutdownState);
      },
      use_nothrow);
  co_return ec;
}

template <typename Op>
void TlsStream::afterHandshake(Op op, IoHandler handler) {
  if (state_ == State::ready) {
    op(std::move(handler));
    return;
  }
  // The first read or write runs the handshake. It is rare enough that a coroutine frame
  // for it costs nothing worth saving.
  asio::co_spawn(
      get_executor(),
      [this]() -> awaitable<error_code> { co_return co_await handshake(); },
      [this, op = std::move(op), handler = std::move(handler)](std::exception_ptr e,
                                                               error_code ec) mutable {
        if (e) ec = asio::error::fault;
        if (ec) {
          asio::post(get_executor(), asio::append(std::move(handler), ec, std::size_t{0}));
          return;
        }
        op(std::move(handler));
      });
}

void TlsStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  afterHandshake([this, buffer](IoHandler h) { tls_.async_read_some(buffer, std::move(h)); },
                 std::move(handler));
}

void TlsStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  afterHandshake([this, buffer](IoHandler h) { tls_.async_write_some(buffer, std::move(h)); },
                 std::move(handler));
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

namespace {
template <typename Endpoint>
std::string textOf(const Endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
  return address.to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

std::string endpointText(const tcp::endpoint& ep) { return textOf(ep); }
std::string endpointText(const udp::endpoint& ep) { return textOf(ep); }

awaitable<error_code> writeAll(Stream& stream, asio::const_buffer buffer) {
  auto [ec, n] = co_await asio::async_write(stream, buffer, use_nothrow);
  co_return ec;
}

}  // namespace skeinlet
