// Blocking HTTP requests to the service, one new libcurl client per call.
#pragma once

#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ambrell {

// Header name to value, at most one value a name. Entries reach the wire in the map's order,
// which no peer may depend on.
using HeaderMap = std::map<std::string, std::string>;
// Form field name to value, sent as application/x-www-form-urlencoded.
using FormMap = std::map<std::string, std::string>;

// What went wrong with a request, in the HTTP client's words.
struct TransportError {
  std::string description;
};

// The reply body decoded to UTF-8 text, whatever the reply's status, or a transport error.
// A body larger than maxReplyBodyBytes is refused as a transport error: no reply of the service
// comes near it, and a page must not be handed one.
using RequestResult = boost::system::result<std::string, TransportError>;

// GET url. With a proxy, every scheme goes through that HTTP proxy (https as a CONNECT tunnel);
// without, the system's proxy configuration decides (see proxy_lookup.hpp).
RequestResult http_get(std::string_view url, const std::optional<HeaderMap>& headers,
                       const std::optional<std::string>& proxy);

// POST url with the form as the body; the form's Content-Type replaces any of `headers`.
RequestResult http_post(std::string_view url, const FormMap& form,
                        const std::optional<HeaderMap>& headers,
                        const std::optional<std::string>& proxy);

inline constexpr std::size_t maxReplyBodyBytes = 16 * 1024 * 1024;

// The two time limits of every request: for the reply's head (connecting, sending and
// following redirects included) and then for its body.
struct RequestLimits {
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  std::chrono::milliseconds body{std::chrono::seconds(30)};
};

// Replaces the limits of every later request; tests use short ones.
void set_request_limits_for_testing(RequestLimits limits);

}  // namespace ambrell

// boost::system::result needs to know how to throw a TransportError from value().
namespace ambrell {
[[noreturn]] void throw_exception_from_error(const TransportError& error,
                                             const boost::source_location& location);
}
