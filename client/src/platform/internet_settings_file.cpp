// The Internet Settings values in a per-user file (format and place: internet_settings.hpp).
#include "platform/internet_settings.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace ambrell::platform {
namespace {

namespace fs = std::filesystem;
using boost::system::error_code;
using boost::system::errc::make_error_code;
namespace errc = boost::system::errc;

// The three views point into the string given to parseLine, so a ParsedLine must not outlive that
// string.
struct ParsedLine {
  std::string_view name;
  std::string_view type;
  std::string_view data;
};

// Splits at the first two blanks only, so the data may hold blanks itself: "ProxyOverride REG_SZ a
// b" gives the data "a b". Empty lines, "#" lines and unknown types give none.
std::optional<ParsedLine> parseLine(std::string_view line) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  const auto nameEnd = line.find(' ');
  if (nameEnd == 0 || nameEnd == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(nameEnd + 1);
  const auto typeEnd = rest.find(' ');
  ParsedLine parsed{line.substr(0, nameEnd), rest.substr(0, typeEnd), {}};
  if (typeEnd != std::string_view::npos) parsed.data = rest.substr(typeEnd + 1);
  if (parsed.type != "REG_SZ" && parsed.type != "REG_DWORD") return std::nullopt;
  return parsed;
}

// A number must be decimal and fill the whole data: "1" is read, while "1x", empty data and
// 4294967296 (too large for 32 bits) give none, which a read reports as an absent value.
std::optional<SettingValue> valueOf(const ParsedLine& line) {
  if (line.type == "REG_SZ") return SettingValue(std::string(line.data));
  std::uint32_t number = 0;
  const char* end = line.data.data() + line.data.size();
  const auto parsed = std::from_chars(line.data.data(), end, number);
  if (line.data.empty() || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return SettingValue(number);
}

// parseLine ends the name at the first blank and skips lines that start with "#", so a name
// breaking these rules could be written but never found again.
bool isValidName(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\r\n") == std::string_view::npos &&
         name.front() != '#';
}

boost::system::result<std::vector<std::string>> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  error_code ec;
  // A missing file counts as an empty list, so reads find nothing and the first set creates the
  // file.
  if (!fs::exists(path, ec)) {
    if (ec) return ec;
    return lines;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error_code(errc::permission_denied);
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  // Reaching the end of the file also puts the stream in a failed state; bad() singles out a real
  // read error.
  if (in.bad()) return make_error_code(errc::io_error);
  return lines;
}

// Replaces the file by `lines` at once: a new file next to it, renamed over it.
error_code writeLines(const fs::path& path, const std::vector<std::string>& lines) {
  error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return ec;
  // Being in the same folder keeps the rename within one file system, where it replaces the old
  // file in one step. The process id keeps two processes from writing to the same temporary file.
  const fs::path temporary = path.string() + ".new-" + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return make_error_code(errc::permission_denied);
    for (const std::string& line : lines) out << line << '\n';
    // Pushes buffered data out now, so that a full disk shows in the stream state before the
    // rename replaces the old file.
    out.flush();
    if (!out) {
      fs::remove(temporary, ec);
      return make_error_code(errc::io_error);
    }
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    // The cleanup gets its own error code, so that the caller still receives the reason the rename
    // failed.
    error_code ignored;
    fs::remove(temporary, ignored);
  }
  return ec;
}

// Keeps only the path. Each change reads the file again, edits one line and writes everything
// back, so nothing is cached between calls.
class FileKey : public InternetSettingsKey {
 public:
  explicit FileKey(fs::path path) : path_(std::move(path)) {}

  error_code setString(std::string_view name, std::string_view text) override {
    // A line break would split the entry in two. The explicit length 3 is needed because the set
    // includes a NUL, at which a plain literal would end.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return make_error_code(errc::invalid_argument);
    }
    return setLine(name, std::string(name) + " REG_SZ " + std::string(text));
  }

  error_code setDword(std::string_view name, std::uint32_t number) override {
    return setLine(name, std::string(name) + " REG_DWORD " + std::to_string(number));
  }

  error_code deleteValue(std::string_view name) override {
    auto lines = readLines(path_);
    if (!lines) return lines.error();
    const auto found = findValue(*lines, name);
    if (found == lines->end()) return make_error_code(errc::no_such_file_or_directory);
    lines->erase(found);
    return writeLines(path_, *lines);
  }

 private:
  static std::vector<std::string>::iterator findValue(std::vector<std::string>& lines,
                                                      std::string_view name) {
    // The first match counts, as in readInternetSetting, so with duplicate names a set changes the
    // very line that a read returns.
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      const auto parsed = parseLine(*it);
      if (parsed && parsed->name == name) return it;
    }
    return lines.end();
  }

  error_code setLine(std::string_view name, std::string line) {
    if (!isValidName(name)) return make_error_code(errc::invalid_argument);
    auto lines = readLines(path_);
    if (!lines) return lines.error();
    const auto found = findValue(*lines, name);
    // A known name is replaced in its place and a new one goes to the end; other lines, comments
    // included, are written back as they were.
    if (found == lines->end()) {
      lines->push_back(std::move(line));
    } else {
      *found = std::move(line);
    }
    return writeLines(path_, *lines);
  }

  fs::path path_;
};

}  // namespace

// The first usable variable decides, and an empty one counts as unset. A relative XDG_CONFIG_HOME
// is passed over in favour of HOME. An empty result means that there is no place for the file.
fs::path internetSettingsFilePath() {
  if (const char* explicitPath = std::getenv("AMBRELL_INTERNET_SETTINGS");
      explicitPath && *explicitPath) {
    return explicitPath;
  }
  const fs::path tail = fs::path("ambrell") / "internet-settings";
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    return fs::path(config) / tail;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::path(home) / ".config" / tail;
  }
  return {};
}

boost::system::result<std::unique_ptr<InternetSettingsKey>> openInternetSettingsKey() {
  const fs::path path = internetSettingsFilePath();
  if (path.empty()) return make_error_code(errc::no_such_file_or_directory);
  error_code ec;
  const auto status = fs::status(path, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status)) return make_error_code(errc::is_a_directory);
    if (access(path.c_str(), W_OK) != 0) return make_error_code(errc::permission_denied);
  } else {
    // The folder that will hold the file must be a folder (or not exist yet).
    for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      const auto folderStatus = fs::status(folder, ec);
      if (!fs::exists(folderStatus)) {
        // The root is its own parent, so without this test the climb would never end there.
        if (folder == folder.parent_path()) break;
        continue;
      }
      if (!fs::is_directory(folderStatus)) return make_error_code(errc::not_a_directory);
      break;
    }
  }
  return std::unique_ptr<InternetSettingsKey>(std::make_unique<FileKey>(path));
}

boost::system::result<std::optional<SettingValue>> readInternetSetting(std::string_view name) {
  const fs::path path = internetSettingsFilePath();
  // With no place for the file a read finds the value absent, whereas opening the key for writing
  // is an error.
  if (path.empty()) return std::optional<SettingValue>();
  auto lines = readLines(path);
  if (!lines) return lines.error();
  for (const std::string& line : *lines) {
    const auto parsed = parseLine(line);
    if (parsed && parsed->name == name) return valueOf(*parsed);
  }
  return std::optional<SettingValue>();
}

}  // namespace ambrell::platform
