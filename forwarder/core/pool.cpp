#include "core/pool.hpp"

#include "core/constants.hpp"

namespace skeinlet {

BufferPool& tcpPool() {
  static BufferPool pool(relayBufferSize, 64);
  return pool;
}

BufferPool& largeTcpPool() {
  static BufferPool pool(largeRelayBufferSize, 8);
  return pool;
}

BufferPool& udpPool() {
  static BufferPool pool(udpBufferSize, 16);
  return pool;
}

}  // namespace skeinlet
