// The reply of an HTTP hop to CONNECT: the first thing every HTTP hop of the chain sends back.
// It runs through the chain client's own reader over a scripted stream. Nothing may crash or
// stay behind, and on success the connection hands out exactly the bytes behind the head.
//
// The first input byte picks how many bytes each read hands out; the rest is the hop's reply,
// after which the hop ends its stream.
#include "outbound/chain.hpp"
#include "scripted_stream.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace skeinlet;

namespace {

awaitable<std::string> readToEnd(Stream& conn) {
  std::string out;
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), use_nothrow);
    out.append(buf, n);
    if (ec) co_return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static asio::io_context ctx;
  static const Args hop = *parseNode("http://user:pass@127.0.0.1:1", nullptr).node;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);

  StreamPtr conn = std::make_unique<testing::ScriptedStream>(ctx.get_executor(), reply, chunk);
  auto reached = testing::runFor(ctx, establish(std::move(conn), "target:443", hop));
  if (!reached) std::abort();  // the reader ends with the hop's stream
  if (!*reached) {
    (void)reached->error().message();
    return 0;
  }
  auto rest = testing::runFor(ctx, readToEnd(***reached));
  auto headEnd = reply.find("\r\n\r\n");
  if (!rest || headEnd == std::string::npos || *rest != reply.substr(headEnd + 4)) std::abort();
  return 0;
}
