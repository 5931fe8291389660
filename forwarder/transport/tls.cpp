#include "transport/tls.hpp"

#include <sys/socket.h>

#include <utility>

namespace skeinlet {

void HeldFlightStream::sendHeldNow() {
  tcp::socket* socket = lower_.tcpSocket();
  if (held_.empty() || !socket) return;
  [[maybe_unused]] ssize_t sent =
      ::send(socket->native_handle(), held_.data(), held_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  held_.clear();
}

void HeldFlightStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  // The TLS layer reads nothing from below only to complete an operation that needed no input:
  // what is held may wait on.
  if (held_.empty() || buffer.size() == 0) {
    lower_.async_read_some(buffer, std::move(handler));
    return;
  }
  flushing_ = true;
  sending_ = std::exchange(held_, {});
  asio::async_write(
      lower_, asio::buffer(sending_),
      continueWith(std::move(handler),
                   [this, buffer](IoHandler handler, error_code ec, std::size_t) mutable {
                     sending_.clear();
                     flushing_ = false;
                     if (ec) {
                       if (waitingWrite_) IoHandler(std::move(waitingWrite_))(ec, std::size_t{0});
                       std::move(handler)(ec, std::size_t{0});
                       return;
                     }
                     if (waitingWrite_) {
                       lower_.async_write_some(waitingBuffer_, IoHandler(std::move(waitingWrite_)));
                     }
                     lower_.async_read_some(buffer, std::move(handler));
                   }));
}

void HeldFlightStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  if (flushing_) {
    // The TLS layer has one write below it at a time: this is the only one waiting.
    waitingBuffer_ = buffer;
    waitingWrite_.swap(handler);
    return;
  }
  const auto* bytes = static_cast<const char*>(buffer.data());
  if (holdsThisWrite()) {
    held_.append(bytes, buffer.size());
    asio::post(get_executor(), asio::append(std::move(handler), error_code{}, buffer.size()));
    return;
  }
  if (held_.empty()) {
    lower_.async_write_some(buffer, std::move(handler));
    return;
  }
  sending_ = std::exchange(held_, {});
  sending_.append(bytes, buffer.size());
  asio::async_write(
      lower_, asio::buffer(sending_),
      continueWith(std::move(handler), [this, size = buffer.size()](
                                           IoHandler handler, error_code ec, std::size_t) mutable {
        sending_.clear();
        std::move(handler)(ec, ec ? std::size_t{0} : size);
      }));
}

TlsStream::TlsStream(StreamPtr lower, ssl::context& ctx, ssl::stream_base::handshake_type role)
    : lower_(std::move(lower)),
      below_(*lower_),
      tls_(below_, ctx),
      role_(role),
      handshake_(lower_->get_executor()) {}

void TlsStream::close() {
  below_.sendHeldNow();
  lower_->close();
}

void TlsStream::setServerName(const std::string& host) {
  SSL_set_tlsext_host_name(tls_.native_handle(), host.c_str());
}

void TlsStream::resumeWith(TlsSessionCache& sessions, std::string hopAddress) {
  hopAddress_ = std::move(hopAddress);
  sessions_ = &sessions;
  offered_ = sessions.offer(tls_.native_handle(), &hopAddress_);
}

awaitable<error_code> TlsStream::handshake() {
  return handshake_.run([this] { return runHandshake(); });
}

awaitable<error_code> TlsStream::runHandshake() {
  below_.holdLastFlightOf(tls_.native_handle());
  auto [ec] = co_await tls_.async_handshake(role_, use_nothrow);
  below_.holdLastFlightOf(nullptr);
  if (sessions_) sessions_->settle(tls_.native_handle(), hopAddress_, offered_);
  co_return ec;
}

awaitable<error_code> TlsStream::shutdownSend() {
  if (!handshake_.succeeded()) co_return asio::error::not_connected;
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

void TlsStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  handshake_.then([this] { return runHandshake(); },
                  [this, buffer](IoHandler h) { tls_.async_read_some(buffer, std::move(h)); },
                  std::move(handler));
}

void TlsStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  handshake_.then([this] { return runHandshake(); },
                  [this, buffer](IoHandler h) { tls_.async_write_some(buffer, std::move(h)); },
                  std::move(handler));
}

namespace {
// A server context without a certificate: every handshake on it fails.
ssl::context& emptyServerContext() {
  static ssl::context ctx(ssl::context::tls_server);
  return ctx;
}
}  // namespace

TlsSessionCache& tlsClientSessions() {
  // Never destroyed, like the context that refers to it: connections may outlive main.
  static auto* sessions = new TlsSessionCache;
  return *sessions;
}

ssl::context& tlsClientContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_verify_mode(ssl::verify_none);
    SSL_CTX_set1_groups_list(c->native_handle(), tlsGroups);
    tlsClientSessions().install(c->native_handle());
    return c;
  }();
  return *ctx;
}

StreamPtr layTlsServer(StreamPtr conn, const TlsCertificate* cert) {
  ssl::context& ctx = cert ? *cert->serverContext : emptyServerContext();
  return std::make_unique<TlsStream>(std::move(conn), ctx, ssl::stream_base::server);
}

awaitable<error_code> layTlsClient(StreamPtr& conn, const std::string& hopAddress,
                                   const std::string& serverName) {
  auto tls =
      std::make_unique<TlsStream>(std::move(conn), tlsClientContext(), ssl::stream_base::client);
  if (!hopAddress.empty()) tls->resumeWith(tlsClientSessions(), hopAddress);
  if (!serverName.empty()) tls->setServerName(serverName);
  TlsStream& layer = *tls;
  conn = std::move(tls);
  co_return co_await layer.handshake();
}

}  // namespace skeinlet
