// The link-opening pattern and the packaged files, without a window.
#include "app/assets.hpp"
#include "app/window.hpp"
#include "platform/webview.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Checks, without opening a window, which addresses may leave the program and what the
// packaged-file lookup returns. The link test runs a table of LinkCase rows through
// is_outside_link and matches_link_pattern, taking the pattern from application_settings(). The
// asset tests compare served bytes and types with the source pages under SKEIN_SOURCE_DIR, then
// ask for paths and data that must yield nothing.
struct LinkCase {
  const char* url;
  bool opensOutside;
};

TEST(LinkPolicy, OnlyTheFourSchemesWithAWordAfterThemLeaveTheWindow) {
  const auto pattern = ambrell::application_settings().linkPattern;
  const LinkCase cases[] = {
      {"https://www.example.com/sign/service.html", true},
      {"http://example.com/", true},
      {"mailto:support@example.com", true},
      {"tel:4001234567", true},
      {"https://", false},             // nothing after the scheme
      {"https://x", false},            // the pattern wants one more character after the word
      {"https:///etc/passwd", false},  // no word right after the slashes
      {"mailto:", false},
      {"ftp://example.com/file", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ambrell://app/dongtai.html", false},
      {"HTTPS://EXAMPLE.COM/", false},  // the scheme test is case-sensitive, as the pattern is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Both checks must accept the address, so a false row passes whichever of them refuses it.
    const bool outside = ambrell::platform::is_outside_link(c.url) &&
                         ambrell::platform::matches_link_pattern(pattern, c.url);
    EXPECT_EQ(outside, c.opensOutside);
  }
}

TEST(LinkPolicy, ABrokenPatternOpensNothing) {
  // The unclosed groups must give false even for an ordinary https address; an escaping exception
  // would fail the test too.
  EXPECT_FALSE(ambrell::platform::matches_link_pattern("((", "https://example.com"));
}

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, not an
// error.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PackagedAssets, DecompressToTheFilesTheyWereMadeFrom) {
  const std::filesystem::path pages = std::filesystem::path(SKEIN_SOURCE_DIR) / "tests/shell/pages";
  for (const char* path : {"index.html", "main.js", "static/style.css", "second.html"}) {
    SCOPED_TRACE(path);
    auto served = ambrell::serve_packaged_asset(std::string("/") + path);
    ASSERT_TRUE(served);
    // The disk path has no leading slash, because joining pages with an absolute path would
    // discard pages.
    EXPECT_EQ(served->content, fileText(pages / path));
  }
  EXPECT_EQ(ambrell::serve_packaged_asset("/index.html")->mimeType, "text/html");
  EXPECT_EQ(ambrell::serve_packaged_asset("/static/style.css")->mimeType, "text/css");
  EXPECT_EQ(ambrell::serve_packaged_asset("/main.js")->mimeType, "text/javascript");
}

TEST(PackagedAssets, UnknownPathsAndDamagedDataGiveNothing) {
  for (const char* path : {"/missing.html", "index.html", "/", "", "/../index.html"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(ambrell::serve_packaged_asset(path));
  }
  const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  const ambrell::PackagedAsset damaged[] = {{"/x.html", "text/html", garbage, 100}};
  // The path matches the entry, so the empty result has to come from the data, not from a failed
  // lookup.
  EXPECT_FALSE(ambrell::read_packaged_asset(damaged, "/x.html"));
}

TEST(PackagedAssets, TheProgramIconIsCarried) {
  auto icon = ambrell::read_packaged_asset(ambrell::program_icon_assets(), "/icon.png");
  ASSERT_TRUE(icon);
  // A PNG file starts with the byte 0x89, so the letters begin at index 1.
  EXPECT_EQ(icon->substr(1, 3), "PNG");
}

}  // namespace
