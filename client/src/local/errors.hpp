// Error values of the client's own operations, next to the system's error codes.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>

namespace ambrell {

enum class client_errc {
  no_free_port = 1,  // every port from the start up to 65535 is in use
  address_refused,   // an upstream address that failed the address test
  exiting,           // the client is shutting down and starts no forwarder any more
};

const boost::system::error_category& client_category() noexcept;

inline boost::system::error_code make_error_code(client_errc e) noexcept {
  return {static_cast<int>(e), client_category()};
}

}  // namespace ambrell

template <>
struct boost::system::is_error_code_enum<ambrell::client_errc> : std::true_type {};
