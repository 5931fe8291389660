/*
 * Checks how proxy settings named after the Windows Internet Settings values are mapped to the
 * GNOME desktop's proxy settings and back. Most tests write through one side and read through the
 * other: the client's calls or a settings key on one, GSettings on the other. They share the
 * desktop settings of the test process, so the fixture resets these before each test. The last
 * groups need no such reset: two run their checks in a child process with a changed environment,
 * and the sequence tests replace the key with one that records its operations.
 */
#include "platform/internet_settings.hpp"
#include "desktop_settings.hpp"
#include "local/proxy_switch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ambrell {
namespace {

using boost::system::error_code;
using platform::SettingValue;
using testing::DesktopValues;
using testing::readDesktopProxy;
using testing::switchedOff;
using testing::switchedOnTo;
namespace errc = boost::system::errc;

class InternetSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetDesktopProxy(); }

  // Reads one value back through the client's own reader. A failed read is reported as a test
  // failure here and then looks like a missing value, so a test expecting nullopt still fails on a
  // read error.
  std::optional<SettingValue> value(std::string_view name) {
    auto read = platform::readInternetSetting(name);
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : std::nullopt;
  }
};

const SettingValue desktopOverride{
    std::string("localhost;127.0.0.1;10.0.0.0/8;172.0.0.0/8;192.0.0.0/8;127.0.0.0/8;::1")};

TEST_F(InternetSettingsTest, SwitchOnPointsTheDesktopProxyAtTheServer) {
  // Confirms the starting state, so that the values checked below must come from the switch-on.
  EXPECT_EQ(readDesktopProxy(testing::untouched), testing::untouched);
  apply_local_proxy("127.0.0.1", "49999");
  EXPECT_EQ(readDesktopProxy(switchedOnTo("49999")), switchedOnTo("49999"));
  EXPECT_EQ(value("ProxyServer"), SettingValue(std::string("127.0.0.1:49999")));
  EXPECT_EQ(value("ProxyEnable"), SettingValue(1u));
  EXPECT_EQ(value("ProxyOverride"), desktopOverride);
}

TEST_F(InternetSettingsTest, SwitchOffResetsTheServerAndTurnsTheModeToNone) {
  apply_local_proxy("127.0.0.1", "49999");
  apply_local_proxy("", "");
  // A copy of the expected switched-off state, extended by the bypass list, because switching off
  // does not clear that list.
  DesktopValues off = switchedOff;
  off["ignore-hosts"] = testing::desktopBypassList;  // left as the switch-on wrote it
  EXPECT_EQ(readDesktopProxy(off), off);
  EXPECT_EQ(value("ProxyServer"), std::nullopt);
  EXPECT_EQ(value("ProxyEnable"), SettingValue(0u));
  EXPECT_EQ(value("ProxyOverride"), desktopOverride);

  // The exit's second switch-off finds no server; it reports nothing and changes nothing.
  EXPECT_FALSE(write_inet_proxy_settings(std::nullopt));
  EXPECT_EQ(readDesktopProxy(off), off);
}

TEST_F(InternetSettingsTest, SwitchOffWithoutServerStillTurnsTheModeToNone) {
  {
    // Turns the mode to manual without naming a server. The block drops the key before the desktop
    // is read.
    auto key = platform::openInternetSettingsKey();
    ASSERT_TRUE(key);
    // These calls return an error_code, which is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE((*key)->setDword("ProxyEnable", 1));
  }
  // The map passed in names the keys to read and its values play no part, so empty texts will do.
  // Strings come back in GVariant text form, with single quotes around them.
  EXPECT_EQ(readDesktopProxy({{"mode", ""}}), (DesktopValues{{"mode", "'manual'"}}));
  // Deleting a server that is not there must not count as a refusal, or the sequence would stop
  // before it turns the mode off.
  EXPECT_FALSE(write_inet_proxy_settings(std::nullopt));
  EXPECT_EQ(readDesktopProxy(switchedOff), switchedOff);
}

// The switch-off turns off the proxy that the switch-on turned on, a manual one; a user's
// automatic configuration is a setting of its own, as on Windows, and outlives it.
struct ModeCase {
  // `before` is the plain word given to GSettings, while `after` carries the quotes of the text
  // form that is read back: "auto" is expected as "'auto'".
  const char* name;
  const char* before;
  const char* after;
};

[[maybe_unused]] void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

class SwitchOffModeTest : public InternetSettingsTest,
                          public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SwitchOffModeTest, TurnsOnlyAManualProxyOff) {
  const ModeCase& c = GetParam();
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  g_settings_set_string(proxy, "mode", c.before);
  g_settings_set_string(proxy, "autoconfig-url", "http://127.0.0.1:1/proxy.pac");
  g_object_unref(proxy);
  // GSettings may hand writes over asynchronously. This waits until they are done, so the
  // switch-off starts from the mode under test.
  g_settings_sync();
  apply_local_proxy("", "");
  EXPECT_EQ(
      readDesktopProxy({{"mode", ""}, {"autoconfig-url", ""}}),
      (DesktopValues{{"mode", c.after}, {"autoconfig-url", "'http://127.0.0.1:1/proxy.pac'"}}));
  // Holds for the automatic mode too: ProxyEnable stands for a manual proxy, so "auto" reads as 0
  // although the mode is kept.
  EXPECT_EQ(value("ProxyEnable"), SettingValue(0u));
}

INSTANTIATE_TEST_SUITE_P(Modes, SwitchOffModeTest,
                         ::testing::Values(ModeCase{"manual", "manual", "'none'"},
                                           ModeCase{"automatic", "auto", "'auto'"},
                                           ModeCase{"none", "none", "'none'"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Loopback stays on this machine whatever bypass list is written, and an entry the list
// already has is not written twice.
TEST_F(InternetSettingsTest, EverySwitchOnBypassesLoopback) {
  const std::pair<const char*, const char*> cases[] = {
      {"<local>", "['localhost', '127.0.0.0/8', '::1']"},
      {"", "['127.0.0.0/8', '::1']"},
      {"example.org;::1", "['example.org', '::1', '127.0.0.0/8']"}};
  for (const auto& [list, written] : cases) {
    {
      auto key = platform::openInternetSettingsKey();
      ASSERT_TRUE(key);
      ASSERT_FALSE((*key)->setString("ProxyOverride", list));
    }
    EXPECT_EQ(readDesktopProxy({{"ignore-hosts", ""}}), (DesktopValues{{"ignore-hosts", written}}))
        << list;
  }
  apply_local_proxy("127.0.0.1", "49999");
  EXPECT_EQ(readDesktopProxy({{"ignore-hosts", ""}}),
            (DesktopValues{{"ignore-hosts", testing::desktopBypassList}}));
}

TEST_F(InternetSettingsTest, EmptyHostSwitchesOffWhateverThePort) {
  apply_local_proxy("127.0.0.1", "49999");
  // The empty host alone decides; a port left over from the switch-on must not keep the proxy on.
  apply_local_proxy("", "49999");
  EXPECT_EQ(readDesktopProxy(switchedOff), switchedOff);
}

TEST_F(InternetSettingsTest, OnlyAServerTextWithAPortIsWritten) {
  auto key = platform::openInternetSettingsKey();
  ASSERT_TRUE(key);
  // Refused in turn: no port, an empty port, port 0, one above 65535, trailing letters, an empty
  // host, a list per scheme, an IPv6 address without brackets, an unclosed bracket and a host with
  // a blank. A host and a port from 1 to 65535 are needed because the desktop stores the two
  // separately.
  for (const char* text :
       {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:80a", ":8080",
        "http=127.0.0.1:1;https=127.0.0.1:2", "::1:8080", "[::1:8080", "a b:8080"}) {
    EXPECT_EQ((*key)->setString("ProxyServer", text), errc::invalid_argument) << text;
  }
  // Values without a counterpart here are refused openly and not dropped in silence. Reading one,
  // as at the end of this test, gives no value and no error.
  EXPECT_EQ((*key)->setDword("AutoDetect", 1), errc::not_supported);
  EXPECT_EQ((*key)->setString("AutoConfigURL", "http://wpad/"), errc::not_supported);
  // The brackets separate the address from the port in the text. The desktop's host is stored
  // without them, and reading puts them back.
  EXPECT_FALSE((*key)->setString("ProxyServer", "[::1]:3128"));
  // Lets go of the key before the desktop is read; the result that held it remains, now with a
  // null pointer.
  key->reset();
  EXPECT_EQ(readDesktopProxy({{"http.host", ""}, {"https.port", ""}}),
            (DesktopValues{{"http.host", "'::1'"}, {"https.port", "3128"}}));
  EXPECT_EQ(value("ProxyServer"), SettingValue(std::string("[::1]:3128")));
  EXPECT_EQ(value("AutoDetect"), std::nullopt);
}

// One state of the desktop and what the client should read from it. `enabled` is 1 for the manual
// mode alone, and `server` is nullopt where no usable server is named.
struct ReadBackCase {
  const char* name;
  const char* mode;
  std::vector<std::pair<std::string, int>> servers;  // host and port of http, https, socks
  std::uint32_t enabled;
  std::optional<std::string> server;
};

[[maybe_unused]] void PrintTo(const ReadBackCase&, std::ostream* os) {
  *os << "case";
}

class DesktopReadBackTest : public InternetSettingsTest,
                            public ::testing::WithParamInterface<ReadBackCase> {};

// Proxy settings that the user or another program made, as the client's requests read them.
TEST_P(DesktopReadBackTest, NamesTheServersOfTheDesktop) {
  const ReadBackCase& c = GetParam();
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  g_settings_set_string(proxy, "mode", c.mode);
  g_object_unref(proxy);
  const char* children[] = {"http", "https", "socks"};
  // `servers` is matched to `children` by position, so a case may list at most three. Those it
  // leaves out stay as the reset left them.
  for (std::size_t i = 0; i < c.servers.size(); ++i) {
    GSettings* child =
        g_settings_new((std::string("org.gnome.system.proxy.") + children[i]).c_str());
    g_settings_set_string(child, "host", c.servers[i].first.c_str());
    g_settings_set_int(child, "port", c.servers[i].second);
    g_object_unref(child);
  }
  EXPECT_EQ(value("ProxyEnable"), SettingValue(c.enabled));
  EXPECT_EQ(value("ProxyServer"), c.server ? std::optional<SettingValue>(*c.server) : std::nullopt);
}

// With http and https equal and no socks server, the short form "p:3128" is expected; otherwise
// each usable server is named with its scheme. A server counts with both a host and a port: in
// socks_only the http entry has port 8080 but no host and is left out, and host_without_port
// leaves nothing. The server text does not depend on the mode, so it is still read while the proxy
// is off or automatic.
INSTANTIATE_TEST_SUITE_P(
    Desktops, DesktopReadBackTest,
    ::testing::Values(
        ReadBackCase{"untouched", "none", {}, 0, std::nullopt},
        ReadBackCase{"one_server", "manual", {{"p", 3128}, {"p", 3128}}, 1, "p:3128"},
        ReadBackCase{"http_only", "manual", {{"p", 3128}}, 1, "http=p:3128"},
        ReadBackCase{"per_scheme",
                     "manual",
                     {{"p", 3128}, {"q", 443}, {"s", 1080}},
                     1,
                     "http=p:3128;https=q:443;socks=s:1080"},
        ReadBackCase{"socks_only", "manual", {{"", 8080}, {"", 0}, {"s", 1080}}, 1, "socks=s:1080"},
        ReadBackCase{"host_without_port", "manual", {{"p", 0}, {"p", 0}}, 1, std::nullopt},
        ReadBackCase{"automatic", "auto", {{"p", 3128}, {"p", 3128}}, 0, "p:3128"},
        ReadBackCase{"server_kept_while_off", "none", {{"p", 3128}, {"p", 3128}}, 0, "p:3128"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BypassCase {
  const char* list;
  std::vector<std::string> entries;
};

[[maybe_unused]] void PrintTo(const BypassCase& c, std::ostream* os) {
  *os << c.list;
}

class DesktopBypassTest : public ::testing::TestWithParam<BypassCase> {};

// Calls the conversion directly, so no desktop settings are touched and the loopback entries that
// a write adds do not appear.
TEST_P(DesktopBypassTest, ListsEntriesTheDesktopUnderstands) {
  EXPECT_EQ(platform::desktopBypassEntries(GetParam().list), GetParam().entries);
}

// The number of leading octets gives the prefix length: 10.* becomes /8, 192.168.* becomes /16 and
// 10.1.2.* becomes /24. Blanks around entries and empty entries are dropped. Whatever is not one
// to three numbers from 0 to 255 before the star is passed on unchanged, such as 256.* or 1..*,
// and so are host patterns like *.example.com.
INSTANTIATE_TEST_SUITE_P(
    Lists, DesktopBypassTest,
    ::testing::Values(BypassCase{"localhost;127.0.0.1;10.*;172.*;192.*",
                                 {"localhost", "127.0.0.1", "10.0.0.0/8", "172.0.0.0/8",
                                  "192.0.0.0/8"}},
                      BypassCase{"<local>", {"localhost", "127.0.0.0/8", "::1"}},
                      BypassCase{"192.168.*; 10.1.2.* ;;", {"192.168.0.0/16", "10.1.2.0/24"}},
                      BypassCase{"*.example.com;example.org", {"*.example.com", "example.org"}},
                      BypassCase{"1.2.3.4.*;256.*;-1.*;a.*;1..*;*",
                                 {"1.2.3.4.*", "256.*", "-1.*", "a.*", "1..*", "*"}},
                      BypassCase{"", {}}));

// GSettings ends a process that opens a schema it does not know: a machine without the
// desktop's schemas must find the key missing instead. The check runs in a process of its
// own, whose GLib has not yet looked for its schemas.
TEST(DesktopSchemaTest, MissingSchemaLeavesTheKeyUnopened) {
  // The threadsafe style starts the test program anew for the child. The fast style would just
  // fork, and the child would inherit the schemas GLib had already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expectations made in the child would not reach the parent, so the child sums up its checks in
  // one flag and reports it as its exit code. The two switch calls come first: they must return
  // normally, since an abort would end the child with another status.
  EXPECT_EXIT(
      {
        setenv("XDG_DATA_DIRS", "/nonexistent/ambrell-test", 1);
        setenv("XDG_DATA_HOME", "/nonexistent/ambrell-test", 1);
        unsetenv("GSETTINGS_SCHEMA_DIR");
        apply_local_proxy("127.0.0.1", "49999");
        apply_local_proxy("", "");
        const auto key = platform::openInternetSettingsKey();
        const auto read = platform::readInternetSetting("ProxyEnable");
        const bool missing =
            !key && key.error() == errc::no_such_file_or_directory && !read &&
            write_inet_proxy_settings(std::nullopt) == errc::no_such_file_or_directory;
        std::exit(missing ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Settings that cannot be written (their folder cannot be made): the first step is refused
// and the sequence stops there.
TEST(DesktopSchemaTest, RefusedWriteStopsTheSequence) {
  // As above, a fresh process is needed, so that the changed folder is in place before GLib first
  // looks for it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both directions must report the refusal. The switch call gives no result to check, so the
  // settings are read afterwards: still disabled, and the server read succeeds with no value.
  EXPECT_EXIT(
      {
        setenv("XDG_CONFIG_HOME", "/proc/ambrell-no-settings", 1);
        const bool refused =
            write_inet_proxy_settings(std::string("127.0.0.1:49999")) == errc::permission_denied &&
            write_inet_proxy_settings(std::nullopt) == errc::permission_denied;
        apply_local_proxy("127.0.0.1", "49999");
        const auto enabled = platform::readInternetSetting("ProxyEnable");
        const auto server = platform::readInternetSetting("ProxyServer");
        const bool unchanged = enabled && *enabled == SettingValue(0u) && server && !*server;
        std::exit(refused && unchanged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A key that records what is done to it and refuses the operation numbered `failAt`.
class RecordingKey : public platform::InternetSettingsKey {
 public:
  // Keeps a reference to `log`, which must outlive the key; the test reads it after the key is
  // gone.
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
    // The size of the log is the number of the operation at hand, counted from 0. With `failAt_` 1
    // the first operation is recorded and the second refused. A refused one is not logged, so the
    // log holds just what succeeded.
    if (static_cast<int>(log_.size()) == failAt_) return make_error_code(errc::permission_denied);
    log_.push_back(std::move(operation));
    return {};
  }
  std::vector<std::string>& log_;
  int failAt_;
};

// `done` lists the operations that succeeded before the end, in order, and `fails` says whether
// the whole call reports an error.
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
  // Stands in for opening the real key. A refused open gives an error and no key, so the log stays
  // empty. The explicit conversion to the base pointer matches the result type that the caller
  // expects.
  auto open = [&]() -> boost::system::result<std::unique_ptr<platform::InternetSettingsKey>> {
    if (c.failAt < 0) return make_error_code(errc::permission_denied);
    return std::unique_ptr<platform::InternetSettingsKey>(
        std::make_unique<RecordingKey>(log, c.failAt));
  };
  // An empty state means switch off, a text means switch on to that server.
  const ProxyState state = c.on ? ProxyState("127.0.0.1:49999") : std::nullopt;
  EXPECT_EQ(static_cast<bool>(write_inet_proxy_settings(state, open)), c.fails);
  EXPECT_EQ(log, c.done);
}

const std::string server = "sz ProxyServer=127.0.0.1:49999";
const std::string enable = "dword ProxyEnable=1";
// The text as the client hands it to the key, still with wildcards; turning them into ranges is
// left to the real desktop key.
const std::string bypass = "sz ProxyOverride=localhost;127.0.0.1;10.*;172.*;192.*";

// Switching on takes three operations and switching off two, so 99 is never reached. The order
// matters: the server is written before the proxy is enabled, so a refusal at operation 0 leaves
// the proxy as it was.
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
