#include "wire/pellrow/conn.hpp"

#include <array>

namespace skeinlet::pellrow {

Conn::Conn(StreamPtr conn, std::shared_ptr<Selector> selector, bool isClient)
    : c_(std::move(conn)),
      selector_(std::move(selector)),
      isClient_(isClient),
      negotiated_(c_->get_executor(), asio::steady_timer::time_point::max()) {}

std::unique_ptr<Conn> MakeClientConn(StreamPtr conn, std::shared_ptr<Selector> selector) {
  return std::make_unique<Conn>(std::move(conn), std::move(selector), true);
}

std::unique_ptr<Conn> MakeServerConn(StreamPtr conn, std::shared_ptr<Selector> selector) {
  return std::make_unique<Conn>(std::move(conn), std::move(selector), false);
}

awaitable<error_code> Conn::Handleshake() {
  for (;;) {
    switch (state_) {
      case State::negotiated:
        co_return error_code{};
      case State::failed:
        co_return handshakeErr_;
      case State::negotiating: {
        co_await negotiated_.async_wait(use_nothrow);
        // The wait also ends when this waiter itself is cancelled (a time limit around it);
        // that must not be mistaken for the end of the negotiation.
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none) co_return asio::error::operation_aborted;
        continue;
      }
      case State::fresh:
        break;
    }
    state_ = State::negotiating;
    error_code ec = isClient_ ? co_await negotiateClient() : co_await negotiateServer();
    handshakeErr_ = ec;
    state_ = ec ? State::failed : State::negotiated;
    negotiated_.cancel();
    co_return ec;
  }
}

// +-----+----------+----------+        +-----+--------+
// | VER | NMETHODS | METHODS  |  --->  | VER | METHOD |
// +-----+----------+----------+  <---  +-----+--------+
awaitable<error_code> Conn::negotiateClient() {
  std::vector<std::uint8_t> methods;
  if (selector_) methods = selector_->Methods();
  if (methods.empty()) methods.push_back(MethodNone);
  if (methods.size() > 255) co_return ErrFieldTooLong;

  std::array<unsigned char, 2 + 255> offer;
  offer[0] = SocksVersion;
  offer[1] = static_cast<unsigned char>(methods.size());
  std::copy(methods.begin(), methods.end(), offer.begin() + 2);
  auto [writeError, written] =
      co_await asio::async_write(*c_, asio::buffer(offer.data(), 2 + methods.size()), use_nothrow);
  if (writeError) co_return writeError;

  std::array<unsigned char, 2> choice;
  if (auto ec = co_await readExactly(*c_, asio::buffer(choice))) co_return ec;
  if (choice[0] != SocksVersion) co_return ErrBadVersion;
  // Whether the choice was offered, or is MethodRejected, is the selector's to judge.
  if (selector_) {
    if (auto ec = co_await selector_->OnSelected(choice[1], c_)) co_return ec;
  }
  method_ = choice[1];
  co_return error_code{};
}

awaitable<error_code> Conn::negotiateServer() {
  auto offered = co_await ReadMethods(*c_);
  if (!offered) co_return offered.error();
  std::uint8_t method = selector_ ? selector_->Select(*offered) : MethodNone;

  // The choice goes out even when it is MethodRejected, so the client learns of the refusal.
  const std::array<unsigned char, 2> choice{SocksVersion, method};
  auto [writeError, written] = co_await asio::async_write(*c_, asio::buffer(choice), use_nothrow);
  if (writeError) co_return writeError;
  if (selector_) {
    if (auto ec = co_await selector_->OnSelected(method, c_)) co_return ec;
  }
  method_ = method;
  co_return error_code{};
}

template <typename Op>
void Conn::afterHandshake(Op op, IoHandler handler) {
  if (state_ == State::negotiated) {
    op(std::move(handler));
    return;
  }
  auto exec = c_->get_executor();
  if (state_ == State::failed) {
    asio::post(exec, asio::append(std::move(handler), handshakeErr_, std::size_t{0}));
    return;
  }
  // The caller's cancellation (a time limit on this read) reaches the wait for the negotiation.
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::co_spawn(
      exec, Handleshake(),
      asio::bind_cancellation_slot(slot, [exec, op = std::move(op), handler = std::move(handler)](
                                             std::exception_ptr e, error_code ec) mutable {
        if (e) ec = asio::error::fault;
        if (ec) {
          asio::post(exec, asio::append(std::move(handler), ec, std::size_t{0}));
          return;
        }
        op(std::move(handler));
      }));
}

void Conn::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  afterHandshake([this, buffer](IoHandler h) { c_->async_read_some(buffer, std::move(h)); },
                 std::move(handler));
}

void Conn::writeSome(asio::const_buffer buffer, IoHandler handler) {
  afterHandshake([this, buffer](IoHandler h) { c_->async_write_some(buffer, std::move(h)); },
                 std::move(handler));
}

}  // namespace skeinlet::pellrow
