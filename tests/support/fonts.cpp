/*
 * Runs the private-fonts script on the folder and puts the path it prints into this process's
 * environment, which programs started later inherit.
 */
#include "fonts.hpp"

#include "process.hpp"

#include <cstdlib>

namespace skeintest {

bool usePrivateFonts(const std::filesystem::path& folder, std::string& problem) {
  const auto made = runToEnd(std::string(SKEIN_SOURCE_DIR) + "/tests/support/private-fonts",
                             {folder.string()}, std::chrono::seconds(20));
  std::string file = made.output;
  while (!file.empty() && file.back() == '\n') file.pop_back();
  // The output holds standard error too, so on failure the same text serves as the reason.
  if (made.status != 0 || file.empty()) {
    problem = file.empty() ? "tests/support/private-fonts failed" : file;
    return false;
  }
  // Fontconfig reads this file alone: neither the machine's configuration nor the user's.
  ::setenv("FONTCONFIG_FILE", file.c_str(), 1);
  ::unsetenv("FONTCONFIG_PATH");
  ::unsetenv("FONTCONFIG_SYSROOT");
  return true;
}

}  // namespace skeintest
