// UTF-8 checked as it arrives, in pieces that may split a character anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace skeinlet {

class Utf8Check {
 public:
  // False once the bytes so far cannot begin valid UTF-8: a byte that never appears in it, an
  // overlong form, a surrogate or a code point past U+10FFFF fails at the first byte that shows
  // it, not only at the end.
  bool write(const std::uint8_t* bytes, std::size_t size);
  // False when a character is left unfinished.
  bool finish() const { return needed_ == 0; }
  void reset() { *this = Utf8Check{}; }

 private:
  // Continuation bytes still owed, and the range the next of them must fall in.
  std::uint8_t needed_ = 0;
  std::uint8_t low_ = 0x80;
  std::uint8_t high_ = 0xBF;
};

// A complete text, checked at once.
bool isUtf8(std::string_view text);

}  // namespace skeinlet
