#include "platform/adapters.hpp"

#include <algorithm>

namespace ambrell::platform {

std::string machineIdentifier(const std::vector<PhysicalAddress>& addresses) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const PhysicalAddress& address : addresses) {
    if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) {
      continue;
    }
    std::string text;
    for (const std::uint8_t byte : address) {
      if (!text.empty()) text += ':';
      text += hex[byte >> 4];
      text += hex[byte & 0x0F];
    }
    return text;
  }
  return {};
}

}  // namespace ambrell::platform
