// Shadowsocks server side.
#pragma once

#include "stream.hpp"
#include "util.hpp"

namespace skeinlet {

awaitable<void> handleShadow(Stream& conn, const Args& node);

}  // namespace skeinlet
