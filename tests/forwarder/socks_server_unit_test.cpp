// The SOCKS5 server's method policy, its user/password step and its address conversion, in
// process over scripted streams.
#include "core/net.hpp"
#include "inbound/socks5_server.hpp"
#include "scripted_stream.hpp"
#include "wire/socks_addr.hpp"

#include <gtest/gtest.h>

namespace skeinlet {
namespace {

using testing::hexBytes;
using testing::hexText;
using testing::ScriptedStream;

// A parse failure throws, so a mistyped URL in a table ends the test instead of passing for a node
// with no user. An empty optional means the URL carries no user, which the tables keep apart from
// the empty name and password of ":@".
std::optional<UserInfo> userOf(const std::string& url) {
  auto node = parseNode(url, nullptr);
  if (!node.node) throw std::runtime_error(node.error);
  return node.node->User;
}

// The method list is the same for every test, so only the node's user varies between selectors.
serverSelector selectorFor(const std::string& url) {
  return serverSelector({0x00, 0x02, 0x80, 0x82}, userOf(url), nullptr);
}

TEST(ServerSelect, MethodTable) {
  // TLS when the client offers 0x80, user/password when the node has a user; nothing else
  // offered counts, and no offer is ever refused.
  struct Case {
    std::vector<std::uint8_t> offered;
    std::string node;
    // 0x82 is the answer when both conditions hold: the node has a user and 0x80 was offered.
    // Offering {0x02, 0x80} to u:p gives 0x82, while offering 0x82 itself without 0x80 adds
    // nothing and leaves 0x00.
    std::uint8_t chosen;
  } cases[] = {
      {{0x00}, "socks5://:1", 0x00},
      {{}, "socks5://:1", 0x00},
      {{0x02}, "socks5://:1", 0x00},
      {{0xFF, 0x82}, "socks5://:1", 0x00},
      {{0x80}, "socks5://:1", 0x80},
      {{0x00, 0x02, 0x80}, "socks5://:1", 0x80},
      {{0x00}, "socks5://u:p@:1", 0x02},
      {{}, "socks5://u:p@:1", 0x02},
      {{0x02, 0x80}, "socks5://u:p@:1", 0x82},
      // A lone colon is a user: an empty name and an empty password.
      {{0x00}, "socks5://:@:1", 0x02},
      {{0x80}, "socks5://:@:1", 0x82},
  };
  for (const auto& c : cases) {
    auto selector = selectorFor(c.node);
    // The int casts make a mismatch print as numbers, since a uint8_t is treated as a character.
    EXPECT_EQ(int{selector.Select(c.offered)}, int{c.chosen})
        << c.node << " offered " << hexText(std::string(c.offered.begin(), c.offered.end()));
  }
}

TEST(ServerSelect, RejectedMethodIsAnError) {
  asio::io_context ctx;
  StreamPtr conn = std::make_unique<ScriptedStream>(ctx.get_executor(), "");
  auto selector = selectorFor("socks5://:1");
  auto ec = testing::runFor(ctx, selector.OnSelected(0xFF, conn));
  // The result has two layers: first that the step produced one at all, then the error code inside
  // it, so this check must come before *ec is read.
  ASSERT_TRUE(ec);
  EXPECT_EQ(*ec, pellrow::ErrBadMethod);
}

TEST(ServerPasswordStep, Cases) {
  const std::string granted = hexBytes("01 00");
  const std::string refused = hexBytes("01 01");
  auto request = [](const std::string& name, const std::string& password) {
    // The braces matter: they build a two-character string, the version byte 1 and the name
    // length. With parentheses this would be one copy of the length character. For u and p the
    // whole request is 01 01 75 01 70. Each length is a single byte, so names and passwords in the
    // table must stay within 255 bytes.
    return std::string{1, static_cast<char>(name.size())} + name +
           static_cast<char>(password.size()) + password;
  };
  struct Case {
    std::string node;
    std::string name, password;
    bool accepted;
  } cases[] = {
      {"socks5://u:p@:1", "u", "p", true},
      {"socks5://u:p@:1", "u", "x", false},
      {"socks5://u:p@:1", "x", "p", false},
      {"socks5://u:p@:1", "U", "p", false},
      {"socks5://u:p@:1", "u", "pp", false},
      // A name and no password: any password for that name.
      {"socks5://u@:1", "u", "anything", true},
      {"socks5://u@:1", "u", "", true},
      {"socks5://u@:1", "v", "anything", false},
      // An empty name: any name with that password.
      {"socks5://:p@:1", "anyone", "p", true},
      {"socks5://:p@:1", "anyone", "q", false},
      // A lone colon: anything goes.
      {"socks5://:@:1", "who", "ever", true},
      {"socks5://:@:1", "", "", true},
      // No user at all (a client that asks for 0x02 anyway): anything goes.
      {"socks5://:1", "x", "y", true},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    // conn owns the stream; the raw pointer is kept only to inspect it afterwards. ctx is declared
    // first so that it outlives the stream built on its executor.
    auto* script = new ScriptedStream(ctx.get_executor(), request(c.name, c.password) + "REST");
    StreamPtr conn(script);
    auto selector = selectorFor(c.node);
    auto ec = testing::runFor(ctx, selector.OnSelected(0x02, conn));
    ASSERT_TRUE(ec) << c.node;
    std::string label = c.node + " " + c.name + ":" + c.password;
    EXPECT_EQ(!*ec, c.accepted) << label << ": " << ec->message();
    if (!c.accepted) {
      EXPECT_EQ(*ec, pellrow::ErrAuthFailure) << label;
    }
    // The two-byte answer must leave in a single write, and a refusal is answered just as a grant
    // is.
    ASSERT_EQ(script->writes().size(), 1u) << label;
    EXPECT_EQ(script->writes()[0], c.accepted ? granted : refused) << label;
    // The step reads its request and nothing after it.
    EXPECT_EQ(script->unread(), "REST") << label;
  }
}

TEST(ServerPasswordStep, UnreadableRequestGetsNoAnswer) {
  // The inputs are a complete request for u and p whose version byte is 2 instead of 1, a name
  // length of 5 followed by one byte, and no bytes at all.
  for (std::string input : {hexBytes("02 01 75 01 70"), hexBytes("01 05 75"), std::string()}) {
    asio::io_context ctx;
    auto* script = new ScriptedStream(ctx.get_executor(), input);
    StreamPtr conn(script);
    auto selector = selectorFor("socks5://u:p@:1");
    auto ec = testing::runFor(ctx, selector.OnSelected(0x02, conn));
    ASSERT_TRUE(ec);
    // Only the presence of an error is checked, because the inputs fail in different ways.
    EXPECT_TRUE(*ec) << hexText(input);
    EXPECT_TRUE(script->writes().empty()) << hexText(input);
  }
}

TEST(ToSocksAddr, Conversions) {
  struct Case {
    std::optional<std::string> address;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, "0.0.0.0", 0}, {"127.0.0.1:1080", "127.0.0.1", 1080},
      {"[::1]:53", "::1", 53},      {"example.com:443", "example.com", 443},
      {"no-port", "", 0},           {"h:notanumber", "h", 0},
      {"h:65537", "h", 1},  // 16 bits kept
  };
  for (const auto& c : cases) {
    auto addr = ToSocksAddr(c.address);
    // The type is IPv4 for every row, even when the host is a domain name or an IPv6 address.
    // Ports wrap modulo 65536, so 65537 becomes 1.
    EXPECT_EQ(addr.Type, pellrow::AddrTypeIPv4);
    EXPECT_EQ(addr.Host, c.host) << c.address.value_or("none");
    EXPECT_EQ(addr.Port, c.port) << c.address.value_or("none");
  }
  // The endpoint overload unwraps an IPv4-mapped address to its dotted form.
  EXPECT_EQ(ToSocksAddr(udp::endpoint(asio::ip::make_address("::ffff:10.0.0.1"), 7)).Host,
            "10.0.0.1");
}

TEST(ToSocksAddr, NonIpv4HostGoesOutAsZeros) {
  pellrow::Reply reply;
  // The port 0x1234 has two different bytes, so the expected 12 34 also proves network byte order.
  reply.Addr = ToSocksAddr(tcp::endpoint(asio::ip::make_address("2001:db8::1"), 0x1234));
  std::array<unsigned char, 64> out{};
  auto size = reply.Marshal(out);
  ASSERT_TRUE(size);
  // Comparing exactly *size bytes pins the length too: four header bytes, four zero address bytes
  // in place of the IPv6 host, and two port bytes.
  EXPECT_EQ(hexText({reinterpret_cast<const char*>(out.data()), *size}),
            "05 00 00 01 00 00 00 00 12 34");
}

TEST(UdpHelpers, SameHostSeesThroughMappedAddresses) {
  auto ip = [](const char* text) { return asio::ip::make_address(text); };
  // Either argument may be the mapped one, so both orders are tried.
  EXPECT_TRUE(sameHost(ip("127.0.0.1"), ip("::ffff:127.0.0.1")));
  EXPECT_TRUE(sameHost(ip("::ffff:127.0.0.1"), ip("127.0.0.1")));
  EXPECT_FALSE(sameHost(ip("127.0.0.2"), ip("::ffff:127.0.0.1")));
  EXPECT_FALSE(sameHost(ip("::1"), ip("127.0.0.1")));
}

}  // namespace
}  // namespace skeinlet
