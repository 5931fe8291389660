// The TLS layer: a Stream over any lower stream, and its client and server sides as the
// forwarder lays them.
#pragma once

#include "config/certificate.hpp"
#include "core/stream.hpp"
#include "transport/tls_sessions.hpp"

#include <boost/asio/ssl.hpp>

#include <string>

namespace skeinlet {

namespace ssl = boost::asio::ssl;

// The stream a TLS layer reads and writes through. It holds back the last flight of a handshake
// (a client's Finished, a server's session tickets) and sends it with the next write, so that it
// travels in the same segment instead of one of its own. Held bytes go out before anything is
// read from below, so a peer that waits for them is never kept waiting by our own read.
class HeldFlightStream final : public Stream {
 public:
  explicit HeldFlightStream(Stream& lower) : lower_(lower) {}

  executor_type get_executor() override { return lower_.get_executor(); }
  void close() override { lower_.close(); }
  void cancel() override { lower_.cancel(); }
  tcp::endpoint localEndpoint() const override { return lower_.localEndpoint(); }
  tcp::endpoint remoteEndpoint() const override { return lower_.remoteEndpoint(); }

  // While set, the writes made once the handshake of `ssl` is done are held.
  void holdLastFlightOf(SSL* ssl) { holdFor_ = ssl; }
  // For a stream about to close: hands what is held to a TCP socket below, if it takes it now.
  void sendHeldNow();

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  bool holdsThisWrite() const { return holdFor_ && SSL_is_init_finished(holdFor_); }

  Stream& lower_;
  SSL* holdFor_ = nullptr;
  std::string held_;
  // Held bytes on their way out, alone or ahead of the write they joined.
  std::string sending_;
  // While held bytes go out ahead of a read, a write waits for them.
  bool flushing_ = false;
  asio::const_buffer waitingBuffer_;
  // Filled by swap and emptied by moving it out, never assigned: Boost 1.81's move assignment
  // of a type-erased handler wraps the source in itself instead of taking it, which recurses
  // until the stack runs out.
  IoHandler waitingWrite_;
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
  void abort() override { lower_->abort(); }
  void cancel() override { lower_->cancel(); }
  awaitable<error_code> shutdownSend() override;
  tcp::endpoint localEndpoint() const override { return lower_->localEndpoint(); }
  tcp::endpoint remoteEndpoint() const override { return lower_->remoteEndpoint(); }

  // Runs the handshake now, or waits for the one under way; later reads and writes do not run it
  // again.
  awaitable<error_code> handshake();
  // Sets the name sent in the client hello.
  void setServerName(const std::string& host);
  // Client side, before the handshake: offers a session that the hop at `hopAddress` handed
  // out before, and keeps the ones it hands out now for the next connection to it.
  void resumeWith(TlsSessionCache& sessions, std::string hopAddress);

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  awaitable<error_code> runHandshake();

  StreamPtr lower_;
  // Before tls_: the connection's SSL refers to the address while it lives.
  std::string hopAddress_;
  TlsSessionCache* sessions_ = nullptr;
  TlsSessionCache::Offered offered_ = 0;
  HeldFlightStream below_;
  ssl::stream<Stream&> tls_;
  ssl::stream_base::handshake_type role_;
  LazyHandshake handshake_;
};

// A context for the client side of TLS hops; the server's certificate is not verified.
ssl::context& tlsClientContext();
// The sessions of the hops that tlsClientContext() reaches.
TlsSessionCache& tlsClientSessions();

// Lays the server side of TLS over `conn` with the certificate; its handshake runs at the first
// read or write. Without a certificate every handshake fails, which the client sees at once.
StreamPtr layTlsServer(StreamPtr conn, const TlsCertificate* cert);

// Lays the client side of TLS over `conn` (any server certificate accepted; the server name
// sent only when one is given) and runs the handshake now. `conn` is the TLS layer afterwards,
// on failure too, so that closing it closes the whole stack. With the address of the hop that
// `conn` reaches (its host:port as the chain names it), the connection resumes a session that
// hop handed out before, when it still takes it; without one, every handshake is a full one.
awaitable<error_code> layTlsClient(StreamPtr& conn, const std::string& hopAddress = {},
                                   const std::string& serverName = {});

}  // namespace skeinlet
