// A local SOCKS5 server (Debian's danted) without authentication, on a loopback port of its own.
#pragma once

#include "process.hpp"

#include <filesystem>
#include <memory>

namespace skeintest {

struct Dante {
  Dante();
  ~Dante();
  std::filesystem::path dir;
  int port = 0;
  std::unique_ptr<ChildProcess> process;
  bool ready = false;
};

}  // namespace skeintest
