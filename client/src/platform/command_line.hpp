// Windows command-line quoting. Shared code: the Windows process start uses it, and it is
// tested everywhere.
#pragma once

#include <string>
#include <vector>

namespace ambrell::platform {

// One command line from `args` (UTF-8) that CommandLineToArgvW and the C runtime split back
// into exactly `args`: an argument that is empty or holds a blank, tab, line feed or quote is
// put in quotes, with the backslashes in front of a quote (or of the closing quote) doubled.
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace ambrell::platform
