// A connection that runs the SOCKS5 method negotiation once, on first use.
//
// `Conn` is itself a Stream, so the forwarder passes it wherever a connection is expected. Its
// first Handleshake, read or write runs the negotiation (client or server side) under the
// connection's own lock; reads and writes that arrive meanwhile wait for it and then see its
// outcome. The outcome is final: success, or the same error for every later call without any
// input or output. close(), cancel(), shutdownSend() and the address queries act at once on the
// current underlying connection, so closing a `Conn` ends a negotiation stuck in I/O.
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

class Conn final : public Stream {
 public:
  Conn(StreamPtr conn, std::shared_ptr<Selector> selector, bool isClient);

  // Runs the negotiation if it has not run; its error (none on success), every time.
  awaitable<error_code> Handleshake();

  std::uint8_t method() const { return method_; }
  bool isClient() const { return isClient_; }
  bool handshaked() const { return state_ == State::negotiated; }

  executor_type get_executor() override { return c_->get_executor(); }
  void close() override { c_->close(); }
  void abort() override { c_->abort(); }
  void cancel() override { c_->cancel(); }
  awaitable<error_code> shutdownSend() override { return c_->shutdownSend(); }
  tcp::endpoint localEndpoint() const override { return c_->localEndpoint(); }
  tcp::endpoint remoteEndpoint() const override { return c_->remoteEndpoint(); }
  // Only once negotiated, and only while no layer was put over the TCP connection: before
  // that, bytes read or written on the socket would bypass the negotiation.
  tcp::socket* tcpSocket() override {
    return state_ == State::negotiated ? c_->tcpSocket() : nullptr;
  }
  // The same holds for bytes that a layer below carries as they are.
  tcp::socket* plainReadSocket() override {
    return state_ == State::negotiated ? c_->plainReadSocket() : nullptr;
  }
  awaitable<std::tuple<error_code, std::size_t>> nextPlainBytes() override {
    return c_->nextPlainBytes();
  }
  void tookPlainBytes(std::size_t n) override { c_->tookPlainBytes(n); }
  tcp::socket* plainWriteSocket() override {
    return state_ == State::negotiated ? c_->plainWriteSocket() : nullptr;
  }
  awaitable<error_code> beginPlainWrite(std::size_t n) override { return c_->beginPlainWrite(n); }
  void endPlainWrite() override { c_->endPlainWrite(); }
  bool prefersLargeSpans() const override { return c_->prefersLargeSpans(); }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  template <typename Op>
  void afterHandshake(Op op, IoHandler handler);
  awaitable<error_code> negotiateClient();
  awaitable<error_code> negotiateServer();

  enum class State { fresh, negotiating, negotiated, failed };

  StreamPtr c_;
  std::shared_ptr<Selector> selector_;
  bool isClient_;
  std::uint8_t method_ = MethodNone;
  State state_ = State::fresh;
  error_code handshakeErr_;
  // Tasks that arrive during the negotiation wait on this timer; the end of the negotiation
  // cancels it, which wakes them all.
  asio::steady_timer negotiated_;
};

// A Conn over `conn` that will run the client side; nothing is sent yet.
std::unique_ptr<Conn> MakeClientConn(StreamPtr conn, std::shared_ptr<Selector> selector);
// A Conn over `conn` that will run the server side; nothing is read yet.
std::unique_ptr<Conn> MakeServerConn(StreamPtr conn, std::shared_ptr<Selector> selector);

}  // namespace skeinlet::pellrow
