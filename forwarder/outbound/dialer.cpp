/*
 * Passes a handler's request to the chain client with the stored chain and step limit. The
 * coroutines read both through the Dialer, which must outlive them.
 */
#include "outbound/dialer.hpp"

#include "outbound/chain.hpp"

namespace skeinlet {

awaitable<result<StreamPtr>> Dialer::Connect(std::string address) const {
  co_return co_await connectWithChain(std::move(address), chain_, stepLimit_);
}

awaitable<result<StreamPtr>> Dialer::forwardChain() const {
  co_return co_await skeinlet::forwardChain(chain_, stepLimit_);
}

awaitable<result<StreamPtr>> Dialer::forwardRequest(const pellrow::Request& request) const {
  auto chained = co_await forwardChain();
  if (!chained) co_return chained.error();
  // On failure, chained still owns the connection and drops it.
  if (auto ec = co_await request.Write(**chained)) co_return ec;
  co_return std::move(*chained);
}

}  // namespace skeinlet
