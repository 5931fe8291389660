/*
 * Tracks where a request's body ends while its bytes pass through in pieces of any size. The head
 * picks the starting state; take() then skips counted data in blocks and hands chunked framing
 * byte by byte to framingByte(), which moves the state on. The state outlives each call, so a
 * piece may end anywhere, even between CR and LF. remaining_ has two uses: it builds up a chunk's
 * size from its digits, then counts that chunk's data down.
 */
#include "wire/http_body.hpp"

#include <algorithm>
#include <charconv>

namespace skeinlet {

namespace http = boost::beast::http;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk's size has at most this many hex digits: 2^60 bytes are more than anyone sends.
constexpr int maxSizeDigits = 15;

}  // namespace

RequestBodyEnd RequestBodyEnd::of(const http::fields& head) {
  // The last coding of the last Transfer-Encoding line decides; a Content-Length beside it
  // does not count.
  std::string_view lastCoding;
  bool coded = false;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    coded = true;
    for (auto coding : http::token_list(field.value())) lastCoding = coding;
  }
  // "gzip, chunked" is followed as chunked; "chunked, gzip" counts as no body.
  if (coded) return boost::beast::iequals(lastCoding, "chunked") ? chunked() : none();
  auto length = head.find(http::field::content_length);
  if (length == head.end()) return none();
  const std::string_view text = length->value();
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end is compared too: "12abc" gives no body,
  // like a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return none();
  return ofLength(value);
}

std::size_t RequestBodyEnd::take(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && state_ != State::ended) {
    if (state_ == State::data) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - used));
      used += n;
      remaining_ -= n;
      // remaining_ is 0 again here, which the next chunk's size relies on to start from.
      if (remaining_ == 0) state_ = chunkedBody_ ? State::dataEnd : State::ended;
      continue;
    }
    // The offending byte is not counted as used, so the caller sees it as lying behind the body.
    if (!framingByte(bytes[used])) {
      state_ = State::ended;
      break;
    }
    ++used;
  }
  return used;
}

bool RequestBodyEnd::framingByte(char c) {
  // The end of a line: LF, after an optional CR.
  auto lineEnd = [this, c](State next) {
    if (c == '\r' && !sawCr_) {
      sawCr_ = true;
      return true;
    }
    if (c != '\n') return false;
    sawCr_ = false;
    state_ = next;
    return true;
  };
  switch (state_) {
    case State::size: {
      if (!sawCr_) {
        if (int v = hexValue(c); v >= 0) {
          // Fifteen digits fill at most 60 bits, so remaining_ cannot overflow; leading zeros
          // count as well. "1a" gives 1 * 16 + 10 = 26.
          if (++sizeDigits_ > maxSizeDigits) return false;
          remaining_ = remaining_ * 16 + static_cast<unsigned>(v);
          return true;
        }
        if (sizeDigits_ == 0) return false;
        if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::extension;
          return true;
        }
      }
      if (sizeDigits_ == 0) return false;
      const bool last = remaining_ == 0;
      if (!lineEnd(last ? State::trailerLine : State::data)) return false;
      // A CR leaves the state as it is, and the count must last until the LF, which would
      // otherwise fail the digit check above.
      if (state_ != State::size) sizeDigits_ = 0;
      return true;
    }
    case State::extension: {
      if (c != '\r' && c != '\n' && !sawCr_) return true;
      const bool last = remaining_ == 0;
      if (!lineEnd(last ? State::trailerLine : State::data)) return false;
      if (state_ != State::extension) sizeDigits_ = 0;
      return true;
    }
    case State::dataEnd:
      if (!lineEnd(State::size)) return false;
      return true;
    case State::trailerLine:
      // A line end right at the start of a line is the blank one that closes the body, as in
      // "0\r\n\r\n".
      if (sawCr_ || c == '\r' || c == '\n') return lineEnd(State::ended);
      state_ = State::trailerText;
      return true;
    case State::trailerText:
      // After a CR only LF is accepted, so a lone CR inside a trailer line breaks the framing.
      if (c != '\r' && c != '\n' && !sawCr_) return true;
      return lineEnd(State::trailerLine);
    case State::data:
    case State::ended:
      break;
  }
  return false;
}

}  // namespace skeinlet
