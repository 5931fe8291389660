// The built forwarder, started for one test on loopback ports.
#pragma once

#include "net.hpp"
#include "process.hpp"

#include <memory>
#include <string>
#include <vector>

namespace skeintest {

class Forwarder {
 public:
  // Starts skeinlet with `args` and waits until `port` accepts connections.
  Forwarder(const std::vector<std::string>& args, int port, const std::string& workDir = {});
  bool ready() const { return ready_; }
  ChildProcess& process() { return *process_; }
  std::string output() const { return process_->output(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

std::string skeinletBinary();

}  // namespace skeintest
