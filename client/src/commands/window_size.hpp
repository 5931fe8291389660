// The window command: resizing the window a command came from.
#pragma once

#include <cstdint>

namespace ambrell {

// The window a command came from, as far as the commands need it.
class CommandWindow {
 public:
  virtual ~CommandWindow() = default;
  // Sets the inner size in physical pixels; false when the host fails.
  virtual bool set_inner_size(std::uint32_t width, std::uint32_t height) = 0;
};

// Sets the window's inner size in physical pixels, a negative value counting as 0. A window
// that cannot be resized ends the program.
void set_window_size(std::int32_t width, std::int32_t height, CommandWindow* window);

}  // namespace ambrell
