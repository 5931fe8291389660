// Node texts come from the command line the client writes, and from hand-edited settings.
#include "config/node.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace skeinlet;

namespace {

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// The credentials sent to HTTP hops are the user information in URL text form, so that form
// must read back as the same user and password.
void checkUserRoundTrip(const UserInfo& user) {
  auto again = parseNode("socks5://" + user.urlText() + "@host:1", nullptr);
  if (!again.node || !again.node->User) std::abort();
  const UserInfo& back = *again.node->User;
  if (back.username != user.username || back.passwordSet != user.passwordSet) std::abort();
  if (user.passwordSet && back.password != user.password) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseUrl(text);
  auto parsed = parseNode(text, nullptr);
  if (!parsed.node) {
    if (parsed.error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  const Args& node = *parsed.node;
  if (!oneOf(nameOf(node.Protocol), {"", "http", "socks", "socks5", "ss"})) std::abort();
  if (!oneOf(nameOf(node.Transport), {"", "ws", "wss", "tls", "tcp", "udp", "rtcp", "rudp"})) {
    std::abort();
  }
  if (!node.Remote.empty() && !oneOf(nameOf(node.Transport), {"tcp", "udp", "rtcp", "rudp"})) {
    std::abort();
  }
  if (node.User) checkUserRoundTrip(*node.User);
  return 0;
}
