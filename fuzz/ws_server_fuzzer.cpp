// What a client sends to a ws listener: the HTTP request heads in front of the upgrade, then the
// frames that the websocket layer hands to the protocol as reads. It runs through the listener's
// own server side over a scripted stream. Nothing may crash, leak or stay behind.
//
// The first input byte picks how many bytes each read of the stream hands out and how large
// each read of the websocket is; the rest is the client's bytes, after which its stream ends.
// With the second byte odd, a valid upgrade request goes in front, so that the frames are
// reached without the fuzzer having to find a request first.
#include "scripted_stream.hpp"
#include "transport/ws.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace skeinlet;

namespace {

const std::string upgrade =
    "GET /ws HTTP/1.1\r\nHost: h:1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

awaitable<std::size_t> readToEnd(Stream& conn, std::size_t size) {
  std::vector<char> buf(size);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), use_nothrow);
    if (n > size) std::abort();  // a read never hands out more than its buffer holds
    total += n;
    if (ec) co_return total;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static asio::io_context ctx;
  static const Args node = *parseNode("ws://127.0.0.1:1", nullptr).node;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::size_t readSize = 1 + data[0] / 4;
  std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  if (data[1] & 1) input = upgrade + input;

  StreamPtr conn = std::make_unique<testing::ScriptedStream>(ctx.get_executor(), input, chunk);
  auto accepted = testing::runFor(ctx, acceptWs(false, std::move(conn), node));
  if (!accepted) std::abort();  // the server side ends with the client's stream
  if (!*accepted) {
    (void)accepted->error().message();
    return 0;
  }
  if (input.find("/ws") == std::string::npos) std::abort();  // only /ws is upgraded
  StreamPtr ws = std::move(**accepted);
  if (!testing::runFor(ctx, readToEnd(*ws, readSize))) std::abort();
  ws.reset();
  // Whatever the websocket layer left behind (an answer being written) runs out.
  ctx.restart();
  ctx.poll();
  return 0;
}
