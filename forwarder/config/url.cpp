/*
 * Splits URL text into scheme, user information, host, path and query, and writes user information
 * back in escaped form. parseUrl works on views of its input: it drops the fragment, cuts the
 * scheme off the front and the query off the back, and then takes the authority from what is left.
 * Each cut narrows `rest`, so the order of the steps decides which delimiter counts. The helpers
 * report failure through a non-empty error string, and the first such error ends the parse.
 */
#include "config/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace skeinlet {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}
// Returns -1 for anything but a hex digit, so the result has to be tested before it enters
// arithmetic.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Part { host, userinfo, path };

// Characters that a host may hold as they are.
bool hostByteAllowed(char c) {
  if (isAlnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

struct Decoded {
  std::string text;
  std::string error;
};

// Turns %XX into bytes, checking unescaped characters only for a host; other parts rely on their
// caller for that. On error, `text` holds just what was decoded so far.
Decoded percentDecode(std::string_view s, Part part) {
  Decoded out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2 reaches
      // the size 3, so it is refused. This test also keeps the indexing below in range.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        std::string bad(s.substr(i, std::min<std::size_t>(3, s.size() - i)));
        out.error = fmt::format("invalid URL escape \"{}\"", bad);
        return out;
      }
      // In a host an escape may only stand for a byte outside ASCII, or for "%" itself.
      if (part == Part::host && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        out.error = fmt::format("invalid URL escape \"{}\"", std::string(s.substr(i, 3)));
        return out;
      }
      // "%C3" becomes 12 * 16 + 3 = 195; the loop's own increment then passes the last digit.
      out.text += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
      continue;
    }
    // The cast matters where char is signed: bytes from 0x80 up, such as raw UTF-8, would
    // otherwise be negative and be refused here.
    if (part == Part::host && static_cast<unsigned char>(c) < 0x80 && !hostByteAllowed(c)) {
      out.error = fmt::format("invalid character \"{}\" in host name", std::string(1, c));
      return out;
    }
    out.text += c;
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Checks the form alone: nothing, ":" and ":" with digits pass, whatever the number's size.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

// Returns host and port as one decoded text, brackets included: "[fe80::1%25eth0]:80" gives
// "[fe80::1%eth0]:80". The port is checked before decoding, on the text as written.
std::string parseHost(std::string_view host, std::string& error) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) {
      error = "missing ']' in host";
      return {};
    }
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      error = fmt::format("invalid port \"{}\" after host", std::string(colonPort));
      return {};
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      error = fmt::format("invalid port \"{}\" after host", std::string(colonPort));
      return {};
    }
  }
  auto decoded = percentDecode(host, Part::host);
  error = decoded.error;
  return decoded.text;
}

}  // namespace

UrlResult parseUrl(std::string_view text) {
  UrlResult result;
  // `result.url` is set only at the very end, so a failed result carries the error and no URL.
  auto fail = [&](std::string error) {
    result.error = std::move(error);
    return result;
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  // The fragment and the query are accepted and ignored.
  text = text.substr(0, text.find('#'));

  ParsedUrl url;
  std::string_view rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      url.scheme = std::string(text.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = text.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    url.hasQuery = true;
    rest = rest.substr(0, q);
  }

  if (url.scheme.empty() && !rest.starts_with('/')) {
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  // For "//u:p@h:1/x" the authority is "u:p@h:1" and `rest` becomes "/x". The query is gone by
  // now, so a slash inside it cannot be taken for the end of the authority.
  if (rest.starts_with("//")) {
    auto authorityEnd = rest.find('/', 2);
    std::string_view authority = rest.substr(
        2, authorityEnd == std::string_view::npos ? std::string_view::npos : authorityEnd - 2);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    std::string_view hostPart = authority;
    // The last "@" ends the user information and the first ":" ends the name, so "u:p@q@h" has the
    // password "p@q".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostPart = authority.substr(at + 1);
      if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
      UserInfo user;
      auto colon = userinfo.find(':');
      auto name = percentDecode(userinfo.substr(0, colon), Part::userinfo);
      if (!name.error.empty()) return fail(name.error);
      user.username = name.text;
      if (colon != std::string_view::npos) {
        auto pass = percentDecode(userinfo.substr(colon + 1), Part::userinfo);
        if (!pass.error.empty()) return fail(pass.error);
        user.password = pass.text;
        user.passwordSet = true;
      }
      url.user = user;
    }
    std::string error;
    url.host = parseHost(hostPart, error);
    if (!error.empty()) return fail(error);
  }
  // Decoded only to reject bad escapes; the path is kept as written.
  auto path = percentDecode(rest, Part::path);
  if (!path.error.empty()) return fail(path.error);
  url.rawPath = std::string(rest);
  result.url = std::move(url);
  return result;
}

std::string UserInfo::urlText() const {
  auto escape = [](const std::string& s) {
    std::string out;
    // Unsigned, so that a byte such as 0xC3 is formatted as C3 and not as a negative number.
    for (unsigned char c : s) {
      if (isAlnum(static_cast<char>(c)) ||
          std::string_view("-_.~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  // ":" and "@" inside either part are escaped, so the ":" added here is the only one and parseUrl
  // splits the text back into the same name and password.
  std::string out = escape(username);
  if (passwordSet) out += ":" + escape(password);
  return out;
}

}  // namespace skeinlet
