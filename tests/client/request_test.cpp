// The service requests against a local test service: wire format, proxies, limits, decoding.
#include "desktop_settings.hpp"
#include "local/machine_id.hpp"
#include "platform/internet_settings.hpp"
#include "service/form_encoding.hpp"
#include "service/http_client.hpp"
#include "service/proxy_lookup.hpp"
#include "service/text_decoding.hpp"
#include "temp_folder.hpp"
#include "test_service.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace ambrell {
namespace {

using namespace std::chrono_literals;
using testing::TestReply;
using testing::TestService;

// `text` is taken as raw bytes and may contain NUL, which is why it is a std::string and not a C
// string.
struct EncodeCase {
  std::string text;
  std::string encoded;
};

// Cases are named by the test's name generator; this keeps gtest from dumping bytes.
[[maybe_unused]] void PrintTo(const EncodeCase&, std::ostream* os) {
  *os << "case";
}

class FormEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FormEncodeTest, EncodesByteByByte) {
  EXPECT_EQ(form_urlencode_component(GetParam().text), GetParam().encoded);
}

// A blank becomes "+", so a real plus has to become %2B. Letters, digits and *-._ stay as they
// are, but "~" is escaped. Other bytes turn into % and two upper-case hex digits, so one
// three-byte UTF-8 character gives three escapes. The last case passes its length because a C
// string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Texts, FormEncodeTest,
                         ::testing::Values(EncodeCase{"a b&c", "a+b%26c"},
                                           EncodeCase{"1.2.3.4\n5.6.7.8", "1.2.3.4%0A5.6.7.8"},
                                           EncodeCase{"AZaz09*-._", "AZaz09*-._"},
                                           EncodeCase{"~!'()", "%7E%21%27%28%29"},
                                           EncodeCase{"k=v+w", "k%3Dv%2Bw"},
                                           EncodeCase{"中", "%E4%B8%AD"}, EncodeCase{"", ""},
                                           EncodeCase{std::string("\0\x7f", 2), "%00%7F"}),
                         [](const auto& info) { return std::to_string(info.index); });

// A pair with an empty value keeps its name and "=", and the pairs keep their order. Each value is
// encoded by itself, so the "&" inside "a b&c" cannot be taken for a separator.
TEST(FormEncodeTest, JoinsPairsWithAmpersands) {
  EXPECT_EQ(form_urlencode({{"name", ""}, {"type", "1"}, {"username", "a b&c"}}),
            "name=&type=1&username=a+b%26c");
}

// `server` and `bypass` are in the form of the ProxyServer and ProxyOverride values; a nullopt
// `proxy` means a direct connection.
struct ProxySettingsCase {
  const char* scheme;
  const char* host;
  const char* server;
  const char* bypass;
  std::optional<std::string> proxy;
};

[[maybe_unused]] void PrintTo(const ProxySettingsCase&, std::ostream* os) {
  *os << "case";
}

class InternetSettingsProxyTest : public ::testing::TestWithParam<ProxySettingsCase> {};

// A pure function of its four texts: the case needs neither desktop settings nor environment,
// which the request tests further down cover.
TEST_P(InternetSettingsProxyTest, ChoosesTheProxyForTheRequest) {
  const auto& c = GetParam();
  EXPECT_EQ(proxy_from_internet_settings(c.scheme, c.host, c.server, c.bypass), c.proxy);
}

// The bypass list is checked against the host alone. "<local>" takes in a name without dots,
// patterns ignore case, and brackets around an IPv6 host do not matter. In a list per scheme, a
// scheme that is not named goes direct: https with "http=h:1" gets no proxy. A range matches
// addresses of its own family; a name, an address of the other family or an impossible prefix such
// as /33 does not match, so the proxy is used.
INSTANTIATE_TEST_SUITE_P(
    Settings, InternetSettingsProxyTest,
    ::testing::Values(
        ProxySettingsCase{"https", "api.example.com", "127.0.0.1:49999",
                          "localhost;127.0.0.1;10.*;172.*;192.*", "127.0.0.1:49999"},
        ProxySettingsCase{"http", "127.0.0.1", "127.0.0.1:49999",
                          "localhost;127.0.0.1;10.*;172.*;192.*", std::nullopt},
        ProxySettingsCase{"http", "192.168.1.5", "127.0.0.1:49999", "192.*", std::nullopt},
        ProxySettingsCase{"http", "intranet", "p:1", "<local>", std::nullopt},
        ProxySettingsCase{"http", "Example.COM", "p:1", "*.com", std::nullopt},
        ProxySettingsCase{"https", "a.b", "http=h:1;https=s:2", "", "s:2"},
        ProxySettingsCase{"http", "a.b", "http=h:1;https=s:2", "", "h:1"},
        ProxySettingsCase{"https", "a.b", "http=h:1", "", std::nullopt},
        ProxySettingsCase{"https", "a.b", "", "", std::nullopt},
        // Address ranges, as the desktop's settings list them.
        ProxySettingsCase{"http", "10.1.2.3", "p:1", "localhost;10.0.0.0/8", std::nullopt},
        ProxySettingsCase{"http", "11.1.2.3", "p:1", "10.0.0.0/8", "p:1"},
        ProxySettingsCase{"http", "127.0.0.2", "p:1", "127.0.0.0/8", std::nullopt},
        ProxySettingsCase{"http", "[fe80::1]", "p:1", "fe80::/10", std::nullopt},
        ProxySettingsCase{"http", "::1", "p:1", "::1", std::nullopt},
        ProxySettingsCase{"http", "10.1.2.3", "p:1", "fe80::/10", "p:1"},
        ProxySettingsCase{"http", "10.1.2.3", "p:1", "10.0.0.0/33", "p:1"},
        ProxySettingsCase{"http", "intranet", "p:1", "10.0.0.0/8", "p:1"}),
    [](const auto& info) { return std::to_string(info.index); });

// `body` holds the bytes as received and `text` the expected UTF-8.
struct DecodeCase {
  std::string body;
  std::string contentType;
  std::string text;
};

[[maybe_unused]] void PrintTo(const DecodeCase&, std::ostream* os) {
  *os << "case";
}

class DecodeBodyTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBodyTest, DecodesByCharsetOrMark) {
  EXPECT_EQ(decode_body(GetParam().body, GetParam().contentType), GetParam().text);
}

// A byte order mark wins over the charset and is removed: EF BB BF with iso-8859-1 still gives
// "{}". Without a mark the charset counts, in whatever case or quotes it is written. A missing or
// unknown charset means UTF-8. Bytes that cannot be decoded become U+FFFD, which is EF BF BD, and
// do not fail the reply. The UTF-16 bodies pass their length because they contain NUL bytes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeBodyTest,
    ::testing::Values(
        DecodeCase{"\xE4\xB8\xAD", "application/json", "\xE4\xB8\xAD"},
        DecodeCase{"\xD6\xD0\xCE\xC4", "text/html; charset=gbk", "\xE4\xB8\xAD\xE6\x96\x87"},
        DecodeCase{"\xD6\xD0", "text/html; Charset=\"GB2312\"", "\xE4\xB8\xAD"},
        DecodeCase{"caf\xE9", "text/plain;charset=iso-8859-1", "caf\xC3\xA9"},
        DecodeCase{"\xEF\xBB\xBF{}", "text/plain; charset=iso-8859-1", "{}"},
        DecodeCase{std::string("\xFF\xFE{\0}\0", 6), "application/json", "{}"},
        DecodeCase{std::string("\xFE\xFF\0a", 4), "", "a"},
        DecodeCase{"ok\xFF", "text/plain; charset=utf-8", "ok\xEF\xBF\xBD"},
        DecodeCase{"ok\xFF", "text/plain; charset=no-such-charset", "ok\xEF\xBF\xBD"},
        DecodeCase{"ok", "text/plain; charset=../../x", "ok"},
        DecodeCase{"\xD6\xFF", "text/plain; charset=gbk", "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(MachineIdentifierTest, FirstNonZeroAddressInUpperCase) {
  using platform::PhysicalAddress;
  // The all-zero address is skipped and the search ends at the next one, so the third address has
  // no effect. Each byte is written as two upper-case hex digits, 0x1a as "1A".
  EXPECT_EQ(machine_identifier(
                {PhysicalAddress{}, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, {1, 2, 3, 4, 5, 6}}),
            "00:1A:2B:3C:4D:5E");
  // With nothing usable the result is an empty text, the same for a list of zero addresses as for
  // an empty list.
  EXPECT_EQ(machine_identifier({PhysicalAddress{}, PhysicalAddress{}}), "");
  EXPECT_EQ(machine_identifier({}), "");
}

// Requests from a process whose environment names no proxy and whose per-user settings are
// the test's own.
class RequestTest : public ::testing::Test {
 protected:
  // Runs before each test, so variables, limits and proxy settings left by an earlier one do not
  // carry over. That includes the certificate variables: without clearing them, a test that
  // trusted the test authority would make later ones trust it too.
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
          "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      unsetenv(name);
    }
    // Short limits for the head and the body of a reply, so that the tests of stalled replies end
    // in seconds.
    set_request_limits_for_testing({1500ms, 1500ms});
    testing::resetDesktopProxy();
  }
  // Puts the default limits back, also after a test that ended early at an ASSERT, so that tests
  // outside this fixture do not run with the short ones.
  void TearDown() override { set_request_limits_for_testing({}); }

  void trustTestAuthority() {
    // Takes effect for the next request of the same process, so a test can make one request before
    // this call and one after it and compare the outcomes.
    setenv("SSL_CERT_FILE", testing::testCertificates().caFile.c_str(), 1);
  }

  // Sets the desktop's proxy to `server` (empty: none) and its mode to manual or none.
  static void setDesktopProxy(const std::string& server, bool enabled,
                              const std::string& bypass = "") {
    auto key = platform::openInternetSettingsKey();
    ASSERT_TRUE(key);
    // An empty text would be refused as a server, so the write is left out and the value stays as
    // it was.
    if (!server.empty()) {
      ASSERT_FALSE((*key)->setString("ProxyServer", server));
    }
    ASSERT_FALSE((*key)->setDword("ProxyEnable", enabled ? 1 : 0));
    ASSERT_FALSE((*key)->setString("ProxyOverride", bypass));
  }
};

TEST_F(RequestTest, PostSendsOneContentTypeTheHeadersAndTheForm) {
  TestService service(false, [](const auto&) { return TestReply{200, {}, "{\"code\":1}"}; });
  // The double slash in the path must arrive unchanged. The caller's Content-Type is passed on
  // purpose: it contradicts the form body and has to give way to the form's type.
  const auto result = http_post(
      service.origin() + "/v1//member/dongtai/whitelist_save", {{"ips", "1.2.3.4\n5.6.7.8"}},
      HeaderMap{{"Content-Type", "application/json"}, {"Authorization", "T"}}, std::nullopt);
  ASSERT_TRUE(result) << result.error().description;
  EXPECT_EQ(*result, "{\"code\":1}");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1//member/dongtai/whitelist_save");
  // `values` gives one element for each header of that name, so comparing with a list of one also
  // rules out a second Content-Type.
  EXPECT_EQ(request.values("Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(request.values("Authorization"), std::vector<std::string>{"T"});
  EXPECT_EQ(request.values("Accept"), std::vector<std::string>{"*/*"});
  // The length is that of the encoded form: "ips=" is 4, each address 7 and the escaped line feed
  // 3, together 21.
  EXPECT_EQ(request.values("Content-Length"), std::vector<std::string>{"21"});
  // The caller asked for none of these three headers, so the request must not bring them in by
  // itself.
  EXPECT_TRUE(request.values("User-Agent").empty());
  EXPECT_TRUE(request.values("Accept-Encoding").empty());
  EXPECT_TRUE(request.values("Expect").empty());
  EXPECT_EQ(request.body, "ips=1.2.3.4%0A5.6.7.8");
}

TEST_F(RequestTest, GetSendsTheHeaderMapAsGiven) {
  TestService service(false, [](const auto&) { return TestReply{200, {}, "x"}; });
  // Unlike a form post, a GET has no body whose type could replace the caller's, so Content-Type
  // goes out as given.
  const auto result = http_get(
      service.origin() + "/path?q=1",
      HeaderMap{{"Content-Type", "application/json"}, {"Authorization", ""}}, std::nullopt);
  ASSERT_TRUE(result) << result.error().description;
  const auto request = service.requests().at(0);
  EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "GET /path?q=1 HTTP/1.1");
  EXPECT_EQ(request.values("Content-Type"), std::vector<std::string>{"application/json"});
  // One empty element means that the header was sent with an empty value; a header left out would
  // give an empty list.
  EXPECT_EQ(request.values("Authorization"), std::vector<std::string>{""});
  EXPECT_TRUE(request.body.empty());
}

TEST_F(RequestTest, ErrorStatusBodyIsTheResult) {
  // An HTTP error status is still an answer. The call succeeds and returns the body, decoded by
  // the reply's charset, so the gbk bytes B4 ED come back as the UTF-8 bytes E9 94 99.
  TestService service(false, [](const auto&) {
    return TestReply{500, {{"Content-Type", "text/html; charset=gbk"}}, "<h1>\xB4\xED</h1>"};
  });
  const auto result = http_get(service.origin() + "/", std::nullopt, std::nullopt);
  ASSERT_TRUE(result) << result.error().description;
  EXPECT_EQ(*result, "<h1>\xE9\x94\x99</h1>");  // 错
}

TEST_F(RequestTest, HeaderValueWithLineFeedIsNotSent) {
  TestService service(false, [](const auto&) { return TestReply{}; });
  const auto result = http_get(service.origin() + "/",
                               HeaderMap{{"Authorization", "a\nX-Injected: 1"}}, std::nullopt);
  ASSERT_FALSE(result);
  // The error text must not repeat the rejected value, which could be a credential and would put a
  // line feed into a message.
  EXPECT_EQ(result.error().description.find("a\nX"), std::string::npos);
  // The request is refused before anything is sent, so the service has recorded none.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(RequestTest, HeadThatNeverComesEndsAtTheHeadLimit) {
  TestService service(false, [](const auto&) {
    TestReply reply;
    // The service accepts the request but sends no head, so the head limit has to end the wait.
    reply.kind = TestReply::Kind::neverHead;
    return reply;
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = http_get(service.origin() + "/", std::nullopt, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  // 100 ms below the limit of 1500 ms allows for timer tolerance. The upper bound lies under 3000
  // ms, the sum of both limits.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2900ms);  // not the head limit plus the body limit
}

TEST_F(RequestTest, BodyThatStallsEndsAtTheBodyLimitAfterTheHead) {
  TestService service(false, [](const auto&) {
    TestReply reply{200, {}, "0123456789"};
    // The head arrives at once and the body never completes. The part of the body already received
    // must not be returned as a result.
    reply.kind = TestReply::Kind::stallAfterHead;
    return reply;
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = http_get(service.origin() + "/", std::nullopt, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  // The head takes next to no time, so the whole request lasts about as long as the body limit
  // alone.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2900ms);
}

// `length` is the size of the body in bytes, and `accepted` tells whether the request should
// return it.
struct BodySizeCase {
  const char* name;
  std::size_t length;
  bool announced;  // by Content-Length; otherwise the close ends the body
  bool accepted;
};

[[maybe_unused]] void PrintTo(const BodySizeCase&, std::ostream* os) {
  *os << "case";
}

class ReplyBodyBoundTest : public RequestTest,
                           public ::testing::WithParamInterface<BodySizeCase> {};

TEST_P(ReplyBodyBoundTest, BodiesAboveTheBoundAreRefused) {
  const BodySizeCase& c = GetParam();
  // Replaces the limits that SetUp made; TearDown resets them after each case.
  set_request_limits_for_testing({10s, 10s});  // the time to move 16 MiB is not under test
  TestService service(false, [&c](const auto&) {
    TestReply reply;
    reply.kind = TestReply::Kind::streamed;
    // The body is described by its length instead of being built here as a string of up to 200
    // MiB.
    reply.streamedLength = c.length;
    reply.announceLength = c.announced;
    return reply;
  });
  const auto result = http_get(service.origin() + "/", std::nullopt, std::nullopt);
  if (c.accepted) {
    ASSERT_TRUE(result) << result.error().description;
    // An accepted body must be complete; one cut off at the bound would have another size.
    EXPECT_EQ(result->size(), c.length);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "The reply body is larger than 16 MiB");
  }
}

constexpr std::size_t bound = maxReplyBodyBytes;
// Ties the cases to the wording of the error message, which says 16 MiB: a changed limit stops the
// build here until both are adjusted.
static_assert(bound == 16 * 1024 * 1024);

// The bound itself, 16777216 bytes, is allowed and 16777217 is not. Each length is tried with and
// without Content-Length, because without one the size is known only by counting the bytes as they
// arrive. The last case is far past the bound, so more than a single surplus byte has to be coped
// with.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ReplyBodyBoundTest,
    ::testing::Values(BodySizeCase{"at_the_bound_announced", bound, true, true},
                      BodySizeCase{"at_the_bound_until_the_close", bound, false, true},
                      BodySizeCase{"one_byte_over_announced", bound + 1, true, false},
                      BodySizeCase{"one_byte_over_until_the_close", bound + 1, false, false},
                      BodySizeCase{"far_over_until_the_close", 200 * 1024 * 1024, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestTest, FollowsTenRedirectsButNotEleven) {
  TestService service(false, [](const testing::RecordedRequest& request) {
    // The path holds the number of redirects still to come: /10 leads to /9 and so on down to /0,
    // which answers 200. Starting at /10 thus takes ten redirects and starting at /11 takes
    // eleven.
    const int hop = std::stoi(request.target.substr(1));
    if (hop == 0) return TestReply{200, {}, "arrived"};
    // The Location is a bare path, so the client has to resolve it against the address of the
    // request before.
    return TestReply{302, {{"Location", "/" + std::to_string(hop - 1)}}, "moved"};
  });
  const auto ten = http_get(service.origin() + "/10", std::nullopt, std::nullopt);
  ASSERT_TRUE(ten) << ten.error().description;
  EXPECT_EQ(*ten, "arrived");
  const auto eleven = http_get(service.origin() + "/11", std::nullopt, std::nullopt);
  EXPECT_FALSE(eleven);
}

TEST_F(RequestTest, RefusedConnectionFailsAtOnce) {
  // Lets a service choose a port and closes it on return, which leaves a port number that nothing
  // should be listening on.
  const std::uint16_t port = [] {
    TestService closed(false, {});
    return closed.port();
  }();
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      http_get("http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  // Well below the head limit of 1500 ms, so the failure comes from the refused connection and not
  // from a limit running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_F(RequestTest, HttpsIsVerifiedAgainstTheTrustedRoots) {
  TestService service(true, [](const auto&) { return TestReply{200, {}, "secure"}; });
  // SetUp has cleared the certificate variables, so the test authority is unknown and the TLS
  // connection must fail.
  const auto untrusted = http_get(service.origin() + "/", std::nullopt, std::nullopt);
  EXPECT_FALSE(untrusted);
  // The service stays the same and just the trusted roots change, which shows that the first
  // failure was due to the missing trust.
  trustTestAuthority();
  const auto trusted = http_get(service.origin() + "/", std::nullopt, std::nullopt);
  ASSERT_TRUE(trusted) << trusted.error().description;
  EXPECT_EQ(*trusted, "secure");
}

// The service plays an HTTP proxy: a request that reaches it in absolute form came through it.
TEST_F(RequestTest, WithoutProxyTheInternetSettingsAreFollowedWhileEnabled) {
  // Two services with different bodies, so the reply tells which way a request went.
  TestService proxy(false, [](const auto&) { return TestReply{200, {}, "via proxy"}; });
  TestService direct(false, [](const auto&) { return TestReply{200, {}, "direct"}; });
  const std::string target = "http://192.0.2.1:9/x";
  // "<local>" lists 127.0.0.0/8 among the desktop's bypass entries: the service on 127.0.0.1
  // is reached directly.
  setDesktopProxy("127.0.0.1:" + std::to_string(proxy.port()), true, "<local>");
  const auto enabled = http_get(target, std::nullopt, std::nullopt);
  ASSERT_TRUE(enabled) << enabled.error().description;
  EXPECT_EQ(*enabled, "via proxy");
  // A request sent through an HTTP proxy carries the whole URL as its target, where a direct one
  // would carry just "/x".
  EXPECT_EQ(proxy.requests().at(0).target, target);
  const auto bypassed = http_get(direct.origin() + "/local", std::nullopt, std::nullopt);
  ASSERT_TRUE(bypassed) << bypassed.error().description;
  EXPECT_EQ(*bypassed, "direct");

  // The server stays written and only the mode is turned off: a server text that is still there
  // must not be used while ProxyEnable is 0.
  setDesktopProxy("127.0.0.1:" + std::to_string(proxy.port()), false);
  const auto disabled = http_get(direct.origin() + "/y", std::nullopt, std::nullopt);
  ASSERT_TRUE(disabled) << disabled.error().description;
  EXPECT_EQ(*disabled, "direct");
  // Still the one request from the first step, so neither of the two later ones touched the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(RequestTest, EnvironmentProxyComesBeforeTheInternetSettings) {
  TestService proxy(false, [](const auto&) { return TestReply{200, {}, "env"}; });
  // A proxy on port 1 that should not answer: if the desktop's setting were preferred to the
  // environment, the request would fail.
  setDesktopProxy("127.0.0.1:1", true);
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  const auto result = http_get("http://192.0.2.1:9/z", std::nullopt, std::nullopt);
  // Removed before the ASSERT, which may leave the test early.
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(result) << result.error().description;
  EXPECT_EQ(*result, "env");
}

TEST_F(RequestTest, ExplicitProxyCarriesEverySchemeAndIgnoresNoProxy) {
  TestService proxy(false, [](const auto&) { return TestReply{200, {}, "explicit"}; });
  // In the environment "*" exempts every host from proxies. It must not apply to a proxy the
  // caller names, and the next SetUp removes it.
  setenv("NO_PROXY", "*", 1);
  const auto result = http_get("http://192.0.2.1:9/w", std::nullopt,
                               "http://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(result) << result.error().description;
  // The absolute target shows that the request went through the named proxy in spite of NO_PROXY.
  EXPECT_EQ(proxy.requests().at(0).target, "http://192.0.2.1:9/w");
}

}  // namespace
}  // namespace ambrell
