/*
 * Turns a reply body into UTF-8 text, with a fallback in place of an error when the charset is
 * unusable. A byte order mark decides first, then the charset in the content type, and without
 * either the body is read as UTF-8. Other charsets go through iconv, and labels it does not know
 * end in the lossy UTF-8 decoding.
 */
#include "service/text_decoding.hpp"

#include "platform/text.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <vector>

namespace ambrell {
namespace {

// Walks the parameters behind the media type: text/html; charset="GBK" gives gbk.
std::optional<std::string> charsetOf(std::string_view contentType) {
  std::size_t start = contentType.find(';');
  while (start != std::string_view::npos) {
    // For the last parameter this is npos, which makes the length below larger than the rest, so
    // substr takes all of it.
    const std::size_t end = contentType.find(';', start + 1);
    const std::string_view parameter =
        trim_ascii_whitespace(contentType.substr(start + 1, end - start - 1));
    const auto equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        ascii_lower_case(trim_ascii_whitespace(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trim_ascii_whitespace(parameter.substr(equals + 1));
      // The size test keeps a single quote character from counting as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return ascii_lower_case(value);
    }
    start = end;
  }
  return std::nullopt;
}

// Decodes with iconv into UTF-8; each undecodable byte becomes U+FFFD. None when iconv does
// not know the charset.
std::optional<std::string> decodeWithIconv(std::string_view body, const std::string& charset) {
  iconv_t converter = iconv_open("UTF-8", charset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> chunk(4096);
  char* in = const_cast<char*>(body.data());
  size_t inLeft = body.size();
  while (inLeft > 0) {
    char* next = chunk.data();
    size_t outLeft = chunk.size();
    const size_t rc = iconv(converter, &in, &inLeft, &next, &outLeft);
    out.append(chunk.data(), chunk.size() - outLeft);
    // E2BIG only means the chunk is full; its content is already appended, so the loop goes on
    // with an empty one.
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";
    if (errno == EINVAL) break;  // truncated sequence at the end
    ++in;                        // EILSEQ: step over the offending byte
    --inLeft;
    // Returns the converter to its initial shift state, so the damaged sequence does not affect
    // what follows.
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(converter);
  return decodeUtf8Lossy(out);
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view contentType) {
  std::optional<std::string> charset = charsetOf(contentType);
  // A mark overrides the label, and is removed so that it does not appear in the text.
  if (body.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
    charset = "utf-8";
  } else if (body.starts_with("\xFF\xFE")) {
    body.remove_prefix(2);
    // The byte order has to be named, since the mark that showed it is gone.
    charset = "utf-16le";
  } else if (body.starts_with("\xFE\xFF")) {
    body.remove_prefix(2);
    charset = "utf-16be";
  }
  if (!charset || *charset == "utf-8" || *charset == "utf8") return decodeUtf8Lossy(body);
  // Pages labelled with the older Chinese code pages are written in their superset.
  if (*charset == "gb2312" || *charset == "gbk" || *charset == "x-gbk") charset = "gb18030";
  // Only plain charset labels reach iconv, never a name with path or option syntax.
  const bool plainLabel = !charset->empty() && charset->size() < 40 &&
                          std::all_of(charset->begin(), charset->end(), [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                                   c == '_' || c == '.' || c == ':';
                          });
  if (!plainLabel) return decodeUtf8Lossy(body);
  if (auto decoded = decodeWithIconv(body, *charset)) return *decoded;
  return decodeUtf8Lossy(body);
}

}  // namespace ambrell
