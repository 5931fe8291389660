#include "inbound/tcp_forward.hpp"

#include "core/accept.hpp"
#include "core/constants.hpp"
#include "core/net.hpp"
#include "core/runtime.hpp"
#include "core/task_group.hpp"
#include "relay/stream_relay.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

namespace skeinlet {

awaitable<error_code> listenAndServeTcpForward(Args node, const Dialer& dialer) {
  // The target is looked up once: later connections go to this address even if the name moves.
  auto raddr = co_await resolveTcpAddr(node.Remote);
  if (!raddr) co_return raddr.error();
  auto acceptor = openAcceptor(runtime().main(), node.Addr);
  if (!acceptor) co_return acceptor.error();
  co_await acceptLoop(std::move(*acceptor),
                      [target = endpointText(*raddr), &dialer](StreamPtr conn) {
                        (void)setKeepAlive(*conn, keepAlivePeriod);
                        auto exec = conn->get_executor();
                        spawnTask(exec, handleTcpForward(std::move(conn), target, dialer));
                      });
  co_return error_code{};
}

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
