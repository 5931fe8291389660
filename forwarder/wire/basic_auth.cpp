#include "wire/basic_auth.hpp"

#include "wire/base64.hpp"

namespace skeinlet {

BasicAuth basicAuth(std::string_view authInfo) {
  constexpr std::string_view prefix = "Basic ";
  if (!authInfo.starts_with(prefix)) return {};
  auto decoded = base64Decode(authInfo.substr(prefix.size()));
  if (!decoded) return {};
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  return {decoded->substr(0, colon), decoded->substr(colon + 1), true};
}

std::string basicProxyCredentials(const UserInfo& user) {
  // Proxies compare the name and the password as they are (RFC 7617), so neither is escaped;
  // the colon is there without a password too, as the receiving side splits at it.
  return "Basic " + base64Encode(user.username + ":" + user.password);
}

}  // namespace skeinlet
