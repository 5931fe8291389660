#include "local/forwarders.hpp"

#include "local/errors.hpp"
#include "local/operations_lock.hpp"
#include "local/proxy_switch.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <vector>

namespace ambrell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view loopbackHost = "127.0.0.1";

bool exiting = false;  // guarded by the lock of the local operations

// Installed next to the client; an unknown own folder leaves the bare name at the root.
fs::path forwarderPath() {
  std::string path = platform::ownFolder().string();
  path += fs::path::preferred_separator;
  path += platform::forwarderFileName;
  return path;
}

bool isForwarderImage(const fs::path& image) {
  const std::string name = image.filename().string();
#ifdef _WIN32
  return std::equal(name.begin(), name.end(), platform::forwarderFileName.begin(),
                    platform::forwarderFileName.end(), [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
#else
  return name == platform::forwarderFileName;
#endif
}

boost::system::result<std::uint32_t> startForwarder(const std::vector<std::string>& args,
                                                    const LocalOperationsLock&) {
  auto started = platform::startDetachedProcess(forwarderPath(), args);
  if (!started)
    std::cerr << "Failed to start the child process: " << started.error().message() << "\n";
  return started;
}

// Ends the process listed as listening on the port, when it is a forwarder. false when the
// kill could not be run at all, which ends the stop.
bool endListener(std::uint32_t processId) {
  const platform::ProcessImage image = platform::processImage(processId);
  // A process that is gone is still handed to the kill, which then reports the failure, as
  // for a forwarder listed twice (IPv4 and IPv6) whose first listing already ended it.
  if (image.state == platform::ProcessImage::State::unknown ||
      (image.state == platform::ProcessImage::State::running && !isForwarderImage(image.path))) {
    std::cerr << "Process with PID " << processId << " is not " << platform::forwarderFileName
              << "; left running\n";
    return true;
  }
  const auto killed = platform::killProcess(processId);
  if (!killed) {
    std::cerr << "Failed to execute command: " << killed.error().message() << "\n";
    return false;
  }
  if (*killed) {
    std::cout << "Process with PID " << processId << " is terminated successfully.\n" << std::flush;
  } else {
    std::cerr << "Failed to terminate process with PID " << processId << "\n";
  }
  return true;
}

}  // namespace

void start_direct_forwarder(std::string_view port) {
  const auto lock = lock_local_operations();
  if (exiting) return;
  (void)startForwarder({"-L", std::string(loopbackHost) + ":" + std::string(port)}, lock);
}

bool is_valid_upstream_address(std::string_view ip, std::string_view port) {
  const bool ipValid = !ip.empty() && std::all_of(ip.begin(), ip.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
  if (!ipValid || port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

boost::system::result<std::string> start_upstream_forwarder(std::string_view user,
                                                            std::string_view password,
                                                            std::string_view ip,
                                                            std::string_view port,
                                                            std::string_view local_port) {
  if (!is_valid_upstream_address(ip, port)) return make_error_code(client_errc::address_refused);
  const auto lock = lock_local_operations();
  if (exiting) return make_error_code(client_errc::exiting);
  apply_local_proxy(loopbackHost, local_port, lock);
  const std::string chainNode = "socks://" + std::string(user) + ":" + std::string(password) + "@" +
                                std::string(ip) + ":" + std::string(port);
  const auto started = startForwarder(
      {"-L", std::string(loopbackHost) + ":" + std::string(local_port), "-F", chainNode}, lock);
  if (!started) {
    // Programs following the system proxy would meet a closed port.
    apply_local_proxy({}, {}, lock);
    return started.error();
  }
  return std::string("success");
}

void stop_forwarder(std::string_view port) {
  const auto lock = lock_local_operations();
  apply_local_proxy({}, {}, lock);
  const auto owners = platform::listeningPortOwners(port);
  if (!owners) {
    std::cerr << "Failed to execute command: " << owners.error().message() << "\n";
    return;
  }
  for (const std::uint32_t processId : *owners) {
    if (!endListener(processId)) return;
  }
}

void begin_exit() {
  const auto lock = lock_local_operations();
  exiting = true;
}

void cancel_exit_for_testing() {
  const auto lock = lock_local_operations();
  exiting = false;
}

}  // namespace ambrell
