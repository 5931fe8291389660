#include "wire/utf8.hpp"

#include <cstring>

namespace skeinlet {

namespace {

constexpr std::uint64_t highBits = 0x8080808080808080ULL;

// The first byte of a character: how many continuation bytes follow and the range of the
// first of them, which is where overlong forms, surrogates and code points past U+10FFFF show.
struct Lead {
  std::uint8_t follow;
  std::uint8_t low;
  std::uint8_t high;
};

bool leadOf(std::uint8_t b, Lead& lead) {
  if (b >= 0xC2 && b <= 0xDF) {
    lead = {1, 0x80, 0xBF};
  } else if (b >= 0xE0 && b <= 0xEF) {
    lead = {2, std::uint8_t(b == 0xE0 ? 0xA0 : 0x80), std::uint8_t(b == 0xED ? 0x9F : 0xBF)};
  } else if (b >= 0xF0 && b <= 0xF4) {
    lead = {3, std::uint8_t(b == 0xF0 ? 0x90 : 0x80), std::uint8_t(b == 0xF4 ? 0x8F : 0xBF)};
  } else {
    return false;  // 0x80-0xC1 cannot start a character, 0xF5-0xFF never appear
  }
  return true;
}

}  // namespace

bool Utf8Check::write(const std::uint8_t* bytes, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    if (needed_ == 0) {
      // Text is mostly ASCII: step over it eight bytes at a time.
      while (size - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if (word & highBits) break;
        i += 8;
      }
      if (i == size) break;
      const std::uint8_t b = bytes[i++];
      if (b < 0x80) continue;
      Lead lead;
      if (!leadOf(b, lead)) return false;
      needed_ = lead.follow;
      low_ = lead.low;
      high_ = lead.high;
      continue;
    }
    const std::uint8_t b = bytes[i++];
    if (b < low_ || b > high_) return false;
    --needed_;
    low_ = 0x80;
    high_ = 0xBF;
  }
  return true;
}

bool isUtf8(std::string_view text) {
  Utf8Check check;
  return check.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) &&
         check.finish();
}

}  // namespace skeinlet
