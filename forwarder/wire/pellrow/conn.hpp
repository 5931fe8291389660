// A connection that runs the SOCKS5 method negotiation once, on first use.
//
// `Conn` is itself a Stream, so the forwarder passes it wherever a connection is expected. Its
// first Handleshake, read or write runs the negotiation (client or server side) under the
// connection's own lock; reads and writes that arrive meanwhile wait for it and then see its
// outcome. The outcome is final: success, or the same error for every later call without any
// input or output. close(), cancel(), shutdownSend() and the address queries act at once on the
// current underlying connection, so closing a `Conn` ends a negotiation stuck in I/O. Once
// negotiated, the connection below shows through (HandshakeLayer).
//
// A `Conn` and the tasks that use it stay on one executor, as every connection does.
#pragma once

#include "wire/pellrow/socks5.hpp"

#include <memory>
#include <span>
#include <vector>

namespace skeinlet::pellrow {

// The negotiation policy the forwarder supplies.
class Selector {
 public:
  virtual ~Selector() = default;

  // Client side: the methods to offer, in order of preference.
  virtual std::vector<std::uint8_t> Methods() = 0;

  // Both sides, once the method is fixed: runs what the method needs on `conn` (a TLS
  // handshake, the user/password sub-negotiation). It may replace `conn` with a layer over it
  // (TLS); whatever it leaves there is the connection from then on, also when it fails, so that
  // closing the Conn always closes the whole stack. An error ends the negotiation.
  virtual awaitable<error_code> OnSelected(std::uint8_t method, StreamPtr& conn) = 0;

  // Server side: picks one method from the client's offer, or MethodRejected.
  virtual std::uint8_t Select(std::span<const std::uint8_t> methods) = 0;
};

class Conn final : public HandshakeLayer {
 public:
  Conn(StreamPtr conn, std::shared_ptr<Selector> selector, bool isClient);

  // Runs the negotiation if it has not run; its error (none on success), every time.
  awaitable<error_code> Handleshake();

  std::uint8_t method() const { return method_; }
  bool isClient() const { return isClient_; }
  bool handshaked() const { return negotiation_.succeeded(); }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;
  // Only once negotiated: before that, bytes that went past this layer would bypass the
  // negotiation.
  bool readsThrough() const override { return negotiation_.succeeded(); }

 private:
  awaitable<error_code> negotiate();
  awaitable<error_code> negotiateClient();
  awaitable<error_code> negotiateServer();

  std::shared_ptr<Selector> selector_;
  bool isClient_;
  std::uint8_t method_ = MethodNone;
  LazyHandshake negotiation_;
};

// A Conn over `conn` that will run the client side; nothing is sent yet.
std::unique_ptr<Conn> MakeClientConn(StreamPtr conn, std::shared_ptr<Selector> selector);
// A Conn over `conn` that will run the server side; nothing is read yet.
std::unique_ptr<Conn> MakeServerConn(StreamPtr conn, std::shared_ptr<Selector> selector);

}  // namespace skeinlet::pellrow
