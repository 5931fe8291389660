// What the two remote forwarders share: their errors, the addresses they resolve once, and the
// attempts to reach the chain's last hop with their back-off.
#include "inbound/remote_forward.hpp"

#include "core/backoff.hpp"
#include "core/net.hpp"
#include "inbound/remote_forward_parts.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

namespace skeinlet {

namespace {

class RemoteForwardCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "remote-forward"; }
  std::string message(int value) const override {
    switch (static_cast<RemoteForwardErrc>(value)) {
      case RemoteForwardErrc::rtcpWithoutChain:
        return "rtcp: at least one -F must be assigned";
      case RemoteForwardErrc::rudpWithoutChain:
        return "rudp: at least one -F must be assigned";
      case RemoteForwardErrc::bindRefused:
        return "Bind failure";
      case RemoteForwardErrc::peerConnectFailure:
        return "peer connect failure";
    }
    return "remote forwarding error";
  }
};

template <typename Protocol>
awaitable<result<typename Protocol::endpoint>> resolveEndpoint(const std::string& host,
                                                               const std::string& port) {
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve(host, port, use_nothrow);
  if (ec) co_return ec;
  if (found.empty()) co_return asio::error::host_not_found;
  for (const auto& entry : found) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
  }
  co_return found.begin()->endpoint();
}

}  // namespace

const boost::system::error_category& remoteForwardCategory() {
  static const RemoteForwardCategory category;
  return category;
}

std::string FarAddress::text() const {
  if (!host) return fmt::format(":{}", port);
  if (host->is_v6()) return fmt::format("[{}]:{}", host->to_string(), port);
  return fmt::format("{}:{}", host->to_string(), port);
}

ExchangeError bindRefusal(const FarAddress& laddr) {
  return ExchangeError(RemoteForwardErrc::bindRefused,
                       fmt::format("Bind on {} failure", laddr.text()));
}

bool boundWhereAsked(const pellrow::Reply& reply, const FarAddress& laddr) {
  if (reply.Rep != pellrow::ReplySucceeded) return false;
  // A far end that could not bind the asked port and took another one (dante does, while the
  // last peer still holds the port) would wait for peers at a port that nobody knows, for good.
  return laddr.port == 0 || !reply.Addr || reply.Addr->Port == laddr.port;
}

template <typename Protocol>
awaitable<result<FarAddress>> resolveFarAddress(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) co_return hp.error();
  // Without a host the far end binds every address of its own: only the port is resolved.
  const bool everyAddress = hp->host.empty();
  // Named, not a temporary inside the co_await: GCC 12 would destroy that twice.
  const std::string host = everyAddress ? std::string("0.0.0.0") : hp->host;
  auto found = co_await resolveEndpoint<Protocol>(host, hp->port);
  if (!found) co_return found.error();
  FarAddress out;
  if (!everyAddress) out.host = unmapped(found->address());
  out.port = found->port();
  co_return out;
}

template <typename Protocol>
awaitable<result<typename Protocol::endpoint>> resolveTarget(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) co_return hp.error();
  co_return co_await resolveEndpoint<Protocol>(hp->host, hp->port);
}

template awaitable<result<FarAddress>> resolveFarAddress<tcp>(const std::string&);
template awaitable<result<FarAddress>> resolveFarAddress<udp>(const std::string&);
template awaitable<result<tcp::endpoint>> resolveTarget<tcp>(const std::string&);
template awaitable<result<udp::endpoint>> resolveTarget<udp>(const std::string&);

awaitable<void> pause(std::chrono::steady_clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(use_nothrow);
}

awaitable<StreamPtr> reachFarEnd(const Dialer& dialer, const Args& node, std::string_view tag,
                                 const RemoteForwardSettings& settings) {
  ChainBackoff backoff(settings.chainPause);
  for (;;) {
    auto chained = co_await dialer.forwardChain();
    if (chained) co_return std::move(*chained);
    VLOG(2) << fmt::format("{} {} - {} : {}", tag, node.Addr, node.Remote,
                           chained.error().message());
    co_await backoff.afterFailure();
  }
}

}  // namespace skeinlet
