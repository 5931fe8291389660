// Basic proxy credentials (RFC 7617): the Proxy-Authorization value a client sends, and the one
// sent to HTTP hops.
#pragma once

#include "config/url.hpp"

#include <string>
#include <string_view>

namespace skeinlet {

struct BasicAuth {
  std::string username;
  std::string password;
  bool ok = false;
};
// Reads a Proxy-Authorization value of the form "Basic " base64(user:password).
BasicAuth basicAuth(std::string_view authInfo);

// "Basic " and the base64 of the user name, ":" and the password (empty when none was given).
std::string basicProxyCredentials(const UserInfo& user);

}  // namespace skeinlet
