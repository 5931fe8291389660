// The command handler and the page commands, against a local test service reached through a
// real direct forwarder, with real chained forwarders on LINK_PORT.
#include "commands/account.hpp"
#include "commands/connection.hpp"
#include "commands/dispatch.hpp"
#include "desktop_settings.hpp"
#include "local/forwarders.hpp"
#include "local/machine_id.hpp"
#include "local/ports.hpp"
#include "local/proxy_switch.hpp"
#include "platform/internet_settings.hpp"
#include "platform/process.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"
#include "temp_folder.hpp"
#include "test_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace ambrell {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::SettingValue;
using testing::RecordedRequest;
using testing::TestReply;
using testing::TestService;

// Makes a blocking connect to loopback and drops the connection on return. A refused connect is
// reported through ec instead of an exception, so a closed port gives false.
bool accepts(const std::string& port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(port))},
                 ec);
  return !ec;
}

// Polls every 10 ms for about 5 s. The condition is tested before the deadline, so one that comes
// true during the last sleep still counts, and one that already holds returns without sleeping.
bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A failed lookup comes back as an empty list, the same as a port that nobody listens on.
std::vector<std::uint32_t> ownersOf(const std::string& port) {
  auto owners = platform::listeningPortOwners(port);
  return owners ? *owners : std::vector<std::uint32_t>{};
}

// Linux separates the arguments in cmdline with NUL bytes, so reading up to each NUL keeps spaces
// and empty arguments intact. A process that is gone gives an empty list.
std::vector<std::string> commandLineOf(std::uint32_t id) {
  std::ifstream in("/proc/" + std::to_string(id) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// Splits a form body at '&' and leaves the pairs encoded. The multiset ignores their order but
// still shows a field sent twice: "a=1&b=2&a=1" gives three entries. An empty body gives one empty
// entry.
std::multiset<std::string> formPairs(std::string_view body) {
  std::multiset<std::string> pairs;
  while (true) {
    const auto amp = body.find('&');
    // Without a further '&', amp is npos and substr takes the whole rest, so the last pair is
    // stored before the return below.
    pairs.emplace(body.substr(0, amp));
    if (amp == std::string_view::npos) return pairs;
    body.remove_prefix(amp + 1);
  }
}

// Stands in for the real window: it notes the requested sizes in order and reports success, so a
// test can see both what was asked for and that nothing was.
class RecordingWindow : public CommandWindow {
 public:
  bool set_inner_size(std::uint32_t width, std::uint32_t height) override {
    sizes.emplace_back(width, height);
    return true;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
};

// How a command was answered. The defaults look like a rejection with null, so call() counts the
// answers separately to notice a command that gave none.
struct Settled {
  bool resolved = false;
  json value;
};

// Runs commands against in-process HTTP and HTTPS services, with a private copy of the forwarder
// binary. SetUp points the process-wide overrides at these and TearDown resets the folder, the
// limits and the exit state, because the tests share one process.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy and certificate variables inherited from the shell could redirect requests or change
    // which certificates are accepted, so the result would depend on the machine.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_DIR"}) {
      unsetenv(name);
    }
    // OpenSSL takes its default CA file from this variable, which lets the HTTPS service's test
    // certificate verify.
    setenv("SSL_CERT_FILE", testing::testCertificates().caFile.c_str(), 1);
    set_request_limits_for_testing({3s, 3s});
    testing::resetDesktopProxy();
    fs::create_directories(installFolder_);
    // Forwarders started from this copy have an executable path of their own, by which
    // noChainedForwarder() tells them from other processes with the same name.
    fs::copy_file(SKEINLET_BINARY, installFolder_ / "skeinlet");
    platform::overrideOwnFolder(installFolder_);
    useService(http_);
    // Test bodies dereference both ports without a check; a fatal failure here keeps them from
    // running.
    ASSERT_TRUE(API_PORT());
    ASSERT_TRUE(LINK_PORT());
  }

  void TearDown() override {
    for (const auto& port : {*API_PORT(), *LINK_PORT()}) {
      for (const std::uint32_t id : ownersOf(port)) {
        // The port may be held by an unrelated program, so the image name is checked before the
        // kill. SIGKILL cannot be caught or delayed by the forwarder.
        if (platform::processImage(id).path.filename() == "skeinlet") kill(id, SIGKILL);
      }
    }
    platform::overrideOwnFolder({});
    set_request_limits_for_testing({});
    // After exit_system a connect starts no forwarder. Without this reset, that state would carry
    // over into later tests of the same process.
    cancel_exit_for_testing();
  }

  // The base address ends in a slash. "sign/login" therefore becomes "/v1/sign/login", while the
  // member paths bring a slash of their own and arrive as "/v1//member/...", which the tests
  // expect literally.
  void useService(const TestService& service) {
    override_service_settings_for_testing(
        {service.origin() + "/v1/", service.origin() + "/apis_get.html", "test_bearer_tok"});
  }

  // Account requests go through this forwarder and fall back to a fixed text when it refuses them,
  // so the helper waits until the port accepts before a test sends one.
  void startDirectForwarder() {
    start_direct_forwarder(*API_PORT());
    ASSERT_TRUE(waitUntil([] { return accepts(*API_PORT()); }));
  }

  // Runs a command through the handler and returns its answer. The callbacks write to locals of
  // this function, so the command has to answer before invoke_handler returns.
  Settled call(const std::string& name, const json& args, CommandWindow* window = nullptr) {
    Settled settled;
    int settles = 0;
    invoke_handler({name, args, window,
                    [&](const json& value) {
                      // Both callbacks raise the same counter, so a command that resolves and also
                      // rejects shows up as two answers.
                      ++settles;
                      settled = {true, value};
                    },
                    [&](const json& value) {
                      ++settles;
                      settled = {false, value};
                    }});
    EXPECT_EQ(settles, 1) << name;
    return settled;
  }

  // A setting that could not be read and one that is absent both come back as nullopt, so
  // comparing with a value fails in either case.
  std::optional<SettingValue> setting(std::string_view name) {
    auto value = platform::readInternetSetting(name);
    return value ? *value : std::nullopt;
  }

  // The extraction endpoint's reply body; the account paths answer with their own path.
  std::string extractionBody = "{}";
  // Every path answers with a body one byte above the bound, ended by the close.
  std::atomic<bool> oversizedReplies{false};
  // Serves both schemes. The oversized reply is tested first, so that it replaces the extraction
  // reply as well as the account replies; the final branch echoes the method to show what reached
  // the service.
  TestService::Handler handler_ = [this](const RecordedRequest& request) {
    if (oversizedReplies) {
      TestReply reply;
      reply.kind = TestReply::Kind::streamed;
      reply.streamedLength = maxReplyBodyBytes + 1;
      // With no length announced, the client can find out that the body is too large only by
      // counting what it receives.
      reply.announceLength = false;
      return reply;
    }
    if (request.target.find("apis_get.html") != std::string::npos) {
      return TestReply{200, {{"Content-Type", "application/json"}}, extractionBody};
    }
    return TestReply{200, {}, "{\"code\":1,\"seen\":\"" + request.method + "\"}"};
  };
  // The services are declared after handler_ and the members it reads, so these exist before the
  // first request and outlive the services, which are destroyed first.
  TestService http_{false, handler_};
  TestService https_{true, handler_};
  testing::TempFolder folder_;
  // The space in the folder name matters: the command-line comparison in the connect test then
  // also proves that such a path stays one argument.
  const fs::path installFolder_ = folder_.path() / "Ambrell Client";
};

// One command call and its exact answer: value is the reply when resolved is true and the error
// otherwise.
struct DispatchCase {
  const char* name;
  const char* command;
  // Kept as JSON text because the number's spelling matters: 600 parses as an integer, 600.0 and
  // 5e2 as floating point.
  const char* args;
  bool resolved;
  json value;
};

// Cases are named by the test's name generator; this keeps gtest from dumping bytes.
[[maybe_unused]] void PrintTo(const DispatchCase&, std::ostream* os) {
  *os << "case";
}

class DispatchTest : public CommandTest, public ::testing::WithParamInterface<DispatchCase> {};

// Compares the whole answer, error text included, and for a rejected call also proves that it had
// no effect.
TEST_P(DispatchTest, AnswersOrRejectsExactly) {
  const DispatchCase& c = GetParam();
  apply_local_proxy("127.0.0.1", "1");  // a rejected call must not even switch it off
  RecordingWindow window;
  ::testing::internal::CaptureStdout();
  const Settled settled = call(c.command, json::parse(c.args), &window);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(settled.resolved, c.resolved);
  EXPECT_EQ(settled.value, c.value);
  // These hold for rejections alone: a resize that resolves does reach the window, for example.
  // The value 1 is what apply_local_proxy set above, so it shows the proxy was left untouched.
  if (!c.resolved) {
    EXPECT_TRUE(http_.requests().empty());
    EXPECT_EQ(setting("ProxyEnable"), SettingValue(1u));
    EXPECT_TRUE(window.sizes.empty());
  }
}

// JSON null, the value a successful resize resolves with.
const json missing = nullptr;

// Names must match exactly, including case and a trailing space. Arguments are checked in order
// and the first bad one decides. Sizes must be JSON integers within i32: 2147483647 passes,
// 2147483648 is out of range, and 600.0 is refused despite its whole value. An array in place of
// the argument object counts as a missing key, and keys a command does not know are ignored.
INSTANTIATE_TEST_SUITE_P(
    Calls, DispatchTest,
    ::testing::Values(
        DispatchCase{"capital", "Login", "{}", false, "command Login not found"},
        DispatchCase{"blank", "login ", "{}", false, "command login  not found"},
        DispatchCase{"unknown", "greet", "{}", false, "command greet not found"},
        DispatchCase{"missing_second", "login", R"({"username":"a"})", false,
                     "invalid args `password` for command `login`: command login missing "
                     "required key password"},
        DispatchCase{"number_for_text", "login", R"({"username":"a","password":5})", false,
                     "invalid args `password` for command `login`: invalid type: integer `5`, "
                     "expected a string"},
        DispatchCase{"first_failure_decides", "login", R"({"username":null,"password":5})", false,
                     "invalid args `username` for command `login`: invalid type: null, expected "
                     "a string"},
        DispatchCase{"arguments_not_an_object", "whitelist", R"(["t"])", false,
                     "invalid args `token` for command `whitelist`: command whitelist missing "
                     "required key token"},
        DispatchCase{"area_number", "lianjie", R"({"mealtoken":"m","area":12})", false,
                     "invalid args `area` for command `lianjie`: invalid type: integer `12`, "
                     "expected a string"},
        DispatchCase{"width_fraction", "set_window_size", R"({"width":600.5,"height":1})", false,
                     "invalid args `width` for command `set_window_size`: invalid type: "
                     "floating point `600.5`, expected i32"},
        DispatchCase{"width_point_zero", "set_window_size", R"({"width":600.0,"height":1})", false,
                     "invalid args `width` for command `set_window_size`: invalid type: "
                     "floating point `600.0`, expected i32"},
        DispatchCase{"height_exponent", "set_window_size", R"({"width":1,"height":5e2})", false,
                     "invalid args `height` for command `set_window_size`: invalid type: "
                     "floating point `500.0`, expected i32"},
        DispatchCase{"height_too_big", "set_window_size", R"({"width":1,"height":2147483648})",
                     false,
                     "invalid args `height` for command `set_window_size`: invalid value: "
                     "integer `2147483648`, expected i32"},
        DispatchCase{"width_too_small", "set_window_size", R"({"width":-2147483649,"height":1})",
                     false,
                     "invalid args `width` for command `set_window_size`: invalid value: "
                     "integer `-2147483649`, expected i32"},
        DispatchCase{"width_text", "set_window_size", R"({"width":"600","height":1})", false,
                     "invalid args `width` for command `set_window_size`: invalid type: string "
                     "\"600\", expected i32"},
        DispatchCase{"resize", "set_window_size", R"({"width":-10,"height":500})", true, missing},
        DispatchCase{"resize_limits", "set_window_size",
                     R"({"width":2147483647,"height":-2147483648})", true, missing},
        DispatchCase{"disconnect_with_own_keys", "duankai", R"({"x":1})", true, "success"}),
    [](const auto& info) { return std::string(info.param.name); });

// Negative sizes are clamped before they become unsigned; a bare conversion would turn -10 into
// 4294967286.
TEST_F(CommandTest, ResizeTurnsNegativeSizesIntoZero) {
  RecordingWindow window;
  EXPECT_TRUE(call("set_window_size", {{"width", -10}, {"height", 500}}, &window).resolved);
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(window.sizes, (Sizes{{0u, 500u}}));
}

// Runs the account commands over both schemes, with true selecting HTTPS. Through the tunnel the
// head can be compared exactly; over plain HTTP the forwarder handles the request itself, so the
// tests check selected fields.
class AccountRequestTest : public CommandTest, public ::testing::WithParamInterface<bool> {
 protected:
  const TestService& service() { return GetParam() ? https_ : http_; }
  // The request as the service received it; the direct forwarder turns an absolute-form
  // request into origin form.
  RecordedRequest onlyRequest() {
    // EXPECT is used because gtest's ASSERT macros need a void function. With no request recorded,
    // an empty one is returned, so the caller's comparisons fail instead of reading past the end.
    const auto requests = service().requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }
  // Through the CONNECT tunnel the service sees the client's own bytes: the request line and
  // the header lines exactly, in an order that nobody may depend on.
  void expectExactHead(const RecordedRequest& request, const std::string& requestLine,
                       std::multiset<std::string> headerLines) {
    // Over plain HTTP the forwarder may alter the head, so an exact comparison would test the
    // forwarder and not the client.
    if (!GetParam()) return;
    // These two lines are common to the account requests, so callers list just the headers
    // specific to their command.
    headerLines.insert("Host: 127.0.0.1:" + std::to_string(service().port()));
    headerLines.insert("Accept: */*");
    std::multiset<std::string> received;
    std::string_view head = request.head;
    const auto firstEnd = head.find("\r\n");
    EXPECT_EQ(head.substr(0, firstEnd), requestLine);
    head.remove_prefix(firstEnd + 2);
    // Takes one header line per round and stops at the empty line that closes the head, where end
    // is 0, or when no line end is left.
    for (auto end = head.find("\r\n"); end != std::string_view::npos && end > 0;
         end = head.find("\r\n")) {
      received.emplace(head.substr(0, end));
      head.remove_prefix(end + 2);
    }
    // Comparing multisets makes a missing, additional or repeated header fail, while a different
    // order passes.
    EXPECT_EQ(received, headerLines);
  }

  // Removes the service's origin from an absolute-form target, so that both forms compare equal to
  // the same path.
  std::string path(const RecordedRequest& request) {
    const std::string origin = service().origin();
    return request.target.starts_with(origin) ? request.target.substr(origin.size())
                                              : request.target;
  }
};

// Sign-in uses the configured bearer token, since there is no user token yet.
TEST_P(AccountRequestTest, SignInPostsTheSixFieldsWithTheBearerToken) {
  useService(service());
  startDirectForwarder();
  // The values contain characters that have a meaning in a form body. They must arrive as
  // "a+b%26c" and "p%3D1", or the '&' would start another field.
  const Settled settled = call("login", {{"username", "a b&c"}, {"password", "p=1"}});
  EXPECT_TRUE(settled.resolved);
  EXPECT_EQ(settled.value, "{\"code\":1,\"seen\":\"POST\"}");
  const RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(path(request), "/v1/sign/login");
  EXPECT_EQ(request.values("Authorization"), std::vector<std::string>{"Bearer test_bearer_tok"});
  EXPECT_EQ(request.values("Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  // The identifier consists of hex digits and colons, so the colon is the one character that gets
  // encoded. An empty identifier leaves "uuid=".
  const std::string uuid = *get_uuid();
  std::string encodedUuid = std::regex_replace(uuid, std::regex(":"), "%3A");
  // The name field is sent even though it is empty, and the comparison fails if a further field
  // appears.
  EXPECT_EQ(formPairs(request.body),
            (std::multiset<std::string>{"username=a+b%26c", "password=p%3D1", "uuid=" + encodedUuid,
                                        "isforce=1", "type=1", "name="}));
  expectExactHead(
      request, "POST /v1/sign/login HTTP/1.1",
      {"Authorization: Bearer test_bearer_tok", "Content-Type: application/x-www-form-urlencoded",
       "Content-Length: " + std::to_string(request.body.size())});
}

// The list request authorizes with the token, a dot and the machine identifier, without the
// "Bearer" prefix that sign-in uses.
TEST_P(AccountRequestTest, ListSendsTheTokenJoinedWithTheMachineIdentifier) {
  useService(service());
  startDirectForwarder();
  EXPECT_EQ(call("dongtailist", {{"token", "tok"}}).value, "{\"code\":1,\"seen\":\"GET\"}");
  const RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(path(request), "/v1//member/dongtai/list");
  EXPECT_EQ(request.values("Authorization"), std::vector<std::string>{"tok." + *get_uuid()});
  EXPECT_EQ(request.values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(request.values("Accept"), std::vector<std::string>{"*/*"});
  expectExactHead(request, "GET /v1//member/dongtai/list HTTP/1.1",
                  {"Authorization: tok." + *get_uuid(), "Content-Type: application/json"});
}

// Unlike the list request, this one sends the token without the machine identifier.
TEST_P(AccountRequestTest, WhitelistReadSendsTheBareToken) {
  useService(service());
  startDirectForwarder();
  EXPECT_EQ(call("whitelist", {{"token", "tok"}}).value, "{\"code\":1,\"seen\":\"GET\"}");
  const RecordedRequest request = onlyRequest();
  EXPECT_EQ(path(request), "/v1//member/dongtai/whitelist");
  EXPECT_EQ(request.values("Authorization"), std::vector<std::string>{"tok"});
  EXPECT_EQ(request.values("Content-Type"), std::vector<std::string>{"application/json"});
  expectExactHead(request, "GET /v1//member/dongtai/whitelist HTTP/1.1",
                  {"Authorization: tok", "Content-Type: application/json"});
}

// The command also prints the address it posts to. The comparison covers the complete output, so
// even a line feed after it would fail.
TEST_P(AccountRequestTest, WhitelistSaveWritesItsUrlAndPostsTheList) {
  useService(service());
  startDirectForwarder();
  ::testing::internal::CaptureStdout();
  const Settled settled = call("whitelist_save", {{"token", "tok"}, {"ips", "1.2.3.4\n5.6.7.8"}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            service().origin() + "/v1//member/dongtai/whitelist_save");
  EXPECT_EQ(settled.value, "{\"code\":1,\"seen\":\"POST\"}");
  const RecordedRequest request = onlyRequest();
  EXPECT_EQ(path(request), "/v1//member/dongtai/whitelist_save");
  EXPECT_EQ(request.values("Authorization"), std::vector<std::string>{"tok"});
  EXPECT_EQ(request.values("Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  // The line feed between the addresses becomes %0A and the dots stay as they are: 4 + 7 + 3 + 7 =
  // 21 bytes, the Content-Length expected below.
  EXPECT_EQ(request.body, "ips=1.2.3.4%0A5.6.7.8");
  expectExactHead(request, "POST /v1//member/dongtai/whitelist_save HTTP/1.1",
                  {"Authorization: tok", "Content-Type: application/x-www-form-urlencoded",
                   "Content-Length: 21"});
}

// Without a name generator the tests would be numbered; this puts the scheme into the test name.
INSTANTIATE_TEST_SUITE_P(Schemes, AccountRequestTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// No forwarder is started, so the four requests are refused. The commands answer with a fixed
// text, which differs between the first two and the whitelist pair.
TEST_F(CommandTest, AccountRequestsFallBackWhenTheForwarderIsNotThere) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("login", {{"username", "u"}, {"password", "p"}}).value, "Hello!");
  EXPECT_EQ(call("dongtailist", {{"token", "t"}}).value, "Hello!");
  EXPECT_EQ(call("whitelist", {{"token", "t"}}).value, "Hello, !");
  EXPECT_EQ(call("whitelist_save", {{"token", "t"}, {"ips", ""}}).value, "Hello, !");
  // The bound lies below the 3 s request limit set in SetUp, so a single request that ran into its
  // timeout would fail this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // refused at once
  const std::string written = ::testing::internal::GetCapturedStderr();
  // The address is printed although the request itself fails.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            http_.origin() + "/v1//member/dongtai/whitelist_save");
  // The pattern has to match the complete output: four reports, one line each.
  EXPECT_TRUE(std::regex_match(written, std::regex("(An error occurred: [^\n]+\n){4}"))) << written;
  // A failed request must not be retried around the forwarder, straight to the service.
  EXPECT_TRUE(http_.requests().empty());
}

// An oversized reply is discarded whole: the command gives its usual fallback, not a truncated
// body.
TEST_F(CommandTest, RepliesAboveTheBoundFailLikeATransportError) {
  startDirectForwarder();
  set_request_limits_for_testing({10s, 10s});  // the time to move 16 MiB is not under test
  oversizedReplies = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("dongtailist", {{"token", "t"}}).value, "Hello!");
  EXPECT_EQ(call("lianjie", {{"mealtoken", "m"}, {"area", ""}}).value, "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "An error occurred: The reply body is larger than 16 MiB\n"
            "An error occurred: The reply body is larger than 16 MiB\n");
  // Both requests arrived, so the failures come from the size of the replies and not from the
  // connection.
  EXPECT_EQ(http_.requests().size(), 2u);
}

// A line break in a header value would let the token add a header of its own. The request has to
// fail before it is sent, and the report must not repeat the token.
TEST_F(CommandTest, TokenWithLineFeedIsNotSent) {
  startDirectForwarder();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("whitelist", {{"token", "tok\r\nX-Injected: 1"}}).value, "Hello, !");
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written.starts_with("An error occurred: ")) << written;
  EXPECT_EQ(written.find("X-Injected"), std::string::npos);
  EXPECT_TRUE(http_.requests().empty());
}

// The area parameter is sent even when empty, and it comes last. A token holding '&' or '=' is
// encoded so that it stays one parameter: "a&b=c" becomes "a%26b%3Dc".
TEST(ExtractionUrlTest, EncodesTokenAndArea) {
  // This test has no fixture to undo the override; the CommandTest fixtures replace it in SetUp
  // through useService().
  override_service_settings_for_testing({"", "https://x.example/apis_get.html", ""});
  EXPECT_EQ(extraction_url("abc123", ""),
            "https://x.example/apis_get.html?token=abc123&limit=1&type=1&split=0&data_format="
            "json&showTimeEnd=true&area=");
  EXPECT_TRUE(extraction_url("abc", "12").ends_with("showTimeEnd=true&area=12"));
  EXPECT_TRUE(extraction_url("a&b=c", "").find("?token=a%26b%3Dc&limit=1") != std::string::npos);
}

// An empty identifier is a valid result, distinct from an error. Otherwise the form is like
// 0A:1B:2C:3D:4E:5F; lower-case digits or a missing byte fail.
TEST(MachineIdentifierTest, IsEmptyOrSixUpperCaseHexBytes) {
  const auto uuid = get_uuid();
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_TRUE(uuid->empty() || std::regex_match(*uuid, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}")))
      << *uuid;
}

// Adds ways to find the chained forwarder on LINK_PORT and to prove that none was started.
class ConnectTest : public CommandTest {
 protected:
  // Waits for the port first, because a forwarder may be running before it listens. Having several
  // owners also gives nullopt, since the process id would then be ambiguous.
  std::optional<std::uint32_t> linkForwarder() {
    if (!waitUntil([] { return accepts(*LINK_PORT()); })) return std::nullopt;
    const auto owners = ownersOf(*LINK_PORT());
    if (owners.size() != 1) return std::nullopt;
    return owners.front();
  }
  // A chained forwarder that a command started runs from the moment it was started, before
  // the command replied, whether or not it listens yet: no wait can tell more than this.
  bool noChainedForwarder() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      // In /proc the directories with purely numeric names are the processes; the rest is skipped
      // before stoul could throw on it.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code linkError;
      // A process that has ended or may not be inspected gives an empty path here, which does not
      // match and is skipped.
      if (fs::read_symlink(entry.path() / "exe", linkError) != installFolder_ / "skeinlet")
        continue;
      const auto args = commandLineOf(static_cast<std::uint32_t>(std::stoul(name)));
      // "-F" names the next hop, as the command line checked in the connect test shows, so a copy
      // running without it is not counted.
      if (std::find(args.begin(), args.end(), "-F") != args.end()) return false;
    }
    // The scan finds a forwarder that does not listen yet; this check finds whatever else still
    // holds the port.
    return ownersOf(*LINK_PORT()).empty();
  }
};

// Covers a full connect: the extraction request, the forwarder's arguments, both proxy settings,
// and the replacement of the forwarder by a second connect.
TEST_F(ConnectTest, StartsAChainedForwarderPerEntryAfterStoppingTheOldOne) {
  extractionBody = R"({"code":1,"data":[{"ip":"127.0.0.1","port":"1080","end_time":"t"}]})";
  // No direct forwarder runs in this test, yet the extraction request reaches the service: it does
  // not depend on API_PORT as the account requests do.
  const Settled first = call("lianjie", {{"mealtoken", "t&k="}, {"area", ""}});
  EXPECT_EQ(first.value, extractionBody);
  const auto firstForwarder = linkForwarder();
  ASSERT_TRUE(firstForwarder);
  // The reply's ip and port become the next hop. The ":@" in front of them is an empty user name
  // and an empty password.
  EXPECT_EQ(
      commandLineOf(*firstForwarder),
      (std::vector<std::string>{(installFolder_ / "skeinlet").string(), "-L",
                                "127.0.0.1:" + *LINK_PORT(), "-F", "socks://:@127.0.0.1:1080"}));
  // The proxy setting must name the local forwarder's port, not the address from the reply.
  EXPECT_EQ(setting("ProxyServer"), SettingValue("127.0.0.1:" + *LINK_PORT()));
  EXPECT_EQ(setting("ProxyEnable"), SettingValue(1u));
  const auto switchedOn = testing::switchedOnTo(*LINK_PORT());
  EXPECT_EQ(testing::readDesktopProxy(switchedOn), switchedOn);
  // The token "t&k=" arrives encoded, so its '&' does not split the query.
  EXPECT_EQ(http_.requests().at(0).target,
            "/apis_get.html?token=t%26k%3D&limit=1&type=1&split=0&data_format=json&"
            "showTimeEnd=true&area=");

  ::testing::internal::CaptureStdout();
  call("lianjie", {{"mealtoken", "t"}, {"area", "12"}});
  // Both forwarders need the same port, so the second connect has to stop the first one; the
  // printed process id shows that it was the right one.
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "Process with PID " + std::to_string(*firstForwarder) + " is terminated successfully.\n");
  const auto secondForwarder = linkForwarder();
  ASSERT_TRUE(secondForwarder);
  // A differing id proves that a new process listens, not the old one that survived.
  EXPECT_NE(*secondForwarder, *firstForwarder);
}

// An extraction reply from which no forwarder can be started. In these cases answersBody is true
// where the body parses as JSON, even if its content is of no use.
struct IdleReplyCase {
  const char* name;
  const char* body;
  bool answersBody;  // otherwise the empty text
};

[[maybe_unused]] void PrintTo(const IdleReplyCase&, std::ostream* os) {
  *os << "case";
}

class ConnectStartsNothingTest : public ConnectTest,
                                 public ::testing::WithParamInterface<IdleReplyCase> {};

// Such a reply is no error: the command resolves, writes nothing to stderr and leaves no forwarder
// behind.
TEST_P(ConnectStartsNothingTest, LeavesTheProxyOff) {
  extractionBody = GetParam().body;
  // The proxy is switched on first, so that finding it off afterwards proves that the command did
  // it.
  apply_local_proxy("127.0.0.1", *LINK_PORT());
  ::testing::internal::CaptureStderr();
  const Settled settled = call("lianjie", {{"mealtoken", "m"}, {"area", ""}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(settled.resolved);
  EXPECT_EQ(settled.value, GetParam().answersBody ? GetParam().body : "");
  EXPECT_TRUE(noChainedForwarder());
  EXPECT_EQ(setting("ProxyEnable"), SettingValue(0u));
  EXPECT_EQ(testing::readDesktopProxy(testing::switchedOff), testing::switchedOff);
}

// An entry is passed over when its port is a number or its ip is IPv6, and data has to be an array
// of objects. Text after the JSON makes the whole body invalid, so that case answers with the
// empty text, as the HTML page does.
INSTANTIATE_TEST_SUITE_P(
    Replies, ConnectStartsNothingTest,
    ::testing::Values(
        IdleReplyCase{"html", "<html><body>busy</body></html>", false},
        IdleReplyCase{"number_port", R"({"code":1,"data":[{"ip":"1.2.3.4","port":1080}]})", true},
        IdleReplyCase{"ipv6", R"({"code":1,"data":[{"ip":"::1","port":"1080"}]})", true},
        IdleReplyCase{"empty_data", R"({"code":1,"data":[]})", true},
        IdleReplyCase{"object_data", R"({"code":1,"data":{"ip":"1.2.3.4","port":"1080"}})", true},
        IdleReplyCase{"no_data", R"({"code":0,"info":"no balance"})", true},
        IdleReplyCase{"entry_not_object", R"({"data":["1.2.3.4:1080"]})", true},
        IdleReplyCase{"array_reply", R"([{"ip":"1.2.3.4","port":"1080"}])", true},
        IdleReplyCase{"trailing_text", R"({"data":[]} x)", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectTest, FailedExtractionKeepsTheTokenOutOfTheReport) {
  // The service is started to obtain a port number and is destroyed when the lambda returns, which
  // leaves a port that refuses the connection.
  const std::uint16_t closedPort = [] {
    TestService closed(false, {});
    return closed.port();
  }();
  override_service_settings_for_testing(
      {"", "http://127.0.0.1:" + std::to_string(closedPort) + "/apis_get.html", ""});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("lianjie", {{"mealtoken", "secret-token"}, {"area", ""}}).value, "");
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written.starts_with("An error occurred: ")) << written;
  // The token travels in the query, so a report that quoted the address would reveal it. The next
  // check therefore rules out the address itself too.
  EXPECT_EQ(written.find("secret-token"), std::string::npos) << written;
  EXPECT_EQ(written.find("apis_get"), std::string::npos) << written;
  EXPECT_TRUE(noChainedForwarder());
}

// The command returns instead of ending the process, which lets the test look at what it stopped
// and then try another connect.
TEST_F(ConnectTest, ExitStopsBothForwardersAndNoConnectStartsAnotherAfterIt) {
  startDirectForwarder();
  extractionBody = R"({"code":1,"data":[{"ip":"127.0.0.1","port":"1080"}]})";
  call("lianjie", {{"mealtoken", "m"}, {"area", ""}});
  // Makes sure that the chained forwarder really ran; otherwise the closed port below would prove
  // nothing.
  ASSERT_TRUE(linkForwarder());

  ::testing::internal::CaptureStdout();
  const Settled settled = call("exit_system", json::object());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(settled.resolved);
  EXPECT_EQ(settled.value, nullptr);
  // Checked without waiting: both ports have to be closed by the time the command answers.
  EXPECT_FALSE(accepts(*API_PORT()));
  EXPECT_FALSE(accepts(*LINK_PORT()));
  EXPECT_EQ(setting("ProxyEnable"), SettingValue(0u));
  EXPECT_EQ(testing::readDesktopProxy(testing::switchedOff), testing::switchedOff);

  // A connect that was under way on the window's thread finishes after the exit.
  call("lianjie", {{"mealtoken", "m"}, {"area", ""}});
  // The extraction reply still offers a usable entry, so it is the earlier exit that keeps a
  // forwarder from starting and the proxy from being switched on.
  EXPECT_TRUE(noChainedForwarder());
  EXPECT_EQ(setting("ProxyEnable"), SettingValue(0u));
  EXPECT_EQ(testing::readDesktopProxy(testing::switchedOff), testing::switchedOff);
}

}  // namespace
}  // namespace ambrell
