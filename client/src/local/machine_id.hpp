// The machine identifier that the service ties an account's sessions to.
#pragma once

#include "platform/adapters.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <vector>

namespace ambrell {

// The hardware address of the first adapter that has one, as "00:1A:2B:3C:4D:5E"; empty when
// none has; an error when the adapter list cannot be read.
boost::system::result<std::string> get_uuid();

// The first address that is not six zero bytes, as "00:1A:2B:3C:4D:5E"; empty when none.
std::string machine_identifier(const std::vector<platform::PhysicalAddress>& addresses);

}  // namespace ambrell
