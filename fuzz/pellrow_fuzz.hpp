// Shared body of the SOCKS5 reader fuzz targets.
//
// The first input byte picks how many bytes the test stream hands out per read; the rest is
// the input. Each reader runs over that input both from memory and from the stream, which must
// agree: the same outcome, the same record, the same number of bytes consumed, never more than
// the input holds. The input lives in a buffer of exactly its size, so a read past it is
// reported by the address sanitizer.
#pragma once

#include "scripted_stream.hpp"
#include "wire/pellrow/socks5.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace skeinlet::pellrow::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

template <typename T, typename FromStream, typename FromMemory, typename Describe>
void runReader(const std::uint8_t* data, std::size_t size, FromStream fromStream,
               FromMemory fromMemory, Describe describe) {
  if (size == 0) return;
  std::size_t chunk = 1 + data[0] % 64;
  std::vector<unsigned char> input(data + 1, data + size);

  MemoryInput memory{{input.data(), input.size()}};
  result<T> fromBytes = fromMemory(memory);
  require(memory.offset <= input.size());

  static asio::io_context ctx;
  testing::ScriptedStream stream(ctx.get_executor(), std::string(input.begin(), input.end()),
                                 chunk);
  auto fromConnection = testing::runFor(ctx, fromStream(stream));
  require(fromConnection.has_value());
  require(stream.consumed() <= input.size());

  if constexpr (std::is_same_v<T, UDPDatagram>) {
    // A framed datagram is its header and exactly Rsv payload bytes.
    if (*fromConnection) {
      const UDPDatagram& datagram = **fromConnection;
      std::vector<unsigned char> header(MessageBufferSize);
      auto headerSize = datagram.Header->Marshal(header);
      require(headerSize.has_value() && datagram.Data.size() == datagram.Header->Rsv);
      require(stream.consumed() == *headerSize + datagram.Data.size());
    }
  } else {
    require(fromConnection->has_value() == fromBytes.has_value());
    require(stream.consumed() == memory.offset);
    if (fromBytes) {
      require(describe(**fromConnection) == describe(*fromBytes));
    } else {
      require(fromConnection->error() == fromBytes.error());
    }
  }
}

}  // namespace skeinlet::pellrow::fuzz
