/*
 * Serves one client in a single coroutine whose steps must keep their order: cipher layer, address
 * header, dial, early bytes, relay. A step that fails is logged at verbosity 2 and ends the
 * coroutine, which drops the streams it still owns.
 */
#include "inbound/shadow.hpp"

#include "core/net.hpp"
#include "relay/stream_relay.hpp"
#include "transport/shadow_stream.hpp"
#include "wire/shadow_header.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

namespace skeinlet {

awaitable<void> handleShadow(StreamPtr conn, const Args& node, const Dialer& dialer,
                             ClosingDeadline& handshake) {
  const std::string client = endpointText(conn->remoteEndpoint());
  const std::string local = endpointText(conn->localEndpoint());
  VLOG(3) << fmt::format("[ss] {} -> {}", client, local);
  // The cipher, and with it the key, is made afresh for every connection.
  if (node.User) {
    // The move leaves `conn` null until the layered stream is put back below, so the failure
    // branch must not touch it.
    auto laid = layShadow(std::move(conn), *node.User);
    if (!laid) {
      VLOG(2) << fmt::format("[ss] {} - {} : {}", client, local, laid.error().message());
      co_return;
    }
    conn = std::move(*laid);
  }

  auto request = co_await getShadowRequest(*conn);
  if (!request) {
    VLOG(2) << fmt::format("[ss] {} - {} : {}", client, local,
                           handshake.failure(request.error()).message());
    co_return;
  }
  // Disarmed before the dial, so that a slow target is not charged to the client's handshake time.
  handshake.disarm();

  const std::string target = request->addr.String();
  VLOG(3) << fmt::format("[ss] {} -> {}", client, target);
  auto outbound = co_await dialer.Connect(target);
  if (!outbound) {
    VLOG(2) << fmt::format("[ss] {} -> {} : {}", client, target, outbound.error().message());
    co_return;
  }
  // What came with the header reaches the target before anything relayed.
  if (!request->extra.empty()) {
    if (auto ec = co_await writeAll(**outbound, asio::buffer(request->extra))) {
      VLOG(2) << fmt::format("[ss] {} - {} : {}", client, target, ec.message());
      co_return;
    }
  }
  VLOG(3) << fmt::format("[ss] {} <-> {}", client, target);
  // The relay is not awaited and takes both streams, so the callback holds its own copies of the
  // strings: this frame may be gone when it runs.
  startRelay(std::move(conn), std::move(*outbound), [client, target](error_code) {
    VLOG(3) << fmt::format("[ss] {} >-< {}", client, target);
  });
}

}  // namespace skeinlet
