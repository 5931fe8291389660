// Shadowsocks server side.
#pragma once

#include "core/stream.hpp"
#include "config/node.hpp"

namespace skeinlet {

awaitable<void> handleShadow(Stream& conn, const Args& node);

}  // namespace skeinlet
