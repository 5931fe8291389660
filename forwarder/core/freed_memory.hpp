// Memory given back to the system after a burst. The allocator keeps what a burst of
// connections freed (thousands of frames, sockets' buffers, TLS engines) for its next use, so
// the process would stay at its peak for good; this task hands it back once it lies idle.
#pragma once

#include "core/stream.hpp"

#include <chrono>
#include <cstddef>

namespace skeinlet {

struct FreedMemorySettings {
  std::chrono::steady_clock::duration period = std::chrono::seconds(2);
  // Free memory the allocator may keep without being asked to give it back: below this, or
  // below what is in use, it is the working set of the next connections.
  std::size_t kept = std::size_t{4} << 20;
};

// Every period, gives the allocator's free memory back to the system when it is more than both
// `kept` and the memory in use, and has every thread drop the idle buffers of its pools. Runs
// on the runtime's main context for the rest of the process.
awaitable<void> returnFreedMemory(FreedMemorySettings settings = {});

}  // namespace skeinlet
