// Reply bodies as text: the charset that the reply names, decoded to UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace ambrell {

// `body` decoded to UTF-8 by the charset of `contentType`: a byte-order mark decides first and
// is dropped; UTF-8 when no charset is named or it is unknown; undecodable bytes become U+FFFD.
std::string decode_body(std::string_view body, std::string_view contentType);

}  // namespace ambrell
