// What a client sends first to a node without protocol, through the SOCKS5 branch of its
// detection: the method offer, the user/password step and the request, then the command's own
// handling, all in process over a scripted stream. Nothing may crash, leak or stay behind.
//
// The first input byte picks how many bytes each read hands out and whether the node has a
// user; the rest is the client's bytes, after which the client ends its stream. The chain is one
// hop on a loopback port that refuses connections, so commands that go onward fail at once and
// nothing leaves the machine.
#include "listen/dispatch.hpp"
#include "scripted_stream.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <cstdint>
#include <cstdlib>

using namespace skeinlet;

// Names in requests must not become DNS queries: only numeric hosts resolve here.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  addrinfo numeric = hints ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &numeric, res);
}

namespace {

// A loopback port that refuses connections for as long as the process runs: bound, never
// listening.
std::string refusingHop() {
  static asio::io_context ctx;
  static tcp::acceptor bound = [] {
    tcp::acceptor a(ctx);
    a.open(tcp::v4());
    a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a;
  }();
  return "socks5://127.0.0.1:" + std::to_string(bound.local_endpoint().port());
}

Args node(bool withUser) {
  auto parsed = parseNode(withUser ? "u:p@127.0.0.1:1" : "127.0.0.1:1", nullptr);
  if (!parsed.node) std::abort();
  return *parsed.node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const Dialer chain({*parseNode(refusingHop(), nullptr).node});
  const std::size_t chunk = 1 + data[0] % 64;
  const bool withUser = data[0] & 0x80;

  asio::io_context ctx;
  auto stream = std::make_unique<testing::ScriptedStream>(
      ctx.get_executor(), std::string(data + 1, data + size), chunk);
  bool finished = false;
  asio::co_spawn(ctx, handleConn(std::move(stream), node(withUser), chain),
                 [&](std::exception_ptr e) {
                   if (e) std::abort();
                   finished = true;
                 });
  ctx.run_for(std::chrono::seconds(5));
  // The client's stream ends with its input, so every path must have come to its end.
  if (!finished) std::abort();
  return 0;
}
