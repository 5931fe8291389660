// The system's proxy configuration as the service requests follow it when they name no proxy:
// the proxy environment variables, then the current user's Internet Settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ambrell {

// The proxy named for `scheme` ("http" or "https") by HTTP_PROXY / HTTPS_PROXY, then ALL_PROXY
// (lower case first, then upper case); none when no such variable is set and not empty.
std::optional<std::string> proxy_from_environment(std::string_view scheme);

// The Internet Settings proxy for a request to `host` over `scheme`, when enabled: ProxyServer
// is "host:port" for every scheme, or "http=host:port;https=host:port;..." per scheme. A host
// matching an entry of ProxyOverride ("*" wildcards; "<local>" for names without a dot) goes
// direct, and so does an address inside an entry that names a range ("127.0.0.0/8", "::1/128").
std::optional<std::string> proxy_from_internet_settings(std::string_view scheme,
                                                        std::string_view host,
                                                        std::string_view proxyServer,
                                                        std::string_view proxyOverride);

// Both of the above in order, reading the settings from the per-user store; none: direct.
std::optional<std::string> system_proxy_for(std::string_view scheme, std::string_view host);

}  // namespace ambrell
