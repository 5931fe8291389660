// URLs in the generic syntax that node texts use, and the user information they carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skeinlet {

struct UserInfo {
  std::string username;
  std::string password;
  bool passwordSet = false;

  // The user information in URL text form: name, and ":" and password when one was given,
  // every byte other than a letter, a digit or - _ . ~ $ & + , ; = written as %XX.
  std::string urlText() const;
};

// The parts of a URL in the generic syntax that nodes use.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::optional<UserInfo> user;
  std::string host;  // host and port, percent-decoded
  std::string rawPath;
  std::string rawQuery;
  bool hasQuery = false;  // a "?" was there, even with nothing after it
};

// Parses a URL; on failure the text is the reason (without the URL itself).
struct UrlResult {
  std::optional<ParsedUrl> url;
  std::string error;
};
UrlResult parseUrl(std::string_view text);

}  // namespace skeinlet
