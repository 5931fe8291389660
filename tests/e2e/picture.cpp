/*
 * Loads a screenshot by converting it to a raw PPM file and reading the bytes into memory, then
 * answers questions about its pixels. The searches take a colour test as a function and go through
 * passes() and at(), which treat places outside the picture as failing. That lets them run up to
 * the edges without bounds checks of their own. Results that may not exist come back as empty
 * optionals.
 */
#include "picture.hpp"

#include "process.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ambrelltest {

bool isDark(Rgb c) {
  return c.r < 40 && c.g < 40 && c.b < 40;
}
bool isLight(Rgb c) {
  return c.r > 240 && c.g > 240 && c.b > 240;
}
bool isGreen(Rgb c) {
  // Blue is bounded on both sides, which leaves out pure green as well as cyan.
  return c.r < 80 && c.g > 150 && c.b > 90 && c.b < 200;
}

bool shows(Rgb pixel, Rgb expected) {
  constexpr int leeway = 4;
  // Each channel is compared on its own: an expected 200 accepts 196 to 204.
  return std::abs(pixel.r - expected.r) <= leeway && std::abs(pixel.g - expected.g) <= leeway &&
         std::abs(pixel.b - expected.b) <= leeway;
}

bool shows(std::optional<Rgb> pixel, Rgb expected) {
  return pixel && shows(*pixel, expected);
}

PixelTest showing(Rgb colour) {
  return [colour](Rgb pixel) { return shows(pixel, colour); };
}

PixelTest showingAnyOf(std::vector<Rgb> colours) {
  // The closure owns the list, so the test may outlive the caller's vector; an empty list passes
  // no pixel.
  return [colours = std::move(colours)](Rgb pixel) {
    return std::any_of(colours.begin(), colours.end(),
                       [pixel](Rgb colour) { return shows(pixel, colour); });
  };
}

namespace {

int greyLevel(Rgb c) {
  // The weights add up to 1, so white stays 255; the 0.5 rounds to the nearest level.
  return static_cast<int>(0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b + 0.5);
}

// The next item of a binary PPM header (P6): a word, with comments skipped.
std::string headerWord(std::istream& in) {
  std::string word;
  while (in >> word) {
    if (word.front() != '#') return word;
    std::string rest;
    std::getline(in, rest);
  }
  // At the end of the stream the word is empty, which atoi turns into 0, and load() rejects that
  // size.
  return {};
}

}  // namespace

std::optional<Picture> Picture::load(const std::filesystem::path& png) {
  const std::filesystem::path raw = png.string() + ".ppm";
  // A depth of 8 gives one byte per channel, which the check for a maximum of 255 and the size
  // check below rely on.
  const auto converted = skeintest::runToEnd(
      "convert", {png.string(), "-depth", "8", "ppm:" + raw.string()}, std::chrono::seconds(10));
  if (converted.status != 0) return std::nullopt;
  std::ifstream in(raw, std::ios::binary);
  Picture picture;
  const std::string magic = headerWord(in);
  picture.width_ = std::atoi(headerWord(in).c_str());
  picture.height_ = std::atoi(headerWord(in).c_str());
  const int maximum = std::atoi(headerWord(in).c_str());
  in.get();  // the one white space before the pixels
  if (magic != "P6" || maximum != 255 || picture.width_ <= 0 || picture.height_ <= 0) {
    return std::nullopt;
  }
  // Stream buffer iterators take every byte as it is; formatted reading would skip pixel values
  // that equal white space.
  picture.rgb_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::error_code ignored;
  std::filesystem::remove(raw, ignored);
  // Three bytes per pixel, so a 2 by 2 picture needs exactly 12; a file cut short is refused, and
  // at() can index without a further check.
  if (picture.rgb_.size() != static_cast<std::size_t>(picture.width_) * picture.height_ * 3) {
    return std::nullopt;
  }
  return picture;
}

std::optional<Rgb> Picture::at(Point p) const {
  if (p.x < 0 || p.y < 0 || p.x >= width_ || p.y >= height_) return std::nullopt;
  // In a picture 100 wide, (3, 2) starts at (200 + 3) * 3 = 609. The cast comes first so that the
  // product is computed in std::size_t.
  const std::size_t i = (static_cast<std::size_t>(p.y) * width_ + p.x) * 3;
  return Rgb{rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

bool Picture::passes(Point p, const PixelTest& test) const {
  const auto pixel = at(p);
  return pixel && test(*pixel);
}

std::optional<int> Picture::firstRow(int x, int from, int to, const PixelTest& test) const {
  const int step = from <= to ? 1 : -1;
  // The pixel at `to` is tested before the loop stops, so from 10 to 7 visits 10, 9, 8 and 7, and
  // equal ends test one pixel.
  for (int y = from;; y += step) {
    if (passes({x, y}, test)) return y;
    if (y == to) return std::nullopt;
  }
}

std::optional<int> Picture::firstColumn(int y, int from, int to, const PixelTest& test) const {
  const int step = from <= to ? 1 : -1;
  for (int x = from;; x += step) {
    if (passes({x, y}, test)) return x;
    if (x == to) return std::nullopt;
  }
}

std::optional<Span> Picture::rowRunThrough(Point at, const PixelTest& test) const {
  // The starting pixel has to pass itself. The run then grows both ways and stops at the picture's
  // edge at the latest, since passes() fails there.
  if (!passes(at, test)) return std::nullopt;
  Span run{at.x, at.x};
  while (passes({run.first - 1, at.y}, test)) --run.first;
  while (passes({run.last + 1, at.y}, test)) ++run.last;
  return run;
}

std::optional<Span> Picture::columnRunThrough(Point at, const PixelTest& test) const {
  if (!passes(at, test)) return std::nullopt;
  Span run{at.y, at.y};
  while (passes({at.x, run.first - 1}, test)) --run.first;
  while (passes({at.x, run.last + 1}, test)) ++run.last;
  return run;
}

std::vector<Span> Picture::runsInRow(int y, int from, int to, const PixelTest& test,
                                     int minLength) const {
  std::vector<Span> runs;
  std::optional<Span> open;
  // Clamped to the picture, so a run is cut at the range's ends. With passing pixels 3, 4, 5 and 9
  // and a minimum length of 2, only 3 to 5 is returned.
  for (int x = std::max(from, 0); x <= std::min(to, width_ - 1); ++x) {
    if (passes({x, y}, test)) {
      if (!open) open = Span{x, x};
      open->last = x;
    } else if (open) {
      if (open->length() >= minLength) runs.push_back(*open);
      open.reset();
    }
  }
  // A run that reaches the end of the range has no failing pixel after it and is closed here.
  if (open && open->length() >= minLength) runs.push_back(*open);
  return runs;
}

bool Picture::all(Box box, const PixelTest& test) const {
  for (int y = box.top; y <= box.bottom; ++y) {
    for (int x = box.left; x <= box.right; ++x) {
      if (!passes({x, y}, test)) return false;
    }
  }
  // An empty box skips the loops and would otherwise count as passing.
  return box.width() > 0 && box.height() > 0;
}

bool Picture::any(Box box, const PixelTest& test) const {
  // Pixels outside the picture are passed over here, whereas a single one makes all() false.
  return extentIn(box, test).has_value();
}

std::optional<Box> Picture::extentIn(Box within, const PixelTest& test) const {
  std::optional<Box> extent;
  for (int y = within.top; y <= within.bottom; ++y) {
    for (int x = within.left; x <= within.right; ++x) {
      if (!passes({x, y}, test)) continue;
      // Starts as the first hit alone and then widens: hits at (5, 2) and (3, 4) give left 3, top
      // 2, right 5, bottom 4.
      if (!extent) extent = Box{x, y, x, y};
      extent->left = std::min(extent->left, x);
      extent->right = std::max(extent->right, x);
      extent->top = std::min(extent->top, y);
      extent->bottom = std::max(extent->bottom, y);
    }
  }
  return extent;
}

std::optional<int> Picture::darkestIn(Box box) const {
  // Stays empty when no pixel of the box lies within the picture, which keeps that case apart from
  // a real level of 255.
  std::optional<int> darkest;
  for (int y = box.top; y <= box.bottom; ++y) {
    for (int x = box.left; x <= box.right; ++x) {
      if (const auto pixel = at({x, y}))
        darkest = std::min(darkest.value_or(255), greyLevel(*pixel));
    }
  }
  return darkest;
}

std::optional<int> Picture::lightestIn(Box box) const {
  std::optional<int> lightest;
  for (int y = box.top; y <= box.bottom; ++y) {
    for (int x = box.left; x <= box.right; ++x) {
      if (const auto pixel = at({x, y}))
        lightest = std::max(lightest.value_or(0), greyLevel(*pixel));
    }
  }
  return lightest;
}

}  // namespace ambrelltest
