// The client's two local ports and the proxy URL of the service requests: process-wide values,
// each found once at its first use.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace ambrell {

// The result of trying to listen on one port of 127.0.0.1.
using PortProbe = std::function<boost::system::error_code(std::uint16_t port)>;

// Decimal text of the first port from `start` up to 65535 on which 127.0.0.1 accepts a TCP
// listener. A port in use is passed over; any other failure ends the search with its error;
// "No free port found" (client_errc::no_free_port) when every port up to 65535 is in use.
// The port is not held afterwards.
boost::system::result<std::string> find_free_port(std::uint16_t start);
boost::system::result<std::string> find_free_port(std::uint16_t start, const PortProbe& probe);

// The port of the direct forwarder that carries the service requests, from 39999 up.
const boost::system::result<std::string>& API_PORT();
// The port of the chained forwarder, from 49999 up. A failed search is not repeated: every
// later use gets the same error.
const boost::system::result<std::string>& LINK_PORT();
// "http://127.0.0.1:" and API_PORT: the proxy of the service requests.
const boost::system::result<std::string>& API_PROXY_URL();

// What is written when a port cannot be found.
inline constexpr const char* freePortFailureMessage = "Failed to find a free port for PORT1";

}  // namespace ambrell
