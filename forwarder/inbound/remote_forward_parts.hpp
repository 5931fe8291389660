// The pieces that the rtcp and rudp forwarders share, for their own sources only.
#pragma once

#include "inbound/remote_forward.hpp"

#include <string_view>

namespace skeinlet {

// The error of a refused bind, naming the address that was asked for.
ExchangeError bindRefusal(const FarAddress& laddr);

// Whether the far end's reply says that it has bound the port that it was asked for.
bool boundWhereAsked(const pellrow::Reply& reply, const FarAddress& laddr);

awaitable<void> pause(std::chrono::steady_clock::duration length);

// A connection through the whole chain: attempts until one succeeds, each failure recorded
// under `tag` and followed by the next pause of a fresh back-off series.
awaitable<StreamPtr> reachFarEnd(const Dialer& dialer, const Args& node, std::string_view tag,
                                 const RemoteForwardSettings& settings);

}  // namespace skeinlet
