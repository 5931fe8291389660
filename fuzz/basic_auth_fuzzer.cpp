// Proxy-Authorization values reach the credential check before anything else is trusted.
#include "wire/base64.hpp"
#include "wire/basic_auth.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace skeinlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  BasicAuth auth = basicAuth(text);
  if (!auth.ok) {
    if (!auth.username.empty() || !auth.password.empty()) std::abort();
  } else {
    // The user name ends at the first colon, so it never holds one.
    if (auth.username.find(':') != std::string::npos) std::abort();
    auto again = basicAuth("Basic " + base64Encode(auth.username + ":" + auth.password));
    if (!again.ok || again.username != auth.username || again.password != auth.password) {
      std::abort();
    }
  }
  auto decoded = base64Decode(text);
  if (decoded && base64Decode(base64Encode(*decoded)) != decoded) std::abort();
  if (base64Decode(base64Encode(text)) != std::optional<std::string>(text)) std::abort();
  return 0;
}
