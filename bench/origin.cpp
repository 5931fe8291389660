#include "origin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <memory>
#include <string_view>

namespace loadgen {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Read-only for every session of every thread.
constexpr std::size_t sourceChunk = 1 << 16;
const std::array<char, sourceChunk> sourceBytes{};

asio::awaitable<void> sendForever(tcp::socket& socket) {
  for (;;) {
    auto [ec, n] = co_await socket.async_write_some(asio::buffer(sourceBytes), use_nothrow);
    if (ec) co_return;
  }
}

asio::awaitable<void> echoOnceAndClose(tcp::socket& socket) {
  std::array<char, echoMessageSize> message{};
  message[0] = originMode::echo;
  auto [rec, rn] = co_await asio::async_read(
      socket, asio::buffer(message.data() + 1, message.size() - 1), use_nothrow);
  if (rec) co_return;
  co_await asio::async_write(socket, asio::buffer(message), use_nothrow);
  // The session's end closes the socket: the origin is the side that closes first.
}

asio::awaitable<void> holdUntilClientCloses(tcp::socket& socket) {
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(&idleAck, 1), use_nothrow);
  if (wec) co_return;
  std::array<char, 64> drain{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(drain), use_nothrow);
    if (ec) co_return;
  }
}

// A short answer, the size of a small API reply.
constexpr std::string_view httpAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nhello, world\n";

// Answers each request head as it comes whole; a request is only its head (GET). The method's
// first byte has already been read.
asio::awaitable<void> answerHttpRequests(tcp::socket& socket) {
  std::array<char, 8192> heads{};
  heads[0] = originMode::http;
  std::size_t held = 1;
  for (;;) {
    std::string_view seen(heads.data(), held);
    auto end = seen.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(httpAnswer), use_nothrow);
      if (wec) co_return;
      std::size_t used = end + 4;
      std::memmove(heads.data(), heads.data() + used, held - used);
      held -= used;
      continue;
    }
    if (held == heads.size()) co_return;  // a head this long is not one of ours
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(heads.data() + held, heads.size() - held), use_nothrow);
    if (ec) co_return;
    held += n;
  }
}

asio::awaitable<void> originSession(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  char mode = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&mode, 1), use_nothrow);
  if (ec) co_return;
  switch (mode) {
    case originMode::source:
      co_await sendForever(socket);
      break;
    case originMode::echo:
      co_await echoOnceAndClose(socket);
      break;
    case originMode::idle:
      co_await holdUntilClientCloses(socket);
      break;
    case originMode::http:
      co_await answerHttpRequests(socket);
      break;
    default:
      break;
  }
}

}  // namespace

asio::awaitable<void> serveOrigin(tcp::acceptor& acceptor, Contexts& contexts) {
  for (;;) {
    auto& target = contexts.next();
    auto [ec, socket] = co_await acceptor.async_accept(target, use_nothrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: let some connections end instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    asio::co_spawn(target, originSession(std::move(socket)), asio::detached);
  }
}

}  // namespace loadgen
