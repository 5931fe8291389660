/*
 * Runs a private Xvfb server and lets a test find, inspect, drive and photograph the windows on
 * it. The constructor starts the server and opens display_, the one connection that the window
 * queries share. Keys, clicks and pictures go through xdotool and import instead, which get no
 * display on their command line and so depend on DISPLAY in their environment. Windows are passed
 * around as numeric ids, usually obtained from findWindow first.
 */
#include "x11_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace ambrelltest {

namespace {

std::string windowTitle(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  // The length 1024 counts 32-bit units, so at most 4096 bytes of title are read. A window without
  // this property leaves data null and yields an empty title.
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

// Looks only at the direct children of root and wants the exact title. If several windows share
// it, the lowest in the stack wins, as XQueryTree lists from the bottom up.
std::optional<Window> searchTree(Display* display, Window root, const std::string& title) {
  Window parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (windowTitle(display, children[i]) == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// The first element is the program and the rest its arguments, so command must not be empty.
bool runTool(const std::vector<std::string>& command) {
  std::vector<std::string> args(command.begin() + 1, command.end());
  auto result = skeintest::runToEnd(command.front(), args, std::chrono::seconds(10));
  return result.status == 0;
}

std::string hexId(unsigned long window) {
  std::ostringstream out;
  out << "0x" << std::hex << window;
  return out.str();
}

}  // namespace

X11Session::X11Session() {
  // Windows come and go while the tests look at them; a vanished one is simply not found.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (int attempt = 0; attempt < 20 && !display_; ++attempt) {
    // Display numbers fall between 300 and 899, and each retry moves on by 13. Process 1000 tries
    // 7000 % 600 + 300 = 700 first, then 713.
    number_ = 300 + static_cast<int>((::getpid() * 7 + attempt * 13) % 600);
    // An X server keeps this lock file for its display number, so the number may already be taken.
    if (std::filesystem::exists("/tmp/.X" + std::to_string(number_) + "-lock")) continue;
    server_ = std::make_unique<skeintest::ChildProcess>(
        "Xvfb",
        std::vector<std::string>{displayName(), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The server needs a moment before it accepts connections. If it exits early, for instance
    // because the number was taken meanwhile, the loop ends at once and the next attempt begins.
    while (!display_ && server_->running() && std::chrono::steady_clock::now() < deadline) {
      display_ = XOpenDisplay(displayName().c_str());
      if (!display_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

X11Session::~X11Session() {
  // The connection closes while the server still runs; Xlib by default ends the whole process when
  // it finds its server gone.
  if (display_) XCloseDisplay(display_);
  if (server_) {
    server_->kill(SIGTERM);
    server_->waitExit(std::chrono::seconds(5));
  }
}

std::optional<unsigned long> X11Session::findWindow(const std::string& title,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The search runs at least once, even with a limit of zero.
  do {
    if (auto found = searchTree(display_, DefaultRootWindow(display_), title)) return *found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool X11Session::windowExists(const std::string& title) {
  return searchTree(display_, DefaultRootWindow(display_), title).has_value();
}

std::optional<WindowGeometry> X11Session::geometry(unsigned long window) {
  XWindowAttributes attributes;
  // A window that has vanished gives nullopt. A window without size hints still gives its width
  // and height, and the limits are meaningful only when hasMinSize or hasMaxSize is set.
  if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
  WindowGeometry result;
  result.width = attributes.width;
  result.height = attributes.height;
  XSizeHints hints;
  long supplied = 0;
  if (XGetWMNormalHints(display_, window, &hints, &supplied)) {
    result.hasMinSize = hints.flags & PMinSize;
    result.hasMaxSize = hints.flags & PMaxSize;
    result.minWidth = hints.min_width;
    result.minHeight = hints.min_height;
    result.maxWidth = hints.max_width;
    result.maxHeight = hints.max_height;
  }
  return result;
}

// Sends the message a window manager sends for its close button. The program decides what to do
// with it, so the window may well stay open.
void X11Session::requestClose(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  // No reply is awaited here, so without the flush the event could stay in Xlib's buffer.
  XFlush(display_);
}

bool X11Session::pressKeys(unsigned long window, const std::string& keys) {
  // The key goes to whichever window has the focus, so --sync waits for the focus change before
  // typing.
  return runTool({"xdotool", "windowfocus", "--sync", hexId(window), "key", keys});
}

bool X11Session::click(unsigned long window, int x, int y,
                       std::optional<std::pair<int, int>> restAt) {
  std::vector<std::string> command = {
      "xdotool",         "mousemove",       "--window", hexId(window),
      std::to_string(x), std::to_string(y), "click",    "1"};
  if (restAt) {
    // Runs in the same xdotool call after the click, with coordinates again relative to the
    // window.
    command.insert(command.end(), {"mousemove", "--window", hexId(window),
                                   std::to_string(restAt->first), std::to_string(restAt->second)});
  }
  return runTool(command);
}

std::optional<unsigned long> X11Session::openCoveringWindow() {
  const int screen = DefaultScreen(display_);
  const Window cover =
      XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0,
                          DisplayWidth(display_, screen), DisplayHeight(display_, screen), 0,
                          BlackPixel(display_, screen), WhitePixel(display_, screen));
  if (!cover) return std::nullopt;
  XMapRaised(display_, cover);
  // Waits until the server has handled the mapping, so the cover is in the stack when the id is
  // returned. Nothing here destroys it; it lasts until display_ is closed.
  XSync(display_, False);
  return cover;
}

// Without a window manager the top-level windows are the root's children, listed from the
// bottom of the stack to its top.
bool X11Session::isAbove(unsigned long window, unsigned long other) {
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
    return false;
  }
  std::optional<unsigned int> windowAt, otherAt;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == window) windowAt = i;
    if (children[i] == other) otherAt = i;
  }
  if (children) XFree(children);
  // With children {A, B, C}, C is above A because 2 > 0. A window missing from the list, or
  // compared with itself, gives false.
  return windowAt && otherAt && *windowAt > *otherAt;
}

bool X11Session::screenshot(unsigned long window, const std::string& path) {
  return runTool({"import", "-window", hexId(window), path});
}

// The web view paints a little after its page has loaded; until then the picture is one colour.
bool X11Session::screenshotWhenDrawn(unsigned long window, const std::string& path,
                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each round overwrites path, so a false result may leave a blank picture there. The limit is
  // tested only between rounds, and a slow tool can overrun it.
  while (std::chrono::steady_clock::now() < deadline) {
    if (screenshot(window, path)) {
      auto colours =
          skeintest::runToEnd("identify", {"-format", "%k", path}, std::chrono::seconds(10));
      // %k prints the number of distinct colours; output that is not a number counts as 0 and
      // leads to another try.
      if (colours.status == 0 && std::atoi(colours.output.c_str()) > 1) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace ambrelltest
