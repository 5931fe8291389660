#include "config/node.hpp"

#include <gtest/gtest.h>

namespace skeinlet {
namespace {

struct NodeCase {
  const char* text;
  bool parses;
  const char* protocol;
  const char* transport;
  const char* addr;
  const char* remote;
};

class NodeUrlTest : public ::testing::TestWithParam<NodeCase> {};

TEST_P(NodeUrlTest, ParsesAsDocumented) {
  const NodeCase& c = GetParam();
  auto result = parseNode(c.text, nullptr);
  ASSERT_EQ(result.node.has_value(), c.parses) << c.text << ": " << result.error;
  if (!c.parses) return;
  EXPECT_EQ(nameOf(result.node->Protocol), c.protocol) << c.text;
  EXPECT_EQ(nameOf(result.node->Transport), c.transport) << c.text;
  EXPECT_EQ(result.node->Addr, c.addr) << c.text;
  EXPECT_EQ(result.node->Remote, c.remote) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, NodeUrlTest,
    ::testing::Values(
        NodeCase{"127.0.0.1:8080", true, "", "", "127.0.0.1:8080", ""},
        NodeCase{"auto://127.0.0.1:8080", true, "", "", "127.0.0.1:8080", ""},
        NodeCase{"http://:8080", true, "http", "", ":8080", ""},
        NodeCase{"HTTP://:8080", true, "http", "", ":8080", ""},
        NodeCase{"https://:443", true, "http", "tls", ":443", ""},
        NodeCase{"http+tls://:443", true, "http", "tls", ":443", ""},
        NodeCase{"socks5+https://:443", true, "http", "tls", ":443", ""},
        NodeCase{"https+ws://:443", true, "http", "tls", ":443", ""},
        NodeCase{"tls+ws://:443", true, "", "ws", ":443", ""},
        NodeCase{"socks://:1080", true, "socks", "", ":1080", ""},
        NodeCase{"socks5://:1080", true, "socks5", "", ":1080", ""},
        NodeCase{"socks5+tls://:1080", true, "socks5", "tls", ":1080", ""},
        NodeCase{"ss://aes-256-cfb:secret@:8338", true, "ss", "", ":8338", ""},
        NodeCase{"ws://:8000", true, "", "ws", ":8000", ""},
        NodeCase{"wss://:8443", true, "", "wss", ":8443", ""},
        NodeCase{"tls://:443", true, "", "tls", ":443", ""},
        NodeCase{"tcp://:2222/192.168.1.10:22", true, "", "tcp", ":2222", "192.168.1.10:22"},
        NodeCase{"rudp://:5353/8.8.8.8:53", true, "", "rudp", ":5353", "8.8.8.8:53"},
        NodeCase{"tcp://:2222//10.0.0.1:22/", true, "", "tcp", ":2222", "10.0.0.1:22"},
        NodeCase{"http://:8080/ignored", true, "http", "", ":8080", ""},
        NodeCase{"a+b+c://:1", true, "", "", ":1", ""},
        NodeCase{"[::1]:1080", true, "", "", "[::1]:1080", ""},
        NodeCase{"127.0.0.1", true, "", "", "127.0.0.1", ""},
        NodeCase{"http://:8080?x=1#frag", true, "http", "", ":8080", ""},
        NodeCase{":8080/x://y", false, "", "", "", ""},
        NodeCase{"http://host:80a", false, "", "", "", ""},
        NodeCase{"http://[::1:80", false, "", "", "", ""},
        NodeCase{"http://ho st:80", false, "", "", "", ""},
        NodeCase{"http://a%zz@host:80", false, "", "", "", ""}));

TEST(NodeUrlUser, PresenceAndPasswordFlag) {
  struct Case {
    const char* text;
    bool hasUser;
    const char* name;
    const char* password;
    bool passwordSet;
  } cases[] = {
      {"socks://:@203.0.113.5:1080", true, "", "", true},
      {"socks5://name@host:1080", true, "name", "", false},
      {"socks5://host:1080", false, "", "", false},
      {"socks5://u:p%40ss@host:1080", true, "u", "p@ss", true},
      {"socks5://u:p@ss@host:1080", true, "u", "p@ss", true},
      {"ss://aes-256-cfb:k:ey@:8338", true, "aes-256-cfb", "k:ey", true},
  };
  for (const auto& c : cases) {
    auto result = parseNode(c.text, nullptr);
    ASSERT_TRUE(result.node) << c.text << ": " << result.error;
    ASSERT_EQ(result.node->User.has_value(), c.hasUser) << c.text;
    if (!c.hasUser) continue;
    EXPECT_EQ(result.node->User->username, c.name) << c.text;
    EXPECT_EQ(result.node->User->password, c.password) << c.text;
    EXPECT_EQ(result.node->User->passwordSet, c.passwordSet) << c.text;
  }
  auto host = parseNode("socks5://u:p@ss@host:1080", nullptr);
  EXPECT_EQ(host.node->Addr, "host:1080");
}

TEST(NodeUrlList, SkipsTextsThatDoNotParse) {
  auto nodes = parseArgs({":8080", ":8080/x://y", "http://:9090"}, nullptr);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Addr, ":8080");
  EXPECT_EQ(nameOf(nodes[1].Protocol), "http");
}

}  // namespace
}  // namespace skeinlet
