#include "inbound/shadow.hpp"

#include <glog/logging.h>

namespace skeinlet {

awaitable<void> handleShadow(Stream& conn, const Args&) {
  VLOG(2) << "[ss] " << endpointText(conn.remoteEndpoint())
          << " : shadowsocks is not served by this build";
  co_return;
}

}  // namespace skeinlet
