// The account commands: each sends one request to the service through the direct forwarder
// and answers the reply's body unchanged, or the command's fallback text when the request
// fails.
#pragma once

#include <string>
#include <string_view>

namespace ambrell {

std::string login(std::string_view username, std::string_view password);
std::string dongtailist(std::string_view token);
std::string whitelist(std::string_view token);
std::string whitelist_save(std::string_view token, std::string_view ips);

}  // namespace ambrell
