#include "socks.hpp"

#include <glog/logging.h>

namespace skeinlet {

// The SOCKS5 server is not part of this build yet: such clients get no answer.

awaitable<void> handleSocksNode(Stream& conn, const Args&) {
  VLOG(2) << "[socks5] " << endpointText(conn.remoteEndpoint())
          << " : SOCKS5 is not served by this build";
  co_return;
}

awaitable<void> handleSocksDetected(Stream& conn, const unsigned char*, std::size_t, const Args&) {
  VLOG(2) << "[socks5] " << endpointText(conn.remoteEndpoint())
          << " : SOCKS5 is not served by this build";
  co_return;
}

awaitable<result<StreamPtr>> socksClientLayer(StreamPtr, const Args&, bool) {
  co_return Errc::hopUnsupported;
}

awaitable<result<StreamPtr>> socksClientConnect(StreamPtr, const std::string&) {
  co_return Errc::hopUnsupported;
}

}  // namespace skeinlet
