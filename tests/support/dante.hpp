// Dante, a real SOCKS5 server, started on a loopback port for one test: no authentication,
// CONNECT from loopback clients only.
#pragma once

#include "process.hpp"

#include <filesystem>
#include <memory>

namespace skeintest {

struct Dante {
  Dante();
  ~Dante();
  Dante(const Dante&) = delete;
  Dante& operator=(const Dante&) = delete;

  std::filesystem::path dir;
  int port = 0;
  std::unique_ptr<ChildProcess> process;
  bool ready = false;
};

}  // namespace skeintest
