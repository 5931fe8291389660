#include "inbound/shadow.hpp"

#include "core/net.hpp"

#include <glog/logging.h>

namespace skeinlet {

awaitable<void> handleShadow(StreamPtr conn, const Args&, const Dialer&, ClosingDeadline&) {
  VLOG(2) << "[ss] " << endpointText(conn->remoteEndpoint())
          << " : shadowsocks is not served by this build";
  co_return;
}

}  // namespace skeinlet
