// The standard base64 encoding, with padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skeinlet {

std::string base64Encode(std::string_view bytes);
// The bytes of a base64 text; nothing when it is not whole groups of the alphabet, padded at the
// very end only. Line breaks are skipped.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace skeinlet
