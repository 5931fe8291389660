// Starting, finding and ending processes: the client's seam over the platform's process API.
// process_posix.cpp implements it on Linux, process_win.cpp on Windows.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrell::platform {

// File name of the forwarder, shipped next to the client's executable.
#ifdef _WIN32
inline constexpr std::string_view forwarderFileName = "skeinlet.exe";
#else
inline constexpr std::string_view forwarderFileName = "skeinlet";
#endif

// Folder of the client's own executable, or the empty path when it cannot be determined.
std::filesystem::path ownFolder();

// Makes ownFolder() answer `folder` from now on (an empty path restores the real answer), so
// that tests can place a forwarder in a folder of their choosing.
void overrideOwnFolder(std::filesystem::path folder);

// Starts `program` with `args` (not through a shell), without a window, its output and errors
// going to the null device, input, working folder and environment inherited. Nothing waits
// for it and nothing of it is kept; it is reaped when it ends, so no zombie stays behind.
// It ends with the client, however the client ends (a crash or a kill included): the kernel
// kills it when its parent dies on Linux, a job object that closes with the client on Windows.
// Returns the process id, or the system's error when it could not be started.
boost::system::result<std::uint32_t> startDetachedProcess(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args);

// Ids of the processes owning a TCP socket that listens on `portText` on any local address,
// IPv4 or IPv6; one entry per listening socket, so a process listening on both is listed
// twice. An error when the system cannot be asked.
boost::system::result<std::vector<std::uint32_t>> listeningPortOwners(std::string_view portText);

// What is known about a process's executable.
struct ProcessImage {
  enum class State { running, gone, unknown } state;  // unknown: exists but cannot be inspected
  std::filesystem::path path;                         // set when running
};
ProcessImage processImage(std::uint32_t processId);

// Ends the process at once, as `taskkill /F` does. true: it was ended; false: the system
// refused (no such process, no access). An error when the kill could not even be tried.
boost::system::result<bool> killProcess(std::uint32_t processId);

}  // namespace ambrell::platform
