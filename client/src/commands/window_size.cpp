/*
 * Fits the requested size to the host's unsigned parameters and treats a missing window like a
 * failed resize.
 */
#include "commands/window_size.hpp"

#include <cstdlib>
#include <iostream>

namespace ambrell {

void set_window_size(std::int32_t width, std::int32_t height, CommandWindow* window) {
  const auto physical = [](std::int32_t value) {
    // Converted directly, -1 would become 4294967295.
    return value < 0 ? 0u : static_cast<std::uint32_t>(value);
  };
  if (!window || !window->set_inner_size(physical(width), physical(height))) {
    std::cerr << "Failed to set the window size\n";
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace ambrell
