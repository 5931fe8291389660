// The first bytes of a shadowsocks client: the target-address header, read by the server from a
// stream that hands it out in pieces, in plain and through the cipher layer, and from memory.
//
// The first input byte picks how many bytes each read hands out and the cipher (none, or one of
// the methods); the rest is the client's plain text. Through a cipher, the stream carries what
// a client with that method would send: its IV, then the encrypted text. Every way must agree
// on the outcome and the address; the stream reader hands on what came behind the header in
// its first read and leaves the rest in the stream.
#include "scripted_stream.hpp"
#include "transport/shadow_stream.hpp"
#include "wire/shadow_header.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace skeinlet;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// None first: the plain stream gets every other input.
constexpr const char* ciphers[] = {nullptr, "aes-256-cfb", "chacha20", "salsa20",  "rc4-md5",
                                   "table", "bf-cfb",      "des-cfb",  "cast5-cfb"};

// What a client of `method` puts on the wire for `plain`.
std::string clientBytes(const char* method, const std::string& plain) {
  if (!method) return plain;
  auto made = ShadowCipher::make(method, "k");
  require(made.cipher.has_value());
  auto encryptor = made.cipher->encryptor();
  require(encryptor.crypter.has_value());
  std::string out = plain;
  encryptor.crypter->apply(std::as_writable_bytes(std::span(out.data(), out.size())));
  auto iv = encryptor.crypter->iv();
  return std::string(reinterpret_cast<const char*>(iv.data()), iv.size()) + out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  const char* method = ciphers[(data[0] >> 4) % std::size(ciphers)];
  // A buffer of exactly the input's size, so that a read past it is reported.
  std::vector<unsigned char> input(data + 1, data + size);
  const std::string plain(input.begin(), input.end());

  pellrow::MemoryInput memory{{input.data(), input.size()}};
  auto fromMemory = ReadShadowHeader(memory);
  require(memory.offset <= input.size());

  static asio::io_context ctx;
  auto wire = std::make_unique<testing::ScriptedStream>(ctx.get_executor(),
                                                        clientBytes(method, plain), chunk);
  testing::ScriptedStream& lower = *wire;
  StreamPtr conn(std::move(wire));
  if (method) {
    auto laid = layShadow(std::move(conn), UserInfo{.username = method, .password = "k"});
    require(laid.has_value());
    conn = std::move(*laid);
  }
  auto fromStream = testing::runFor(ctx, getShadowRequest(*conn));
  require(fromStream.has_value());

  require(fromStream->has_value() == fromMemory.has_value());
  if (!fromMemory) {
    require(fromStream->error() == fromMemory.error());
    return 0;
  }
  const ShadowRequest& request = **fromStream;
  require(request.addr.String() == fromMemory->String());
  // The header, then what came behind it, then what is still in the stream: the input in order.
  const std::size_t headerSize = memory.offset;
  require(request.extra.size() <= shadowFirstReadSize - headerSize);
  require(plain.compare(headerSize, request.extra.size(), request.extra) == 0);
  if (!method) {
    require(lower.consumed() == headerSize + request.extra.size());
  }
  return 0;
}
