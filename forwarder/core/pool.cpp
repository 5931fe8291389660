#include "core/pool.hpp"

#include "core/constants.hpp"

namespace skeinlet {

BufferPool& tcpPool() {
  static BufferPool pool(relayBufferSize, 64);
  return pool;
}

BufferPool& largeTcpPool() {
  // A bulk direction holds one at a time, only while it copies.
  static BufferPool pool(largeRelayBufferSize, 4);
  return pool;
}

BufferPool& udpPool() {
  static BufferPool pool(udpBufferSize, 16);
  return pool;
}

}  // namespace skeinlet
