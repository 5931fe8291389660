// Windows side of the adapter seam: GetAdaptersAddresses.
// winsock2.h must come before anything that pulls in windows.h, iphlpapi.h after it.
#include <winsock2.h>

#include <iphlpapi.h>

#include "platform/adapters.hpp"

#include <algorithm>

namespace ambrell::platform {

boost::system::result<std::vector<PhysicalAddress>> adapterPhysicalAddresses() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<PhysicalAddress> addresses;
  if (status == ERROR_NO_DATA) return addresses;
  if (status != NO_ERROR) {
    return boost::system::error_code(static_cast<int>(status), boost::system::system_category());
  }
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    // The first six bytes whatever PhysicalAddressLength says; the array holds eight.
    PhysicalAddress address{};
    std::copy_n(adapter->PhysicalAddress, 6, address.begin());
    addresses.push_back(address);
  }
  return addresses;
}

}  // namespace ambrell::platform
