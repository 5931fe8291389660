// Reading the listening sockets' owners out of the output of Windows' `netstat -aon`. Shared
// code: the Windows port query uses it, and it is tested everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ambrell::platform {

// A process id as netstat prints it: decimal digits with an optional leading "+", at most
// 4294967295. Anything else is unreadable.
std::optional<std::uint32_t> parseProcessId(std::string_view field);

// The process id of every line of `output` that holds ":" followed by `portText` and also
// "LISTENING", in the order of the lines; a process listening twice (IPv4 and IPv6) is listed
// twice. Lines whose last field is not a process id are passed over. A typical line:
//   "  TCP    127.0.0.1:49999        0.0.0.0:0              LISTENING       5120\r"
std::vector<std::uint32_t> listeningProcessIds(std::string_view output, std::string_view portText);

}  // namespace ambrell::platform
