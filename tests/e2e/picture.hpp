// A screenshot of the window in memory, and the few ways the tests look for something in it:
// runs of pixels along a row or a column, the first pixel of a kind in a stretch, and boxes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace ambrelltest {

// A place in the window, in its logical pixels.
struct Point {
  int x;
  int y;
};

// A rectangle of pixels, its edges included.
struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  Point centre() const { return {(left + right) / 2, (top + bottom) / 2}; }
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};
bool isDark(Rgb c);
bool isLight(Rgb c);
bool isGreen(Rgb c);  // layui's teal and green: ticked boxes, switches that are on
// The colour within a little leeway for rounding; a toast at more than a few percent of its
// opacity is out of it.
bool shows(Rgb pixel, Rgb expected);
bool shows(std::optional<Rgb> pixel, Rgb expected);

using PixelTest = std::function<bool(Rgb)>;
PixelTest showing(Rgb colour);
PixelTest showingAnyOf(std::vector<Rgb> colours);

// A stretch of a row or a column: its first and last pixel.
struct Span {
  int first = 0, last = -1;
  int length() const { return last - first + 1; }
};

class Picture {
 public:
  // Reads a PNG screenshot (through ImageMagick's convert).
  static std::optional<Picture> load(const std::filesystem::path& png);

  int width() const { return width_; }
  int height() const { return height_; }
  // Nothing outside the picture.
  std::optional<Rgb> at(Point p) const;
  bool passes(Point p, const PixelTest& test) const;

  // The first row from `from` to `to` (either way, both included) whose pixel in column `x`
  // passes `test`; the first column likewise along row `y`.
  std::optional<int> firstRow(int x, int from, int to, const PixelTest& test) const;
  std::optional<int> firstColumn(int y, int from, int to, const PixelTest& test) const;
  // The unbroken run of pixels that pass `test` through `at`, along its row or its column.
  std::optional<Span> rowRunThrough(Point at, const PixelTest& test) const;
  std::optional<Span> columnRunThrough(Point at, const PixelTest& test) const;
  // Every unbroken run of at least `minLength` pixels passing `test` in row `y`, `from` to `to`.
  std::vector<Span> runsInRow(int y, int from, int to, const PixelTest& test,
                              int minLength = 1) const;
  // Whether every pixel of `box` passes `test`; whether any does.
  bool all(Box box, const PixelTest& test) const;
  bool any(Box box, const PixelTest& test) const;
  // The smallest box holding every pixel of `within` that passes `test`.
  std::optional<Box> extentIn(Box within, const PixelTest& test) const;
  // The darkest and the lightest grey level (0 to 255) in `box`.
  std::optional<int> darkestIn(Box box) const;
  std::optional<int> lightestIn(Box box) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<unsigned char> rgb_;
};

}  // namespace ambrelltest
