/*
 * Percent-encodes text one byte at a time for form bodies and query strings, so a multi-byte UTF-8
 * character becomes several escapes.
 */
#include "service/form_encoding.hpp"

namespace ambrell {

std::string form_urlencode_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // A byte yields at most three characters, so the loop never has to grow the string.
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high half of the byte comes first: 0xE9 gives "E", then "9".
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

std::string form_urlencode(const std::map<std::string, std::string>& form) {
  std::string body;
  for (const auto& [name, value] : form) {
    // Even an empty name and value leave "=" behind, so only the first pair goes without a
    // separator.
    if (!body.empty()) body += '&';
    body += form_urlencode_component(name);
    body += '=';
    body += form_urlencode_component(value);
  }
  return body;
}

}  // namespace ambrell
