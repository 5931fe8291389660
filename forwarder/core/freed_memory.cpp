#include "core/freed_memory.hpp"

#include "core/pool.hpp"
#include "core/runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace skeinlet {

namespace {

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
// Whether most of what the allocator holds is free: counts every arena's free chunks and
// in-use bytes, a walk over the arenas' bins, no more.
bool mostlyFree(std::size_t kept) {
  const struct mallinfo2 info = mallinfo2();
  return info.fordblks > kept && info.fordblks > info.uordblks;
}
void giveBack() {
  malloc_trim(0);
}
#else
bool mostlyFree(std::size_t) {
  return false;
}
void giveBack() {}
#endif

// The idle buffers that each thread keeps in its pools' lists for the next connections: after
// a burst they are the bulk of what is still in use.
void dropIdleBuffers() {
  tcpPool().dropIdle();
  largeTcpPool().dropIdle();
  udpPool().dropIdle();
}

}  // namespace

awaitable<void> returnFreedMemory(FreedMemorySettings settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(settings.period);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return;
    if (!mostlyFree(settings.kept)) continue;
    // The buffers the threads drop now are given back at the next turn, if most is still free.
    dropIdleBuffers();
    runtime().postToWorkers(dropIdleBuffers);
    giveBack();
  }
}

}  // namespace skeinlet
