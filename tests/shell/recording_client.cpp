// The windowed program as the window's tests run it: the real start-up and window, with
// stand-ins for the client's core. Every call is written, one JSON object a line, to the file
// named by AMBRELL_TEST_RECORD, and a few commands answer the test pages.
#include "app/window.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ambrell {

namespace {

void writeRecord(const nlohmann::json& entry) {
  static std::mutex mutex;
  const char* path = std::getenv("AMBRELL_TEST_RECORD");
  if (!path) return;
  std::lock_guard lock(mutex);
  std::ofstream(path, std::ios::app) << entry.dump() << std::endl;
}

const boost::system::result<std::string>& recordApiPort() {
  static const boost::system::result<std::string> port =
      std::getenv("AMBRELL_TEST_NO_PORT")
          ? boost::system::result<std::string>(make_error_code(boost::system::errc::address_in_use))
          : boost::system::result<std::string>(std::string("39999"));
  writeRecord({{"call", "API_PORT"}});
  return port;
}

void recordStartDirectForwarder(std::string_view port) {
  writeRecord({{"call", "start_direct_forwarder"}, {"port", port}});
}

void answerTestCommand(platform::CommandCall& call) {
  if (call.name == "record") {
    writeRecord({{"call", "record"}, {"args", call.args}});
    return call.reply.resolve(nullptr);
  }
  if (call.name == "echo") return call.reply.resolve(call.args.dump());
  if (call.name == "silent") return;
  if (call.name == "throw") throw std::runtime_error("the command broke");
  call.reply.reject("command " + call.name + " not found");
}

// The thread that runs the event loop: the one that enters main.
const std::thread::id loopThread = std::this_thread::get_id();

void recordExitSystem() {
  writeRecord(
      {{"call", "exit_system"}, {"onLoopThread", std::this_thread::get_id() == loopThread}});
}

}  // namespace
}  // namespace ambrell

int main() {
  using namespace ambrell;
  return client_main(
      {recordApiPort, recordStartDirectForwarder, answerTestCommand, recordExitSystem});
}
