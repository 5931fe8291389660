/*
 * Splits, trims, lower-cases and repairs UTF-8 text. Lossy decoding and whitespace splitting walk
 * the input one code point at a time through a shared decoder, which consumes at least one byte
 * even of malformed input, so both loops finish. The other functions compare single ASCII bytes,
 * which never occur inside a multi-byte UTF-8 character. Results made of string views point into
 * the caller's buffer and must not outlive it.
 */
#include "platform/text.hpp"

#include <cstdint>

namespace ambrell {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

struct DecodedCodePoint {
  char32_t value;
  std::size_t length;  // bytes consumed; 0 only at the end of input
  bool valid;
};

// Decodes one code point at `pos`. An invalid sequence consumes its maximal valid prefix (at
// least one byte), so that the next decode starts at the byte that broke it.
DecodedCodePoint decodeAt(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // Read without a bounds check, so `pos` must be below `s.size()`; both callers' loop conditions
  // ensure it.
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  char32_t value;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // A stray continuation byte, or a lead that could only start an overlong or too large value,
    // is consumed alone.
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Input cut off inside a character: the `i` bytes present are consumed as one invalid
    // sequence.
    if (pos + i >= s.size()) return {0, i, false};
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return {0, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, true};
}

bool isUnicodeWhitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte grows to the three of the replacement character.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const DecodedCodePoint cp = decodeAt(bytes, pos);
    if (cp.valid) {
      out.append(bytes.substr(pos, cp.length));
    } else {
      out.append(replacementCharacter);
    }
    pos += cp.length;
  }
  return out;
}

std::vector<std::string_view> splitAtWhitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedCodePoint cp = decodeAt(text, pos);
    // Malformed bytes count as text, so they stay in their piece unchanged.
    const bool blank = cp.valid && isUnicodeWhitespace(cp.value);
    if (blank && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = pos;
    }
    pos += cp.length;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// Text without a line feed, even empty, gives one line, and a final line feed adds an empty one:
// "a\r\nb\n" gives "a", "b", "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

std::string ascii_lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // The explicit range ignores the locale and leaves the bytes of multi-byte characters alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  constexpr std::string_view whitespace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(whitespace);
  return text.substr(first, last - first + 1);
}

// Empty pieces are kept, so positions stay meaningful: "a, ,b" split at ',' gives "a", "", "b".
std::vector<std::string_view> splitAndTrim(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    pieces.push_back(trim_ascii_whitespace(text.substr(0, at)));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace ambrell
