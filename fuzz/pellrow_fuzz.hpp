// Shared body of the SOCKS5 reader fuzz targets.
//
// The first input byte picks how many bytes the test stream hands out per read; the rest is
// the input. Each reader runs over that input both from memory and from the stream, which must
// agree: the same outcome, the same record, the same number of bytes consumed, never more than
// the input holds. The input lives in a buffer of exactly its size, so a read past it is
// reported by the address sanitizer. A message that also has a greedy reader is read by it too
// (runReaderAhead).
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

// The greedy reader of a message over the same input, a part of it already received (the
// first byte's top bits say how much) and the rest from the test stream: it must agree with the
// reader from memory and, after a message, hand back exactly the bytes behind it.
template <typename T, typename Ahead, typename FromMemory, typename Describe>
void runReaderAhead(const std::uint8_t* data, std::size_t size, Ahead ahead, FromMemory fromMemory,
                    Describe describe) {
  if (size == 0) return;
  std::size_t chunk = 1 + data[0] % 64;
  std::vector<unsigned char> input(data + 1, data + size);
  std::size_t received = (data[0] >> 6) * input.size() / 3;

  MemoryInput memory{{input.data(), input.size()}};
  result<T> fromBytes = fromMemory(memory);

  static asio::io_context ctx;
  testing::ScriptedStream stream(ctx.get_executor(),
                                 std::string(input.begin() + received, input.end()), chunk);
  std::string already(input.begin(), input.begin() + received);
  auto fromConnection = testing::runFor(ctx, ahead(stream, already));
  require(fromConnection.has_value());
  require(fromConnection->has_value() == fromBytes.has_value());
  if (fromBytes) {
    require(describe(**fromConnection) == describe(*fromBytes));
    require(already + stream.unread() == std::string(input.begin() + memory.offset, input.end()));
  } else {
    require(fromConnection->error() == fromBytes.error());
  }
}

}  // namespace skeinlet::pellrow::fuzz
