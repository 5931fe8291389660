#include "outbound/chain.hpp"

#include "core/errors.hpp"
#include "core/net.hpp"
#include "core/time_limit.hpp"
#include "outbound/dial.hpp"
#include "outbound/http_hop.hpp"
#include "outbound/shadow_hop.hpp"
#include "outbound/socks5_hop.hpp"
#include "transport/layers.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

namespace skeinlet {

namespace {

awaitable<result<StreamPtr>> noProtocolLayer(StreamPtr conn, const Args&, bool) {
  co_return std::move(conn);
}

// What each kind of hop lays over the connection that reaches it (its transport in place), and
// how it is asked to connect onward. Any protocol without a row of its own is an HTTP proxy.
struct HopClient {
  ProtocolKind kind;
  awaitable<result<StreamPtr>> (*lay)(StreamPtr conn, const Args& hop, bool tlsUsed);
  awaitable<result<StreamPtr>> (*establish)(StreamPtr conn, const std::string& addr,
                                            const Args& hop);
  bool httpProxy;
};

constexpr HopClient httpProxy{ProtocolKind::http, noProtocolLayer, establishHttp, true};

constexpr HopClient hopClients[] = {
    httpProxy,
    {ProtocolKind::socks, socksClientLayer, socksClientConnect, false},
    {ProtocolKind::socks5, socksClientLayer, socksClientConnect, false},
    {ProtocolKind::ss, shadowClientLayer, shadowClientConnect, false},
};

const HopClient& hopClientOf(const Args& hop) {
  for (const auto& client : hopClients) {
    if (client.kind == hop.Protocol) return client;
  }
  return httpProxy;
}

// Every step of reaching a hop after the first dial is bounded like the dial itself, so a hop
// that accepts and never answers cannot hold a client for ever, whatever layer it stalls in.
awaitable<result<StreamPtr>> bounded(Stream& conn, awaitable<result<StreamPtr>> step,
                                     std::chrono::steady_clock::duration limit) {
  auto outcome = co_await timeLimitedByClosing(conn, std::move(step), limit);
  if (!outcome) co_return asio::error::timed_out;
  co_return std::move(*outcome);
}

std::string_view nameOr(std::string_view name, std::string_view none) {
  return name.empty() ? none : name;
}

}  // namespace

bool isHttpProxy(const Args& hop) {
  return hopClientOf(hop).httpProxy;
}

// Runs as one step of the chain: every wait in it, the transport's handshake included, ends
// within the step's limit.
awaitable<result<StreamPtr>> forward(StreamPtr conn, const Args& hop) {
  VLOG(4) << fmt::format("forward: {}/{} {}", nameOr(nameOf(hop.Protocol), "http"),
                         nameOr(nameOf(hop.Transport), "tcp"), hop.Addr);
  const TransportLayer& transport = transportLayer(hop.Transport);
  if (transport.reach) {
    auto reached = co_await transport.reach(std::move(conn), hop);
    if (!reached) co_return reached.error();
    conn = std::move(*reached);
  }
  co_return co_await hopClientOf(hop).lay(std::move(conn), hop, transport.tlsUsed);
}

awaitable<result<StreamPtr>> establish(StreamPtr conn, const std::string& addr, const Args& hop) {
  co_return co_await hopClientOf(hop).establish(std::move(conn), addr, hop);
}

awaitable<result<StreamPtr>> forwardChain(const std::vector<Args>& chain,
                                          std::chrono::steady_clock::duration stepLimit) {
  auto dialled = co_await dialTcp(chain.front().Addr, stepLimit);
  if (!dialled) co_return dialled.error();
  (void)setKeepAlive(**dialled, keepAlivePeriod);
  Stream& first = **dialled;
  auto conn = co_await bounded(first, forward(std::move(*dialled), chain.front()), stepLimit);
  if (!conn) co_return conn.error();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    Stream& reached = **conn;
    conn = co_await bounded(reached, establish(std::move(*conn), chain[i].Addr, chain[i - 1]),
                            stepLimit);
    if (!conn) co_return conn.error();
    Stream& onward = **conn;
    conn = co_await bounded(onward, forward(std::move(*conn), chain[i]), stepLimit);
    if (!conn) co_return conn.error();
  }
  co_return std::move(*conn);
}

awaitable<result<StreamPtr>> connectWithChain(std::string address, const std::vector<Args>& chain,
                                              std::chrono::steady_clock::duration stepLimit) {
  if (address.find(':') == std::string::npos) address += ":80";
  // An empty host would be dialled as this machine itself.
  if (auto hp = splitHostPort(address); hp && hp->host.empty()) {
    co_return asio::error::host_not_found;
  }
  if (chain.empty()) co_return co_await dialTcp(address);
  auto conn = co_await forwardChain(chain, stepLimit);
  if (!conn) co_return conn.error();
  Stream& last = **conn;
  co_return co_await bounded(last, establish(std::move(*conn), address, chain.back()), stepLimit);
}

}  // namespace skeinlet
