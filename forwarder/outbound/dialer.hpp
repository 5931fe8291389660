// How handlers reach the outside: directly, or through the chain of upstream nodes.
#pragma once

#include "config/node.hpp"
#include "core/constants.hpp"
#include "core/stream.hpp"
#include "wire/pellrow/socks5.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace skeinlet {

using boost::system::result;

// Made once at start-up from the forward nodes and handed to every handler, which keeps a
// reference while it runs; it never changes afterwards.
class Dialer {
 public:
  // Direct: every connection is a TCP dial to its target.
  Dialer() = default;
  // Through `chain` when it has nodes, every step of reaching a hop bounded by `stepLimit`.
  explicit Dialer(std::vector<Args> chain,
                  std::chrono::steady_clock::duration stepLimit = chainDialTimeout)
      : chain_(std::move(chain)), stepLimit_(stepLimit) {}

  bool direct() const { return chain_.empty(); }
  // The chain's last hop; nothing when direct.
  const Args* lastHop() const { return chain_.empty() ? nullptr : &chain_.back(); }
  std::chrono::steady_clock::duration stepLimit() const { return stepLimit_; }

  // A connection to host:port, as connectWithChain makes it.
  awaitable<result<StreamPtr>> Connect(std::string address) const;

  // A connection that has reached the last hop of the (non-empty) chain, for a request of the
  // caller's own.
  awaitable<result<StreamPtr>> forwardChain() const;

  // A connection through the (non-empty) chain whose last hop, a SOCKS5 server, has been sent
  // `request`; its reply is the caller's to read or pass on.
  awaitable<result<StreamPtr>> forwardRequest(const pellrow::Request& request) const;

 private:
  std::vector<Args> chain_;
  std::chrono::steady_clock::duration stepLimit_ = chainDialTimeout;
};

}  // namespace skeinlet
