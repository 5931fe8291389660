// The machine's network adapters: the seam behind the client's machine identifier.
// adapters_posix.cpp reads them with getifaddrs, adapters_win.cpp with GetAdaptersAddresses.
#pragma once

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace ambrell::platform {

// The first six bytes of an adapter's physical address (zeros where it has fewer).
using PhysicalAddress = std::array<std::uint8_t, 6>;

// Every adapter's physical address, in the order in which the system lists the adapters; an
// error when the list cannot be read.
boost::system::result<std::vector<PhysicalAddress>> adapterPhysicalAddresses();

}  // namespace ambrell::platform
