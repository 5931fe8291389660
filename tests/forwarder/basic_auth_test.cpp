/*
 * Checks the reading and writing of Basic proxy credentials, and the base64 coding beneath them.
 * Tables of cases feed header values to the parser, then send names and passwords through the
 * writer and back through the parser. Expected values are built with the project's own base64
 * encoder, so a few literal strings and a separate round trip pin the encoding itself.
 */
#include "wire/basic_auth.hpp"
#include "wire/base64.hpp"

#include <gtest/gtest.h>

namespace skeinlet {
namespace {

TEST(BasicAuth, ReadsProxyAuthorizationValues) {
  struct Case {
    std::string value;
    bool ok;
    std::string user;
    // The first colon ends the name, so "u:a:b" gives "u" and "a:b".
    std::string password;
  } cases[] = {
      {"Basic " + base64Encode("u:p"), true, "u", "p"},
      {"Basic " + base64Encode("u:a:b"), true, "u", "a:b"},
      {"Basic " + base64Encode(":"), true, "", ""},
      {"Basic " + base64Encode("u:"), true, "u", ""},
      {"Basic " + base64Encode(":p"), true, "", "p"},
      {"", false, "", ""},
      {"basic " + base64Encode("u:p"), false, "", ""},
      {"Basic  " + base64Encode("u:p"), false, "", ""},
      {"Basic", false, "", ""},
      {"Basic " + base64Encode("nocolon"), false, "", ""},
      {"Basic dTpwcQ", false, "", ""},        // missing padding
      {"Basic dTpw!===", false, "", ""},      // outside the alphabet
      {"Basic dTpwcQ==dTpw", false, "", ""},  // data after padding
      {"Bearer " + base64Encode("u:p"), false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = basicAuth(c.value);
    // A refused value must also leave both strings empty, as the failing rows expect.
    EXPECT_EQ(got.ok, c.ok) << c.value;
    EXPECT_EQ(got.username, c.user) << c.value;
    EXPECT_EQ(got.password, c.password) << c.value;
  }
}

TEST(BasicAuth, CredentialsOfAHopGoAsTheyAre) {
  // The URL text form escapes; the credentials sent to a proxy carry the bytes themselves, and
  // the receiving side gets back exactly the name and the password.
  struct Case {
    // The last member decides only the colon in the URL text: with false, "u" is written alone,
    // yet "u:" is sent.
    UserInfo user;
    std::string urlText;
    std::string sent;
  } cases[] = {
      {{"u", "p", true}, "u:p", "u:p"},
      {{"u", "", false}, "u", "u:"},
      {{"", "", true}, ":", ":"},
      {{"a/b", "c:d", true}, "a%2Fb:c%3Ad", "a/b:c:d"},
      {{"x y", "\xc3\xa9@%", true}, "x%20y:%C3%A9%40%25", "x y:\xc3\xa9@%"},
      {{"-_.~$&+,;=", "ok", true}, "-_.~$&+,;=:ok", "-_.~$&+,;=:ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.user.urlText(), c.urlText);
    const std::string credentials = basicProxyCredentials(c.user);
    EXPECT_EQ(credentials, "Basic " + base64Encode(c.sent)) << c.sent;
    // The way back is exact only while the name holds no colon; "a/b:c:d" still splits into "a/b"
    // and "c:d".
    auto received = basicAuth(credentials);
    EXPECT_TRUE(received.ok) << c.sent;
    EXPECT_EQ(received.username, c.user.username);
    EXPECT_EQ(received.password, c.user.password);
  }
  // Letters and digits come out byte for byte as before.
  EXPECT_EQ(basicProxyCredentials({"user1", "Pass2", true}), "Basic dXNlcjE6UGFzczI=");
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 64; ++i) {
    // Lengths 1 to 64 cover every padding case; the product wraps past 255 (7 * 37 = 259 gives 3),
    // so high bytes occur too.
    bytes += static_cast<char>(i * 37);
    auto decoded = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
}

}  // namespace
}  // namespace skeinlet
