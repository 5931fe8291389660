// Debian's dante SOCKS5 server as a peer of the tests: a config of its own on a loopback port,
// without authentication, for loopback clients.
#pragma once

#include "process.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace skeintest {

class Dante {
 public:
  // `commands` are the SOCKS5 commands that loopback clients may use ("connect", "bind" ...).
  // BIND also lets any peer connect to the bound port.
  explicit Dante(const std::string& commands = "connect");
  ~Dante();
  Dante(const Dante&) = delete;
  Dante& operator=(const Dante&) = delete;

  std::filesystem::path dir;
  int port = 0;
  std::unique_ptr<ChildProcess> process;
  bool ready = false;
};

}  // namespace skeintest
