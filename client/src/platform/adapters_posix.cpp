// Linux side of the adapter seam: the link-layer entries of getifaddrs.
#include "platform/adapters.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace ambrell::platform {

boost::system::result<std::vector<PhysicalAddress>> adapterPhysicalAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0)
    return boost::system::error_code(errno, boost::system::system_category());
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  // getifaddrs lists one AF_PACKET entry per interface, carrying its hardware address.
  std::vector<PhysicalAddress> addresses;
  for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    PhysicalAddress address{};
    std::copy_n(link->sll_addr, std::min<std::size_t>(6, sizeof(link->sll_addr)), address.begin());
    addresses.push_back(address);
  }
  return addresses;
}

}  // namespace ambrell::platform
