// Frames a server sends, read the two ways a client's relay reads them: through the frame reader
// into a buffer, and past it, where the reader takes only the headers and whatever is not the
// plain payload of a binary message, and that payload is taken off the wire as it lies. Both
// ways must hand out the same bytes and end the same way, whatever the input.
//
// The first input byte picks the size of the reads (the buffer of the first way, the most taken
// at once past the reader in the second); the rest is the server's bytes.
#include "transport/ws_frames.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace skeinlet;

namespace {

struct Outcome {
  std::string payload;
  WsFrameReader::Event end = WsFrameReader::Event::none;
  error_code failure;
};

// Whether the connection ends with what was just fed, which is then kept as its end. A feed
// that took and gave nothing and reported nothing would never get on.
bool finished(Outcome& out, const WsFrameReader::Fed& fed, const WsFrameReader& reader) {
  if (fed.event == WsFrameReader::Event::close || fed.event == WsFrameReader::Event::failed) {
    out.end = fed.event;
    out.failure = reader.failure();
    return true;
  }
  if (fed.used == 0 && fed.made == 0 && fed.event == WsFrameReader::Event::none) std::abort();
  return false;
}

Outcome throughTheReader(const std::uint8_t* in, std::size_t size, std::size_t room) {
  WsFrameReader reader(false);
  Outcome out;
  std::string buffer(room, '\0');
  std::size_t at = 0;
  while (at < size) {
    auto* to = reinterpret_cast<std::uint8_t*>(buffer.data());
    auto fed = reader.feed(in + at, size - at, to, room);
    if (fed.used > size - at || fed.made > room) std::abort();
    at += fed.used;
    out.payload.append(buffer.data(), fed.made);
    if (finished(out, fed, reader)) break;
  }
  return out;
}

Outcome pastTheReader(const std::uint8_t* in, std::size_t size, std::size_t most) {
  WsFrameReader reader(false);
  Outcome out;
  std::string buffer(most, '\0');
  std::size_t at = 0;
  while (at < size) {
    if (std::uint64_t plain = reader.plainDataLeft()) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>({plain, most, size - at}));
      out.payload.append(reinterpret_cast<const char*>(in + at), n);
      reader.skipPlainData(n);
      at += n;
      continue;
    }
    WsFrameReader::Fed fed;
    if (std::size_t want = reader.headerNeeds()) {
      if (want > wsMaxFrameHeader) std::abort();
      fed = reader.feed(in + at, std::min(want, size - at), nullptr, 0);
      if (fed.made != 0) std::abort();
    } else {
      // A control frame's body or a text message: through the reader.
      auto* to = reinterpret_cast<std::uint8_t*>(buffer.data());
      fed = reader.feed(in + at, size - at, to, most);
      out.payload.append(buffer.data(), fed.made);
    }
    at += fed.used;
    if (finished(out, fed, reader)) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t room = 1 + data[0] % 97;
  auto one = throughTheReader(data + 1, size - 1, room);
  auto other = pastTheReader(data + 1, size - 1, room);
  if (one.end != other.end || one.failure != other.failure) std::abort();
  // Text found broken ends the connection at the piece of it being read, which starts where
  // each way's reads happen to start: only up to there may the two differ in what went out.
  if (one.end == WsFrameReader::Event::failed) {
    const auto& shorter = one.payload.size() < other.payload.size() ? one.payload : other.payload;
    const auto& longer = one.payload.size() < other.payload.size() ? other.payload : one.payload;
    if (longer.compare(0, shorter.size(), shorter) != 0) std::abort();
  } else if (one.payload != other.payload) {
    std::abort();
  }
  return 0;
}
