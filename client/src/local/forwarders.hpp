// The forwarder processes: the direct one that carries the service requests and the chained
// one of a connect.
//
// The client keeps no record of the forwarders it starts: a forwarder is known by the local
// port it listens on and is stopped by asking the system who listens there. Every operation
// here holds the lock of the local operations (operations_lock.hpp).
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace ambrell {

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
