// Build-time tool: draws the program's icon (a white umbrella on the service's teal) at every
// size the platforms ask for and writes the PNG, ICO and ICNS files of the package.
//
//   draw_icons FOLDER
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

// Each cairo_arc first draws a straight line from the current point to its own start, so the four
// corner arcs, clockwise from the top right, also produce the sides. The new sub-path keeps a
// point left by earlier drawing from being joined in. Only the path is built here; the caller
// fills it.
void roundedSquare(cairo_t* cr, double size, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - radius, radius, radius, -pi / 2, 0);
  cairo_arc(cr, size - radius, size - radius, radius, 0, pi / 2);
  cairo_arc(cr, radius, size - radius, radius, pi / 2, pi);
  cairo_arc(cr, radius, radius, radius, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

// The gradient runs in icon coordinates, not relative to the shape being filled, so whatever is
// painted with it later blends into the square at the same height. The caller owns the pattern and
// must destroy it.
cairo_pattern_t* backgroundPaint(double size) {
  auto* paint = cairo_pattern_create_linear(0, 0, 0, size);
  cairo_pattern_add_color_stop_rgb(paint, 0, 0x4c / 255.0, 0xc9 / 255.0, 0xb8 / 255.0);
  cairo_pattern_add_color_stop_rgb(paint, 1, 0x2a / 255.0, 0x96 / 255.0, 0x88 / 255.0);
  return paint;
}

// All coordinates are fractions of the icon's side.
void drawUmbrella(cairo_t* cr, double size, cairo_pattern_t* background) {
  const double cx = 0.5 * size, rim = 0.52 * size, radius = 0.34 * size;
  cairo_set_source_rgb(cr, 1, 1, 1);
  // With y growing downwards, the angles from pi to 2 pi pass over the top, so this is the upper
  // half disc; closing the path draws the flat rim.
  cairo_arc(cr, cx, rim, radius, pi, 2 * pi);
  cairo_close_path(cr);
  cairo_fill(cr);

  // Three scallops bite into the canopy's rim.
  const double scallop = radius / 3;
  // The scallops are painted in the background's gradient rather than cut out, which is why the
  // pattern is passed in. Each is two thirds of the radius wide, so three span the rim exactly,
  // with centres at cx - 2/3 radius, cx and cx + 2/3 radius. The shift of 0.01 lets them overlap
  // the rim so that no white line remains.
  cairo_set_source(cr, background);
  for (int i = 0; i < 3; ++i) {
    cairo_arc(cr, cx - radius + scallop * (2 * i + 1), rim + 0.01 * size, scallop, pi, 2 * pi);
    cairo_close_path(cr);
    cairo_fill(cr);
  }

  cairo_set_source_rgb(cr, 1, 1, 1);
  // At side 16 the width would be 0.96, so the floor of one pixel applies; from 24 (1.44) upwards
  // the fraction decides.
  cairo_set_line_width(cr, std::max(1.0, 0.06 * size));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, cx, rim - 0.05 * size);
  cairo_line_to(cr, cx, 0.78 * size);
  // The arc's centre lies one hook radius left of the handle, so angle 0 is just where the line
  // ended, and the hook curls below and to the left.
  cairo_arc(cr, cx - 0.08 * size, 0.78 * size, 0.08 * size, 0, pi);
  cairo_stroke(cr);
}

// The surface starts fully transparent, so the corners outside the rounded square stay so. The
// pattern must live until drawUmbrella returns, since the scallops use it.
std::string drawPng(int size) {
  auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  auto* cr = cairo_create(surface);
  auto* background = backgroundPaint(size);
  roundedSquare(cr, size, 0.18 * size);
  cairo_set_source(cr, background);
  cairo_fill(cr);
  drawUmbrella(cr, size, background);
  cairo_pattern_destroy(background);
  cairo_destroy(cr);

  std::string png;
  // The encoder may deliver the PNG in several pieces, so each call appends. The lambda has to be
  // captureless to serve as a C callback; the string reaches it through the closure pointer.
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  return png;
}

// Lowest byte first: 32 in two bytes is 20 00. At most four bytes may be asked for, the width of
// the value.
void putLittle(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Highest byte first, four bytes throughout: 264 becomes 00 00 01 08.
void putBig(std::string& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// An icon group whose images are PNG data, 32 bits per pixel.
std::string icoFile(const std::vector<std::pair<int, std::string>>& images) {
  std::string out;
  putLittle(out, 0, 2);
  putLittle(out, 1, 2);
  putLittle(out, images.size(), 2);
  // Image data begins after the 6-byte header and one 16-byte entry per image, so six images put
  // the first at 102. Each entry then moves the offset on by its PNG's size.
  std::uint32_t offset = 6 + 16 * images.size();
  for (const auto& [size, png] : images) {
    // The size field is a single byte, in which 256 does not fit; the format writes it as 0.
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));
    out.push_back(0);  // no palette
    out.push_back(0);
    putLittle(out, 1, 2);   // planes
    putLittle(out, 32, 2);  // bits per pixel
    putLittle(out, png.size(), 4);
    putLittle(out, offset, 4);
    offset += png.size();
  }
  // The data must follow in the order of the entries, or the offsets above would point at the
  // wrong images.
  for (const auto& image : images) out += image.second;
  return out;
}

// Each length counts its own 8 bytes of type and length too, so a PNG of 100 bytes is recorded as
// 108. This holds only for types of exactly four characters.
std::string icnsFile(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string body;
  for (const auto& [type, png] : entries) {
    body += type;
    putBig(body, 8 + png.size());
    body += png;
  }
  std::string out = "icns";
  putBig(out, 8 + body.size());
  return out + body;
}

// Binary mode keeps Windows from expanding newline bytes inside the image data.
bool writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: draw_icons FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);

  std::map<int, std::string> png;
  // Every size is drawn afresh rather than scaled. A size used below must be in this list:
  // operator[] would otherwise insert an empty image without complaint.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) png[size] = drawPng(size);

  const std::map<std::string, std::string> files = {
      {"32x32.png", png[32]},
      {"128x128.png", png[128]},
      {"128x128@2x.png", png[256]},
      {"icon.png", png[256]},
      {"icon.ico", icoFile({{32, png[32]},
                            {16, png[16]},
                            {24, png[24]},
                            {48, png[48]},
                            {64, png[64]},
                            {256, png[256]}})},
      {"icon.icns", icnsFile({{"icp4", png[16]},
                              {"icp5", png[32]},
                              {"icp6", png[64]},
                              {"ic07", png[128]},
                              {"ic08", png[256]}})},
  };
  // The first failure ends the run with status 1, and files already written stay in the folder.
  for (const auto& [name, content] : files) {
    if (!writeFile(folder / name, content)) {
      std::cerr << "draw_icons: cannot write " << (folder / name).string() << "\n";
      return 1;
    }
  }
  return 0;
}
