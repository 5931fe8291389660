// An X server of the test's own (Xvfb) and the few window operations the window's tests need.
#pragma once

#include "process.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

typedef struct _XDisplay Display;

namespace ambrelltest {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  bool hasMinSize = false;
  bool hasMaxSize = false;
  int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
};

class X11Session {
 public:
  // Starts Xvfb on a free display; `ok()` tells whether it came up.
  X11Session();
  ~X11Session();
  bool ok() const { return display_ != nullptr; }
  std::string displayName() const { return ":" + std::to_string(number_); }

  // The id of the top-level window with this title, waiting at most `limit` for it.
  std::optional<unsigned long> findWindow(const std::string& title,
                                          std::chrono::milliseconds limit);
  bool windowExists(const std::string& title);
  std::optional<WindowGeometry> geometry(unsigned long window);
  // What the title bar's close button sends: WM_DELETE_WINDOW.
  void requestClose(unsigned long window);
  // xdotool: focus the window, then press the keys ("Escape", "alt+y").
  bool pressKeys(unsigned long window, const std::string& keys);
  // Clicks at (x, y) of the window; with `restAt`, the pointer then moves there.
  bool click(unsigned long window, int x, int y,
             std::optional<std::pair<int, int>> restAt = std::nullopt);
  bool screenshot(unsigned long window, const std::string& path);
  // Opens a plain window of the test's own over the whole screen, above every other.
  std::optional<unsigned long> openCoveringWindow();
  // Whether top-level `window` lies above top-level `other`.
  bool isAbove(unsigned long window, unsigned long other);
  // Takes screenshots until one shows more than one colour, for at most `limit`.
  bool screenshotWhenDrawn(unsigned long window, const std::string& path,
                           std::chrono::milliseconds limit);

 private:
  std::unique_ptr<skeintest::ChildProcess> server_;
  Display* display_ = nullptr;
  int number_ = 0;
};

}  // namespace ambrelltest
