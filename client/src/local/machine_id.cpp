/*
 * Derives the identifier from the adapter list in the order the platform reports it, so a changed
 * order can change the result; a failed listing is passed on as its error.
 */
#include "local/machine_id.hpp"

#include <algorithm>

namespace ambrell {

boost::system::result<std::string> get_uuid() {
  auto addresses = platform::adapterPhysicalAddresses();
  if (!addresses) return addresses.error();
  return machine_identifier(*addresses);
}

std::string machine_identifier(const std::vector<platform::PhysicalAddress>& addresses) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const platform::PhysicalAddress& address : addresses) {
    if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) {
      continue;
    }
    std::string text;
    for (const std::uint8_t byte : address) {
      if (!text.empty()) text += ':';
      // High half first: 0x1A gives hex[1] and hex[10], "1A".
      text += hex[byte >> 4];
      text += hex[byte & 0x0F];
    }
    return text;
  }
  return {};
}

}  // namespace ambrell
