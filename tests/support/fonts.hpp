// The window and page tests' own fonts (tests/support/private-fonts): only the fonts that
// scripts/install-deps installs, the same families resolving to them on every machine, so that
// a page lays out alike whatever else the machine has.
#pragma once

#include <filesystem>
#include <string>

namespace skeintest {

// Makes the configuration in `folder` and names it in this process's environment
// (FONTCONFIG_FILE), so every program started from now on draws with those fonts alone. false,
// with the reason in `problem`, when it could not be made (a font missing).
bool usePrivateFonts(const std::filesystem::path& folder, std::string& problem);

}  // namespace skeintest
