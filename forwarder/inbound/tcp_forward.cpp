#include "inbound/tcp_forward.hpp"

#include "core/net.hpp"
#include "relay/stream_relay.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

namespace skeinlet {

awaitable<void> handleTcpForward(StreamPtr conn, std::string raddr, const Dialer& dialer) {
  std::string client = endpointText(conn->remoteEndpoint());
  VLOG(3) << fmt::format("[tcp] {} - {}", client, raddr);
  auto target = co_await dialer.Connect(raddr);
  if (!target) {
    VLOG(2) << fmt::format("[tcp] {} -> {} : {}", client, raddr, target.error().message());
    co_return;
  }
  VLOG(3) << fmt::format("[tcp] {} <-> {}", client, raddr);
  // The relay takes both connections and closes them when it ends; this task ends at once.
  startRelay(std::move(conn), std::move(*target),
             [client = std::move(client), raddr = std::move(raddr)](error_code) {
               VLOG(3) << fmt::format("[tcp] {} >-< {}", client, raddr);
             });
}

}  // namespace skeinlet
