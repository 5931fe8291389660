// The application/x-www-form-urlencoded serialisation that the service expects.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ambrell {

// Encodes text byte by byte from its UTF-8 form: ASCII letters, digits, "*", "-", "." and "_"
// as they are, a space as "+", every other byte as "%" and two upper-case hex digits.
std::string form_urlencode_component(std::string_view text);

// "name=value" pairs of the map, in its order, joined by "&".
std::string form_urlencode(const std::map<std::string, std::string>& form);

}  // namespace ambrell
