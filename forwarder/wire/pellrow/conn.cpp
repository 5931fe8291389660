/*
 * Carries out the SOCKS5 method negotiation for both ends of a connection. An explicit handshake
 * and every read or write hand the same negotiate() to negotiation_, and isClient_ picks the side
 * that runs. Both sides exchange their messages over lower_ and then lend lower_ to the selector,
 * which may swap in another layer.
 */
#include "wire/pellrow/conn.hpp"

#include <array>

namespace skeinlet::pellrow {

// conn has been moved into the base by the time negotiation_ is built, so the executor has to come
// from lower_. The connection must not be null.
Conn::Conn(StreamPtr conn, std::shared_ptr<Selector> selector, bool isClient)
    : HandshakeLayer(std::move(conn)),
      selector_(std::move(selector)),
      isClient_(isClient),
      negotiation_(lower_->get_executor()) {}

std::unique_ptr<Conn> MakeClientConn(StreamPtr conn, std::shared_ptr<Selector> selector) {
  return std::make_unique<Conn>(std::move(conn), std::move(selector), true);
}

std::unique_ptr<Conn> MakeServerConn(StreamPtr conn, std::shared_ptr<Selector> selector) {
  return std::make_unique<Conn>(std::move(conn), std::move(selector), false);
}

awaitable<error_code> Conn::Handleshake() {
  return negotiation_.run([this] { return negotiate(); });
}

awaitable<error_code> Conn::negotiate() {
  return isClient_ ? negotiateClient() : negotiateServer();
}

// +-----+----------+----------+        +-----+--------+
// | VER | NMETHODS | METHODS  |  --->  | VER | METHOD |
// +-----+----------+----------+  <---  +-----+--------+
awaitable<error_code> Conn::negotiateClient() {
  std::vector<std::uint8_t> methods;
  if (selector_) methods = selector_->Methods();
  if (methods.empty()) methods.push_back(MethodNone);
  // The count travels in one byte, so 256 methods would be announced as 0.
  if (methods.size() > 255) co_return ErrFieldTooLong;

  // The array lives in the coroutine frame and so stays valid while the write is pending. Methods
  // 0x00 and 0x02 go out as 05 02 00 02.
  std::array<unsigned char, 2 + 255> offer;
  offer[0] = SocksVersion;
  offer[1] = static_cast<unsigned char>(methods.size());
  std::copy(methods.begin(), methods.end(), offer.begin() + 2);
  auto [writeError, written] = co_await asio::async_write(
      *lower_, asio::buffer(offer.data(), 2 + methods.size()), use_nothrow);
  if (writeError) co_return writeError;

  std::array<unsigned char, 2> choice;
  // Exactly two bytes are taken, so whatever the chosen method sends next is still in lower_ for
  // OnSelected.
  if (auto ec = co_await readExactly(*lower_, asio::buffer(choice))) co_return ec;
  if (choice[0] != SocksVersion) co_return ErrBadVersion;
  // Whether the choice was offered, or is MethodRejected, is the selector's to judge.
  if (selector_) {
    if (auto ec = co_await selector_->OnSelected(choice[1], lower_)) co_return ec;
  }
  method_ = choice[1];
  co_return error_code{};
}

awaitable<error_code> Conn::negotiateServer() {
  auto offered = co_await ReadMethods(*lower_);
  if (!offered) co_return offered.error();
  std::uint8_t method = selector_ ? selector_->Select(*offered) : MethodNone;

  // The choice goes out even when it is MethodRejected, so the client learns of the refusal.
  const std::array<unsigned char, 2> choice{SocksVersion, method};
  auto [writeError, written] =
      co_await asio::async_write(*lower_, asio::buffer(choice), use_nothrow);
  if (writeError) co_return writeError;
  if (selector_) {
    if (auto ec = co_await selector_->OnSelected(method, lower_)) co_return ec;
  }
  // Set only after OnSelected succeeds; a failed negotiation leaves the initial MethodNone.
  method_ = method;
  co_return error_code{};
}

void Conn::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  // The second lambda looks up lower_ when it runs, not here, so it reads from a layer that the
  // negotiation put in place.
  negotiation_.then([this] { return negotiate(); },
                    [this, buffer](IoHandler h) { lower_->async_read_some(buffer, std::move(h)); },
                    std::move(handler));
}

void Conn::writeSome(asio::const_buffer buffer, IoHandler handler) {
  negotiation_.then([this] { return negotiate(); },
                    [this, buffer](IoHandler h) { lower_->async_write_some(buffer, std::move(h)); },
                    std::move(handler));
}

}  // namespace skeinlet::pellrow
