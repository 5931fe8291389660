// Text helpers shared by every platform: lossy UTF-8 decoding, splitting at white space,
// ASCII case and trimming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ambrell {

// `bytes` as valid UTF-8: each maximal invalid sequence becomes U+FFFD, as the WHATWG decoder
// does, so a tool's output in an unexpected code page still yields readable ASCII fields.
std::string decodeUtf8Lossy(std::string_view bytes);

// Pieces of valid UTF-8 `text` between runs of Unicode white space; empty pieces dropped.
std::vector<std::string_view> splitAtWhitespace(std::string_view text);

// Lines of `text` split at each line feed; a carriage return ending a line is dropped.
std::vector<std::string_view> splitLines(std::string_view text);

// `text` with its ASCII letters in lower case and every other byte as it is.
std::string ascii_lower_case(std::string_view text);

// Pieces of `text` between each `separator`, each without ASCII white space at its ends; empty
// pieces are kept, so there is always one more piece than separators.
std::vector<std::string_view> splitAndTrim(std::string_view text, char separator);

// `text` without the ASCII white space (blank, tab, line feed, carriage return, vertical tab,
// form feed) at its two ends.
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace ambrell
