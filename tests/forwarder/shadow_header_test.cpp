// The shadowsocks target-address header: the reader of a server's first bytes, from a stream
// handing them out in pieces of any size and from memory, and the header a hop is sent.
#include "wire/shadow_header.hpp"
#include "scripted_stream.hpp"

#include <gtest/gtest.h>

namespace skeinlet {
namespace {

using testing::hexBytes;
using testing::hexText;
using testing::runFor;
using testing::ScriptedStream;

std::string domainHeader(const std::string& host, const std::string& port) {
  return hexBytes("03") + static_cast<char>(host.size()) + host + hexBytes(port);
}

// Piece sizes: one byte per read, pieces that end inside the header, and the whole first read.
constexpr std::size_t pieceSizes[] = {1, 2, 3, 8, shadowFirstReadSize};

TEST(ShadowHeaderReader, ReadsEveryAddressTypeInPiecesOfAnySize) {
  const std::string name253(253, 'n'), name255(255, 'x');
  struct Case {
    std::string name;
    std::string header;
    std::string target;
  } cases[] = {
      {"IPv4", hexBytes("01 C0 00 02 01 00 50"), "192.0.2.1:80"},
      {"domain name", domainHeader("example.com", "01 BB"), "example.com:443"},
      {"domain name of 253 bytes", domainHeader(name253, "00 50"), name253 + ":80"},
      {"domain name of 255 bytes", domainHeader(name255, "FF FF"), name255 + ":65535"},
      {"empty domain name", domainHeader("", "00 50"), ":80"},
      {"IPv6", hexBytes("04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB"),
       "[2001:db8::1]:443"},
      {"IPv4-mapped IPv6", hexBytes("04 00 00 00 00 00 00 00 00 00 00 FF FF C0 00 02 01 00 16"),
       "192.0.2.1:22"},
  };
  const std::string behind = "GET / HTTP/1.1\r\n\r\n";
  for (const auto& c : cases) {
    for (std::size_t piece : pieceSizes) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      asio::io_context ctx;
      ScriptedStream stream(ctx.get_executor(), c.header + behind, piece);
      auto request = runFor(ctx, getShadowRequest(stream));
      ASSERT_TRUE(request && *request) << (request ? request->error().message() : "no end");
      EXPECT_EQ((*request)->addr.String(), c.target);
      // What came with the header is handed on; the rest stays in the stream, in order.
      EXPECT_EQ((*request)->extra + stream.unread(), behind);
      // A header that needed a second read takes exactly its own bytes with it.
      if (piece < c.header.size()) {
        EXPECT_EQ((*request)->extra, "");
      }

      pellrow::MemoryInput memory{
          {reinterpret_cast<const unsigned char*>(c.header.data()), c.header.size()}};
      auto fromMemory = ReadShadowHeader(memory);
      ASSERT_TRUE(fromMemory) << fromMemory.error().message();
      EXPECT_EQ(fromMemory->String(), c.target);
      EXPECT_EQ(memory.offset, c.header.size());
    }
  }
}

TEST(ShadowHeaderReader, Refusals) {
  struct Case {
    std::string name;
    std::string sent;
    std::string error;
    std::size_t consumedAtMost;  // with one byte per read
  } cases[] = {
      {"address type 5", hexBytes("05 01 02 03 04 05 06 07"), "addr type 5 not supported", 2},
      {"address type 0", hexBytes("00 01 02 03 04 05 06 07"), "addr type 0 not supported", 2},
      {"address type 255", hexBytes("FF 00"), "addr type 255 not supported", 2},
      {"nothing", "", "EOF", 0},
      {"one byte", hexBytes("01"), "unexpected EOF", 1},
      {"IPv4 cut short", hexBytes("01 C0 00 02 01 00"), "unexpected EOF", 6},
      {"IPv6 type and nothing after the first address byte", hexBytes("04 20"), "unexpected EOF",
       2},
      {"domain name cut short", domainHeader("example.com", "01 BB").substr(0, 9), "unexpected EOF",
       9},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, shadowFirstReadSize}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      asio::io_context ctx;
      ScriptedStream stream(ctx.get_executor(), c.sent, piece);
      auto request = runFor(ctx, getShadowRequest(stream));
      ASSERT_TRUE(request);
      ASSERT_FALSE(*request);
      EXPECT_EQ(request->error().message(), c.error);
      // A refused type is known from the first two bytes: nothing after them is read.
      if (piece == 1) {
        EXPECT_LE(stream.consumed(), c.consumedAtMost);
      }

      pellrow::MemoryInput memory{
          {reinterpret_cast<const unsigned char*>(c.sent.data()), c.sent.size()}};
      auto fromMemory = ReadShadowHeader(memory);
      ASSERT_FALSE(fromMemory);
      EXPECT_EQ(fromMemory.error().message(), c.error);
    }
  }
}

TEST(ShadowHeaderWriter, AlwaysTheDomainNameForm) {
  struct Case {
    std::string addr;
    std::string header;  // hexadecimal; empty when refused
  } cases[] = {
      // An IP literal goes as a name too, so that the hop resolves it.
      {"192.0.2.1:80", "03 09 " + hexText("192.0.2.1") + " 00 50"},
      {"example.com:443", "03 0B " + hexText("example.com") + " 01 BB"},
      {"[::1]:65535", "03 03 " + hexText("::1") + " FF FF"},
      {"h:0", "03 01 68 00 00"},
      {"h:65536", ""},
      {"h:port", ""},
      {"no-port", ""},
      {std::string(256, 'h') + ":80", ""},
  };
  for (const auto& c : cases) {
    auto header = shadowHeaderFor(c.addr);
    if (c.header.empty()) {
      EXPECT_FALSE(header) << c.addr;
      continue;
    }
    ASSERT_TRUE(header) << c.addr << ": " << header.error().message();
    EXPECT_EQ(
        hexText(std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size)),
        c.header)
        << c.addr;
  }
}

}  // namespace
}  // namespace skeinlet
