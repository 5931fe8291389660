/*
 * Checks a whole-text UTF-8 validator, isUtf8, and an incremental one, Utf8Check, against the same
 * expectations. One test encodes every code point up to U+10FFFF and expects only the surrogates
 * to be refused. A table of hand-written byte strings then goes through isUtf8, through Utf8Check
 * in two writes at every split, and through it again one byte at a time.
 */
#include "wire/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skeinlet {
namespace {

// Applies the bit layout without refusing surrogates, so the exhaustive test can feed their
// three-byte forms to the validator. U+20AC, for instance, becomes E2 82 AC.
std::string encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
  return out;
}

bool isSurrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}

TEST(Utf8Check, EveryCodePointButTheSurrogatesIsText) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(isUtf8(encode(cp)), !isSurrogate(cp)) << std::hex << "U+" << std::uint32_t(cp);
  }
}

struct Case {
  const char* what;
  std::string bytes;
  bool valid;
  // Where a piece that cannot become valid first shows, for an invalid text that fails before
  // its end; npos when it only fails for being unfinished.
  std::size_t failsAt;
};

std::vector<Case> cases() {
  const auto npos = std::string::npos;
  std::string longAscii(40, 'a');
  std::string badInLongAscii = longAscii;
  // Index 13 falls in the second eight-byte group, with plain ASCII on both sides.
  badInLongAscii[13] = char(0xFF);
  return {
      {"empty", "", true, npos},
      {"ASCII longer than a word", longAscii, true, npos},
      {"a bad byte inside long ASCII", badInLongAscii, false, 13},
      {"mixed widths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", true, npos},
      {"a lone continuation byte", "\x80", false, 0},
      {"C0 and C1 never start a character", "\xC1\xBF", false, 0},
      {"F5 and above never appear", "\xF5\x80\x80\x80", false, 0},
      {"an overlong three-byte form", "\xE0\x9F\xBF", false, 1},
      {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", false, 1},
      {"a surrogate", "\xED\xA0\x80", false, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, 1},
      {"a character cut short by ASCII", "\xE2\x82z", false, 2},
      {"a character left unfinished", "ok\xF0\x9F\x98", false, npos},
  };
}

TEST(Utf8Check, TableWholeAndInEverySplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isUtf8(c.bytes), c.valid);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    // Both ends are included, so one of the two writes is empty at split 0 and at the full size.
    // The && chain stops at the first refusal, so a failed check is not fed further.
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      Utf8Check check;
      bool ok = check.write(bytes, split) && check.write(bytes + split, c.bytes.size() - split) &&
                check.finish();
      EXPECT_EQ(ok, c.valid) << "split at " << split;
    }
    // Byte by byte, a text that cannot become valid fails at the byte that shows it.
    Utf8Check check;
    // Stays npos when every write is accepted; finish() is not called here, so an unfinished
    // character does not count as a failure.
    std::size_t failedAt = std::string::npos;
    for (std::size_t i = 0; i < c.bytes.size() && failedAt == std::string::npos; ++i) {
      if (!check.write(bytes + i, 1)) failedAt = i;
    }
    EXPECT_EQ(failedAt, c.failsAt);
  }
}

TEST(Utf8Check, ResetForgetsAnUnfinishedCharacter) {
  Utf8Check check;
  // E2 opens a three-byte character, so write() accepts it while finish() must refuse.
  const std::uint8_t lead = 0xE2;
  ASSERT_TRUE(check.write(&lead, 1));
  EXPECT_FALSE(check.finish());
  check.reset();
  EXPECT_TRUE(check.finish());
}

}  // namespace
}  // namespace skeinlet
