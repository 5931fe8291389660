// The per-user system proxy, switched on to a local forwarder and off again.
#pragma once

#include "local/operations_lock.hpp"
#include "platform/internet_settings.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ambrell {

// The bypass list written with every switch-on.
inline constexpr std::string_view proxyOverrideList = "localhost;127.0.0.1;10.*;172.*;192.*";

// Switches the system proxy on, to "host:port", when host is not empty; off otherwise. A
// failure is dropped: the system proxy is a convenience that must not stop a connect.
void apply_local_proxy(std::string_view host, std::string_view port);
// The same, for a caller that already holds the lock of the local operations.
void apply_local_proxy(std::string_view host, std::string_view port,
                       const LocalOperationsLock& held);

// Switches the system proxy off when it is on to 127.0.0.1 at a port on which nothing listens:
// only a client that ended without its exit (a crash, a kill) leaves that behind, and every
// program following the setting would meet a closed port. true when it switched off.
bool switch_off_left_over_proxy();

// Wanted state of the system proxy: the server text when on, none when off.
using ProxyState = std::optional<std::string>;

using InternetSettingsOpener =
    std::function<boost::system::result<std::unique_ptr<platform::InternetSettingsKey>>()>;

// Writes the state: on sets ProxyServer (text), ProxyEnable (1) and ProxyOverride (the bypass
// list) in that order; off deletes ProxyServer (already absent is fine) and sets ProxyEnable
// to 0. Stops at the first failing step and returns its error.
boost::system::error_code write_inet_proxy_settings(const ProxyState& state);
boost::system::error_code write_inet_proxy_settings(const ProxyState& state,
                                                    const InternetSettingsOpener& openKey);

}  // namespace ambrell
