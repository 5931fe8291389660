#include "outbound/dial.hpp"

#include "core/constants.hpp"
#include "core/net.hpp"
#include "core/socket.hpp"
#include "core/time_limit.hpp"

#include <optional>

namespace skeinlet {

namespace {

// Ends a dial that has run out of time: cancelling the lookup and the socket makes whichever of
// them is waited for fail at once.
class DialDeadline final : public Deadline {
 public:
  DialDeadline(tcp::socket& socket, std::optional<tcp::resolver>& resolver,
               std::chrono::steady_clock::duration limit)
      : Deadline(socket.get_executor(), limit), socket_(socket), resolver_(resolver) {}

  bool expired() const { return expired_; }

 private:
  void expire() override {
    expired_ = true;
    if (resolver_) resolver_->cancel();
    error_code ignored;
    socket_.cancel(ignored);
  }

  tcp::socket& socket_;
  std::optional<tcp::resolver>& resolver_;
  bool expired_ = false;
};

// Connects `socket` to one endpoint, on a fresh socket of the endpoint's family.
awaitable<error_code> connectToEndpoint(tcp::socket& socket, const tcp::endpoint& to) {
  auto opened = openSocket(socket.get_executor(), to.protocol());
  if (!opened) co_return opened.error();
  socket = std::move(*opened);
  co_return co_await connectSocket(socket, to);
}

// Connects `socket` to host:port: the connection's error, if any. A name's addresses are tried in
// turn until one takes the connection.
awaitable<error_code> connectTo(tcp::socket& socket, std::optional<tcp::resolver>& resolver,
                                const HostPort& hp) {
  if (auto literal = numericEndpoint(hp)) {
    // An address literal needs no lookup, and a lookup would cost a trip to another thread.
    co_return co_await connectToEndpoint(socket, *literal);
  }
  resolver.emplace(socket.get_executor());
  auto [rec, endpoints] = co_await resolver->async_resolve(hp.host, hp.port, use_nothrow);
  if (rec) co_return rec;
  error_code ec = asio::error::not_found;
  for (const auto& entry : endpoints) {
    ec = co_await connectToEndpoint(socket, entry.endpoint());
    // A cancelled wait means the dial has run out of time.
    if (!ec || ec == asio::error::operation_aborted) break;
  }
  co_return ec;
}

}  // namespace

awaitable<result<StreamPtr>> dialTcp(const std::string& address,
                                     std::chrono::steady_clock::duration limit) {
  auto hp = splitHostPort(address);
  if (!hp) co_return hp.error();
  tcp::socket socket(co_await asio::this_coro::executor);
  std::optional<tcp::resolver> resolver;
  DialDeadline deadline(socket, resolver, limit);
  error_code ec = co_await connectTo(socket, resolver, *hp);
  deadline.disarm();
  // Once the limit has passed the dial has failed, whatever the cancelled wait came back with.
  if (deadline.expired()) co_return asio::error::timed_out;
  if (ec) co_return ec;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return StreamPtr(std::make_unique<TcpStream>(std::move(socket)));
}

awaitable<result<StreamPtr>> dialTcp(const std::string& address) {
  co_return co_await dialTcp(address, chainDialTimeout);
}

}  // namespace skeinlet
