#include "outbound/dial.hpp"

#include "core/constants.hpp"
#include "core/net.hpp"
#include "core/time_limit.hpp"

namespace skeinlet {

namespace {

awaitable<result<StreamPtr>> dialTcpNoLimit(std::string address) {
  auto hp = splitHostPort(address);
  if (!hp) co_return hp.error();
  auto exec = co_await asio::this_coro::executor;
  tcp::socket socket(exec);
  if (auto literal = numericEndpoint(*hp)) {
    // An address literal needs no lookup, and a lookup would cost a trip to another thread.
    auto [cec] = co_await socket.async_connect(*literal, use_nothrow);
    if (cec) co_return cec;
  } else {
    tcp::resolver resolver(exec);
    auto [rec, endpoints] = co_await resolver.async_resolve(hp->host, hp->port, use_nothrow);
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_nothrow);
    if (cec) co_return cec;
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return StreamPtr(std::make_unique<TcpStream>(std::move(socket)));
}

}  // namespace

awaitable<result<StreamPtr>> dialTcp(const std::string& address,
                                     std::chrono::steady_clock::duration limit) {
  auto outcome = co_await timeLimited(dialTcpNoLimit(address), limit);
  if (!outcome) co_return asio::error::timed_out;
  co_return std::move(*outcome);
}

awaitable<result<StreamPtr>> dialTcp(const std::string& address) {
  co_return co_await dialTcp(address, chainDialTimeout);
}

}  // namespace skeinlet
