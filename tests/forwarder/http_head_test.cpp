// Request heads as the proxy reads them and writes them onward.
#include "wire/http_head.hpp"
#include "wire/http_body.hpp"

#include <gtest/gtest.h>

namespace skeinlet {
namespace {

// The host of an absolute URI wins over the Host header ("h", not "other"), and user info is
// dropped: "user@h:1" gives "h:1". A relative target falls back to Host, and with neither the head
// still parses with an empty targetHost. A missing path becomes "/", so "?q" turns into "/?q",
// while CONNECT keeps its target as it came.
TEST(HttpHead, TargetHostAndOnwardForm) {
  struct Case {
    std::string head;
    std::string targetHost;
    std::string requestUri;
  } cases[] = {
      {"GET http://h/a?b HTTP/1.1\r\nHost: other\r\n\r\n", "h", "/a?b"},
      {"GET http://h HTTP/1.1\r\n\r\n", "h", "/"},
      {"GET http://h:8080?q HTTP/1.1\r\n\r\n", "h:8080", "/?q"},
      {"GET http://user@h:1/p%20q HTTP/1.0\r\n\r\n", "h:1", "/p%20q"},
      {"GET /a HTTP/1.1\r\nHost: h:81\r\n\r\n", "h:81", "/a"},
      {"GET / HTTP/1.0\r\n\r\n", "", "/"},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", "h:443", "h:443"},
      {"CONNECT h HTTP/1.1\r\n\r\n", "h", "h"},
  };
  for (const auto& c : cases) {
    auto req = parseHttpRequest(c.head);
    ASSERT_TRUE(req) << c.head << req.error().message();
    EXPECT_EQ(req->targetHost, c.targetHost) << c.head;
    EXPECT_EQ(req->requestUri, c.requestUri) << c.head;
  }
}

TEST(HttpHead, RefusesWhatIsNotARequestHead) {
  // The last head lacks its blank line: a head that is merely incomplete is an error too, not a
  // partial result.
  for (std::string head :
       {"\x04\x01\x00\x50\x7f\x00\x00\x01\x00", "GET\r\n\r\n", "GET host:80 HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Header\r\n\r\n", "GET / HTTP/1.1\r\n"}) {
    EXPECT_FALSE(parseHttpRequest(head)) << head;
  }
}

// A head is at most 64 KiB, whatever its shape; a longer one is refused as an error of its own
// and never ends the process.
TEST(HttpHead, LongHeadsAreRefused) {
  // A head of exactly `size` bytes with one header filled with "a".
  auto headOf = [](std::size_t size) {
    std::string head = "GET http://h/ HTTP/1.1\r\nX: ";
    // The 4 bytes are the closing "\r\n\r\n". The opening takes 27, so a size of 65536 gets 65505
    // filler bytes; a size below 31 would wrap round.
    head += std::string(size - head.size() - 4, 'a');
    return head + "\r\n\r\n";
  };
  std::string shortLines = "GET http://h/ HTTP/1.1\r\n";
  // 20000 lines of 4 bytes make 80000, over the limit though no single line is long.
  for (int i = 0; i < 20000; ++i) shortLines += "a:\r\n";
  struct Case {
    std::string name;
    std::string head;
    bool accepted;
  } cases[] = {
      {"a value of 65,534 bytes", "GET / HTTP/1.1\r\nX: " + std::string(65534, 'a') + "\r\n\r\n",
       false},
      {"a name of 65,534 bytes", "GET / HTTP/1.1\r\n" + std::string(65534, 'a') + ": v\r\n\r\n",
       false},
      {"a value folded over many lines",
       "GET / HTTP/1.1\r\nX: a" +
           [] {
             std::string folds;
             // Each fold adds 43 bytes to the same value, 86000 in all.
             for (int i = 0; i < 2000; ++i) folds += "\r\n " + std::string(40, 'a');
             return folds;
           }() +
           "\r\n\r\n",
       false},
      {"many short lines", shortLines + "\r\n", false},
      {"64 KiB", headOf(65536), true},
      {"64 KiB and one byte", headOf(65537), false},
  };
  for (const auto& c : cases) {
    // The limit counts the head alone: the 65536-byte case must pass although the input is 6 bytes
    // longer.
    auto req = parseHttpRequest(c.head + "behind");
    ASSERT_EQ(bool(req), c.accepted) << c.name;
    if (req) {
      EXPECT_EQ(req->pending, "behind") << c.name;
    } else {
      EXPECT_EQ(req.error(), http::error::header_limit) << c.name;
    }
  }
}

TEST(HttpHead, BytesBehindTheHeadAreKept) {
  // Content-Length does not divide what follows here: body and next request stay together in
  // pending, and RequestBodyEnd finds the border between them.
  auto req =
      parseHttpRequest("POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->pending, "abcGET / HTTP/1.1\r\n");
}

TEST(HttpHead, OnwardHeadIsSortedAndCanonical) {
  auto req = parseHttpRequest(
      "GET http://h:1/x HTTP/1.0\r\nx-b: 2\r\nHost: ignored\r\nX-a: 1\r\n"
      "accept-ENCODING: gzip\r\nx-b: 3\r\nweird_name: v\r\n\r\n");
  ASSERT_TRUE(req);
  // Host comes first, taken from the target and not from the client's header; the other names are
  // sorted. Repeated names keep their order of arrival (2 before 3), and the HTTP/1.0 request goes
  // on as 1.1.
  EXPECT_EQ(renderRequestHead(*req),
            "GET /x HTTP/1.1\r\nHost: h:1\r\nAccept-Encoding: gzip\r\nWeird_name: v\r\n"
            "X-A: 1\r\nX-B: 2\r\nX-B: 3\r\n\r\n");
}

// A letter is raised at the start or behind a hyphen and lowered elsewhere. A name with a space in
// it comes back unchanged.
TEST(HttpHead, CanonicalHeaderNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"content-type", "Content-Type"},
               {"CONTENT-TYPE", "Content-Type"},
               {"x-forwarded-for", "X-Forwarded-For"},
               {"a--b", "A--B"},
               {"-x", "-X"},
               {"with space", "with space"},
               {"1abc", "1abc"}};
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace skeinlet

namespace skeinlet {
namespace {

// How many bytes of what follows a head belong to the request's body, whether they arrive at
// once or split at any point.
TEST(HttpBody, EndOfTheBodyAtEverySplit) {
  struct Case {
    const char* name;
    std::string head;
    std::string behind;  // the bytes behind the head
    // Chunk framing counts as body: "chunks" is 10 + 21 + 5 = 36 bytes, and trailers count up to
    // their blank line. A malformed body stops before the first byte that does not fit, so "abcX"
    // ends at 3 + 3 = 6.
    std::size_t body;    // how many of them are the body
  } cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET /next HTTP/1.1\r\n\r\n", 0},
      {"a length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "helloGET / HTTP/1.1\r\n\r\n",
       5},
      {"a length of zero", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "GET /", 0},
      {"chunks", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", 36},
      {"chunks with trailers", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3\r\nabc\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\nnext", 29},
      {"chunks with bare line ends", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "2\nab\n0\n\nnext", 8},
      {"broken chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3\r\nabc\r\nzz\r\n", 8},
      {"no line end behind a chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3\r\nabcX\r\n", 6},
      {"an overlong chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1000000000000000\r\n", 15},
      {"a coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "abc",
       0},
  };
  for (const auto& c : cases) {
    auto req = parseHttpRequest(c.head);
    ASSERT_TRUE(req) << c.name;
    for (std::size_t split = 0; split <= c.behind.size(); ++split) {
      // The counter carries its place from one take() to the next, so each split needs a fresh
      // one.
      auto end = RequestBodyEnd::of(req->message);
      std::string_view bytes = c.behind;
      std::size_t taken = end.take(bytes.substr(0, split));
      // A short count means the body ended inside the first piece, so the rest must not be
      // offered. With the length of 5, a split at 2 gives 2 + 3, while a split at 7 gives 5 at
      // once.
      if (taken == split) taken += end.take(bytes.substr(split));
      EXPECT_EQ(taken, c.body) << c.name << ", split at " << split;
      // Malformed bodies count as ended too.
      EXPECT_TRUE(end.ended()) << c.name << ", split at " << split;
      // Once ended, it takes nothing more, even bytes that would form a valid body.
      EXPECT_EQ(end.take(bytes), 0u) << c.name;
    }
  }
}

TEST(HttpBody, ALongBodyIsFollowedToItsEnd) {
  // The length does not fit in 32 bits, so a narrower counter would lose it; the ull suffix keeps
  // the shift itself from overflowing an int.
  auto end = RequestBodyEnd::ofLength(1ull << 40);
  std::string chunk(65536, 'x');
  EXPECT_EQ(end.take(chunk), chunk.size());
  EXPECT_FALSE(end.ended());
}

}  // namespace
}  // namespace skeinlet
