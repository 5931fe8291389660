// The one lock of the local operations. Every operation on the forwarder processes and the
// system proxy holds it, so that the exit (on the confirmation's thread) and a connect or
// disconnect (on the window's thread) never interleave their steps.
#pragma once

#include <mutex>

namespace ambrell {

using LocalOperationsLock = std::unique_lock<std::mutex>;

inline LocalOperationsLock lock_local_operations() {
  static std::mutex mutex;
  return LocalOperationsLock(mutex);
}

}  // namespace ambrell
