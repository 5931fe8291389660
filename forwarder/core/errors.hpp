// Error values of the forwarder's own; their texts reach the log lines.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace skeinlet {

enum class Errc {
  notTcp = 1,
  transportUnsupported,
  serviceUnavailable,
  handshakeTimedOut,
  // The last hop of the chain refused a UDP tunnel.
  udpAssociateRefused,
  // The last hop of the chain refused to carry datagrams to a target (command 0xF1).
  udpTunnelRefused,
  // A connection ended inside a unit of its framing (a websocket frame or message): what came
  // of it is not all there was.
  truncated,
};
const boost::system::error_category& forwarderCategory();
inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), forwarderCategory()};
}

}  // namespace skeinlet

template <>
struct boost::system::is_error_code_enum<skeinlet::Errc> : std::true_type {};
