// Forwarder processes and the per-user system proxy.
//
// The client keeps no record of the forwarders it starts: a forwarder is known by the local
// port it listens on and is stopped by asking the system who listens there. Every operation
// here takes one process-wide lock, so that the exit (on the confirmation's thread) and a
// connect or disconnect (on the window's thread) never interleave their steps.
#pragma once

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

// Starts a forwarder listening on 127.0.0.1 at `port`, with no chain. Failures are written
// to standard error.
void start_direct_forwarder(std::string_view port);

// Whether `ip` (a host name or dotted IPv4 address) and `port` (1 to 65535) may be given to a
// chained forwarder.
bool is_valid_upstream_address(std::string_view ip, std::string_view port);

// Tests ip and port, switches the system proxy on to 127.0.0.1:local_port and starts a
// forwarder on 127.0.0.1:local_port whose chain is the SOCKS5 proxy at ip:port. "success"
// when the process started; otherwise the reason: client_errc::address_refused (nothing was
// done), client_errc::exiting, or the system's error (the proxy is switched off again).
boost::system::result<std::string> start_upstream_forwarder(std::string_view user,
                                                            std::string_view password,
                                                            std::string_view ip,
                                                            std::string_view port,
                                                            std::string_view local_port);

// Switches the system proxy off, then ends every forwarder listening on `port`. A process on
// that port that is not a forwarder is reported and left running.
void stop_forwarder(std::string_view port);

// From now on no forwarder is started. The exit calls it before stopping the forwarders, so a
// connect that is still busy with its service request cannot start one after the stops.
void begin_exit();

// Undoes begin_exit, so that one test run can check both sides.
void cancel_exit_for_testing();

}  // namespace ambrell
