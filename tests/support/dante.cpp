/*
 * Writes a configuration for danted into a directory named after this process, runs the server on
 * a port from freePort and waits until it accepts connections. The destructor ends the server
 * before removing that directory.
 */
#include "dante.hpp"

#include "net.hpp"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace skeintest {

Dante::Dante()
    : dir(std::filesystem::temp_directory_path() / ("skein-dante-" + std::to_string(getpid()))) {
  std::filesystem::create_directories(dir);
  port = freePort();
  std::ofstream conf(dir / "danted.conf");
  conf << "logoutput: " << (dir / "danted.log").string() << "\n"
       << "internal: 127.0.0.1 port = " << port << "\nexternal: 127.0.0.1\n"
       << "socksmethod: none\nclientmethod: none\n";
  if (geteuid() == 0) conf << "user.privileged: root\nuser.unprivileged: nobody\n";
  conf << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
       << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
  // Closing flushes the text; danted, started next, could otherwise read an empty or cut file.
  conf.close();
  process = std::make_unique<ChildProcess>(
      "danted", std::vector<std::string>{"-f", (dir / "danted.conf").string(), "-p",
                                         (dir / "danted.pid").string()});
  ready = waitListening(port);
}

Dante::~Dante() {
  process.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace skeintest
