#include "platform/internet_settings.hpp"
#include "local/proxy_switch.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ambrell {
namespace {

using boost::system::error_code;
using platform::SettingValue;
namespace errc = boost::system::errc;

class InternetSettingsTest : public ::testing::Test {
 protected:
  std::optional<SettingValue> value(std::string_view name) {
    auto read = platform::readInternetSetting(name);
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : std::nullopt;
  }
  std::string fileText() {
    std::ifstream in(settings_.path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void writeFile(std::string_view text) {
    std::filesystem::create_directories(settings_.path().parent_path());
    std::ofstream(settings_.path()) << text;
  }

  testing::TempFolder folder_;
  testing::ScopedSettingsFile settings_{folder_.path() / "config" / "internet-settings"};
};

const SettingValue overrideList{std::string("localhost;127.0.0.1;10.*;172.*;192.*")};

TEST_F(InternetSettingsTest, SwitchOnWritesTheThreeTypedValues) {
  writeFile("ProxyOverride REG_SZ <local>\n");
  apply_local_proxy("127.0.0.1", "49999");
  EXPECT_EQ(value("ProxyServer"), SettingValue(std::string("127.0.0.1:49999")));
  EXPECT_EQ(value("ProxyEnable"), SettingValue(1u));
  EXPECT_EQ(value("ProxyOverride"), overrideList);
  EXPECT_EQ(fileText(),
            "ProxyOverride REG_SZ localhost;127.0.0.1;10.*;172.*;192.*\n"
            "ProxyServer REG_SZ 127.0.0.1:49999\n"
            "ProxyEnable REG_DWORD 1\n");
}

TEST_F(InternetSettingsTest, SwitchOffDeletesTheServerAndDisables) {
  apply_local_proxy("127.0.0.1", "49999");
  apply_local_proxy("", "");
  EXPECT_EQ(value("ProxyServer"), std::nullopt);
  EXPECT_EQ(value("ProxyEnable"), SettingValue(0u));
  EXPECT_EQ(value("ProxyOverride"), overrideList);

  // The exit's second switch-off finds no server; it reports nothing and changes nothing.
  EXPECT_FALSE(write_inet_proxy_settings(std::nullopt));
  EXPECT_EQ(value("ProxyEnable"), SettingValue(0u));
  EXPECT_EQ(value("ProxyOverride"), overrideList);
}

TEST_F(InternetSettingsTest, SwitchOffWithoutServerStillDisables) {
  writeFile("ProxyEnable REG_DWORD 1\n");
  EXPECT_FALSE(write_inet_proxy_settings(std::nullopt));
  EXPECT_EQ(value("ProxyEnable"), SettingValue(0u));
}

TEST_F(InternetSettingsTest, EmptyHostSwitchesOffWhateverThePort) {
  apply_local_proxy("127.0.0.1", "49999");
  apply_local_proxy("", "49999");
  EXPECT_EQ(value("ProxyServer"), std::nullopt);
  EXPECT_EQ(value("ProxyEnable"), SettingValue(0u));
}

TEST_F(InternetSettingsTest, OtherLinesOfTheFileAreKept) {
  writeFile("# written by hand\nAutoDetect REG_DWORD 0\nnot a value line\n");
  apply_local_proxy("127.0.0.1", "50001");
  apply_local_proxy("", "");
  EXPECT_EQ(fileText(),
            "# written by hand\nAutoDetect REG_DWORD 0\nnot a value line\n"
            "ProxyEnable REG_DWORD 0\n"
            "ProxyOverride REG_SZ localhost;127.0.0.1;10.*;172.*;192.*\n");
  EXPECT_EQ(value("AutoDetect"), SettingValue(0u));
}

TEST_F(InternetSettingsTest, RefusedStoreChangesNothing) {
  // A file where the settings folder should be: the key cannot be opened.
  std::filesystem::create_directories(folder_.path());
  std::ofstream(folder_.path() / "config") << "in the way";
  EXPECT_TRUE(write_inet_proxy_settings(std::string("127.0.0.1:49999")));
  apply_local_proxy("127.0.0.1", "49999");  // swallowed
  apply_local_proxy("", "");
  EXPECT_FALSE(std::filesystem::exists(settings_.path()));
}

TEST(ReadOnlyInternetSettingsTest, RefusedWriteStopsTheSequence) {
  // /proc accepts no new files, whoever asks: the key opens, and its first write is refused.
  testing::ScopedSettingsFile settings("/proc/ambrell-internet-settings");
  EXPECT_TRUE(write_inet_proxy_settings(std::string("127.0.0.1:49999")));
  EXPECT_TRUE(write_inet_proxy_settings(std::nullopt));
  apply_local_proxy("127.0.0.1", "49999");
  for (const char* name : {"ProxyServer", "ProxyEnable", "ProxyOverride"}) {
    const auto value = platform::readInternetSetting(name);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::nullopt) << name;
  }
}

TEST_F(InternetSettingsTest, TextWithLineBreakIsRefused) {
  auto key = platform::openInternetSettingsKey();
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->setString("ProxyServer", "a\nProxyEnable REG_DWORD 1"), errc::invalid_argument);
  EXPECT_EQ(value("ProxyEnable"), std::nullopt);
}

// A key that records what is done to it and refuses the operation numbered `failAt`.
class RecordingKey : public platform::InternetSettingsKey {
 public:
  RecordingKey(std::vector<std::string>& log, int failAt) : log_(log), failAt_(failAt) {}
  error_code setString(std::string_view name, std::string_view text) override {
    return record("sz " + std::string(name) + "=" + std::string(text));
  }
  error_code setDword(std::string_view name, std::uint32_t number) override {
    return record("dword " + std::string(name) + "=" + std::to_string(number));
  }
  error_code deleteValue(std::string_view name) override {
    return record("delete " + std::string(name));
  }

 private:
  error_code record(std::string operation) {
    if (static_cast<int>(log_.size()) == failAt_) return make_error_code(errc::permission_denied);
    log_.push_back(std::move(operation));
    return {};
  }
  std::vector<std::string>& log_;
  int failAt_;
};

struct SequenceCase {
  const char* name;
  bool on;
  int failAt;  // -1: open fails; a large number: nothing fails
  std::vector<std::string> done;
  bool fails;
};

// Cases are named by the test's name generator; this keeps gtest from dumping bytes.
[[maybe_unused]] void PrintTo(const SequenceCase&, std::ostream* os) {
  *os << "case";
}

class SettingsSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SettingsSequenceTest, StopsAtTheFirstRefusal) {
  const SequenceCase& c = GetParam();
  std::vector<std::string> log;
  auto open = [&]() -> boost::system::result<std::unique_ptr<platform::InternetSettingsKey>> {
    if (c.failAt < 0) return make_error_code(errc::permission_denied);
    return std::unique_ptr<platform::InternetSettingsKey>(
        std::make_unique<RecordingKey>(log, c.failAt));
  };
  const ProxyState state = c.on ? ProxyState("127.0.0.1:49999") : std::nullopt;
  EXPECT_EQ(static_cast<bool>(write_inet_proxy_settings(state, open)), c.fails);
  EXPECT_EQ(log, c.done);
}

const std::string server = "sz ProxyServer=127.0.0.1:49999";
const std::string enable = "dword ProxyEnable=1";
const std::string bypass = "sz ProxyOverride=localhost;127.0.0.1;10.*;172.*;192.*";

INSTANTIATE_TEST_SUITE_P(
    Steps, SettingsSequenceTest,
    ::testing::Values(SequenceCase{"on", true, 99, {server, enable, bypass}, false},
                      SequenceCase{"on_open_refused", true, -1, {}, true},
                      SequenceCase{"on_server_refused", true, 0, {}, true},
                      SequenceCase{"on_enable_refused", true, 1, {server}, true},
                      SequenceCase{"on_override_refused", true, 2, {server, enable}, true},
                      SequenceCase{
                          "off", false, 99, {"delete ProxyServer", "dword ProxyEnable=0"}, false},
                      SequenceCase{"off_open_refused", false, -1, {}, true},
                      SequenceCase{"off_delete_refused", false, 0, {}, true},
                      SequenceCase{"off_disable_refused", false, 1, {"delete ProxyServer"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ambrell
