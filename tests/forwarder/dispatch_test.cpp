// The connection dispatch in process: a client that does not complete its first request within
// the handshake limit is closed, whatever step it stalls in.
#include "listen/dispatch.hpp"
#include "core/time_limit.hpp"
#include "log_capture.hpp"
#include "scripted_stream.hpp"
#include "wire/http_head.hpp"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <list>
#include <mutex>
#include <vector>

namespace skeinlet {
namespace {

using namespace std::chrono_literals;
using testing::hexBytes;
using testing::hexText;
using testing::runFor;
using testing::ScriptedStream;

// Hands a stream to code that takes ownership of its connection while the test keeps it, to
// look at what was written and whether it was closed.
class Borrowed final : public Stream {
 public:
  explicit Borrowed(Stream& stream) : stream_(stream) {}
  executor_type get_executor() override { return stream_.get_executor(); }
  void close() override { stream_.close(); }
  void cancel() override { stream_.cancel(); }
  tcp::endpoint localEndpoint() const override { return stream_.localEndpoint(); }
  tcp::endpoint remoteEndpoint() const override { return stream_.remoteEndpoint(); }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    stream_.async_write_some(buffer, std::move(handler));
  }

 private:
  Stream& stream_;
};

Args nodeOf(const std::string& url) {
  auto parsed = parseNode(url, nullptr);
  if (!parsed.node) throw std::runtime_error(parsed.error);
  return *parsed.node;
}

std::string allWritten(const ScriptedStream& stream) {
  std::string out;
  for (const auto& w : stream.writes()) out += w;
  return out;
}

TEST(HandshakeLimit, ClosesAClientThatStallsAnywhereBeforeItsRequest) {
  const std::string timedOut = "no complete request in time\n";
  // The client's address and the local one: a scripted stream has neither.
  const std::string ssLog = "[ss] 0.0.0.0:0 - 0.0.0.0:0 : ";
  struct Case {
    std::string name;
    std::string node;
    std::string sent;
    std::string answered;  // hexadecimal
    std::string log;
  } cases[] = {
      {"http node, head cut short", "http://127.0.0.1:1", "GET http://h/ HTTP/1.1\r\nHost: h\r\n",
       "", "[http] "},
      {"auto node, nothing sent", "127.0.0.1:1", "", "", "[client] "},
      {"auto node, one byte", "127.0.0.1:1", "G", "", "[client] "},
      {"auto node, head cut short", "127.0.0.1:1", "GET http://h/ HTTP/1.1\r\n", "", "[http] "},
      {"auto node, offer cut short", "127.0.0.1:1", hexBytes("05 02 00"), "", "[socks5] "},
      {"auto node, no request", "127.0.0.1:1", hexBytes("05 01 00"), "05 00", "[socks5] request: "},
      {"auto node, request cut short", "127.0.0.1:1", hexBytes("05 01 00 05 01 00 03 09"), "05 00",
       "[socks5] request: "},
      {"auto node, no user/password step", "u:p@127.0.0.1:1", hexBytes("05 01 02"), "05 02",
       "[socks5] onselected: "},
      {"auto node, no TLS client hello", "127.0.0.1:1", hexBytes("05 01 80"), "05 80",
       "[socks5] request: "},
      {"socks5 node, nothing sent", "socks5://127.0.0.1:1", "", "", "[socks5] "},
      {"socks5 node, no request", "socks5://127.0.0.1:1", hexBytes("05 01 00"), "05 00",
       "[socks5] "},
      {"socks5 node, user/password step cut short", "socks5://u:p@127.0.0.1:1",
       hexBytes("05 01 02 01 01"), "05 02", "[socks5] "},
      {"socks5 node, no TLS client hello", "socks5://127.0.0.1:1", hexBytes("05 01 80"), "05 80",
       "[socks5] "},
      {"ss node, nothing sent", "ss://aes-256-cfb:k@127.0.0.1:1", "", "", ssLog},
      {"ss node, IV cut short", "ss://aes-256-cfb:k@127.0.0.1:1", std::string(8, 'v'), "", ssLog},
      {"ss node in plain, header cut short", "ss://127.0.0.1:1", hexBytes("03 0B 65 78"), "",
       ssLog},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    ScriptedStream stream(ctx.get_executor(), c.sent);
    stream.holdOpenAtEnd();
    LogCapture log;
    const Dialer direct;
    auto served = [&]() -> awaitable<bool> {
      co_await handleConn(std::make_unique<Borrowed>(stream), nodeOf(c.node), direct, 50ms);
      co_return true;
    };
    ASSERT_TRUE(runFor(ctx, served())) << c.name;
    EXPECT_TRUE(stream.closed()) << c.name;
    EXPECT_EQ(hexText(allWritten(stream)), c.answered) << c.name;
    EXPECT_NE(("\n" + log.text()).find("\n" + c.log + timedOut), std::string::npos)
        << c.name << "\n"
        << log.text();
  }
}

TEST(HandshakeLimit, ADisarmedDeadlineLeavesTheConnectionAlone) {
  asio::io_context ctx;
  ScriptedStream stream(ctx.get_executor(), "");
  stream.holdOpenAtEnd();
  StreamPtr conn = std::make_unique<Borrowed>(stream);
  {
    ClosingDeadline deadline(*conn, 1ms);
    deadline.disarm();
  }
  // The deadline's own task is the only work: run() returns once it has ended.
  ctx.run();
  EXPECT_FALSE(stream.closed());
}

// A deadline may outlive the stream it closes (the stream handed on and gone before the limit):
// it then closes nothing, whichever of several deadlines on the stream goes first, while a
// deadline on a stream still there closes it.
TEST(HandshakeLimit, ADeadlineWhoseStreamHasGoneClosesNothing) {
  struct Case {
    std::string name;
    int deadlines;
    int dropBeforeStream;  // deadlines let go, first armed first, before the stream goes
  } cases[] = {
      {"one deadline", 1, 0},
      {"three deadlines", 3, 0},
      {"the first of three dropped first", 3, 1},
      {"two of three dropped first", 3, 2},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    ScriptedStream gone(ctx.get_executor(), "");
    ScriptedStream kept(ctx.get_executor(), "");
    gone.holdOpenAtEnd();
    kept.holdOpenAtEnd();
    auto goneLayer = std::make_unique<Borrowed>(gone);
    Borrowed keptLayer(kept);
    std::list<ClosingDeadline> deadlines;
    for (int i = 0; i < c.deadlines; ++i) deadlines.emplace_back(*goneLayer, 1ms);
    ClosingDeadline keptDeadline(keptLayer, 1ms);
    for (int i = 0; i < c.dropBeforeStream; ++i) deadlines.pop_front();
    goneLayer.reset();  // without a close: only a dangling deadline could close `gone` now
    // The shared timer does not keep the context running by itself.
    auto work = asio::make_work_guard(ctx);
    for (int i = 0; i < 1000 && !kept.closed(); ++i) ctx.run_one_for(10ms);
    EXPECT_FALSE(gone.closed()) << c.name;
    EXPECT_TRUE(kept.closed()) << c.name;
    for (const auto& d : deadlines) EXPECT_TRUE(d.expired()) << c.name;
  }
}

// The deadlines of one context share one timer: each still comes due at its own limit, in order,
// whenever it was armed, and one disarmed neither fires nor keeps the context running.
class RecordedDeadline final : public Deadline {
 public:
  RecordedDeadline(asio::io_context& ctx, std::chrono::milliseconds limit, std::vector<int>& fired,
                   std::size_t stopAfter)
      : Deadline(ctx.get_executor(), limit),
        ctx_(ctx),
        fired_(fired),
        stopAfter_(stopAfter),
        limit_(limit) {}

 private:
  void expire() override {
    fired_.push_back(static_cast<int>(limit_.count()));
    if (fired_.size() == stopAfter_) ctx_.stop();
  }
  asio::io_context& ctx_;
  std::vector<int>& fired_;
  std::size_t stopAfter_;
  std::chrono::milliseconds limit_;
};

TEST(HandshakeLimit, DeadlinesOfOneContextComeDueInTheOrderOfTheirLimits) {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::vector<int> fired;
  std::list<RecordedDeadline> deadlines;
  // Armed from a handler of the context, as connections arm theirs: the longest first, so the
  // shared timer has to be brought forward for the shorter ones.
  asio::post(ctx, [&] {
    for (int limit : {200, 5, 40, 20, 40}) {
      deadlines.emplace_back(ctx, std::chrono::milliseconds(limit), fired, 4);
    }
    std::next(deadlines.begin())->disarm();
  });
  ctx.run_for(10s);
  EXPECT_EQ(fired, (std::vector<int>{20, 40, 40, 200}));
}

TEST(HandshakeLimit, ADisarmedDeadlineDoesNotKeepItsContextRunning) {
  asio::io_context ctx;
  asio::post(ctx, [&] {
    std::vector<int> fired;
    RecordedDeadline deadline(ctx, std::chrono::minutes(5), fired, 1);
    deadline.disarm();
  });
  ctx.run_for(10s);
  // Out of work, not out of time.
  EXPECT_TRUE(ctx.stopped());
}

// ---------------------------------------------------------------------------------------------
// The request head read from a stream.

TEST(HttpHeadReader, HeadArrivingInPiecesIsReadWhole) {
  // The first two bytes come from the detection's read, the rest from the stream, split
  // anywhere, the blank line included.
  const std::string head =
      "GET http://h:81/p HTTP/1.1\r\nX-Long: " + std::string(3000, 'a') + "\r\nX-B: 2\r\n\r\n";
  for (std::size_t chunk : {1, 2, 3, 4, 5, 7, 4096, 100000}) {
    asio::io_context ctx;
    ScriptedStream stream(ctx.get_executor(), head.substr(2) + "behind", chunk);
    auto req = runFor(ctx, readHttpRequest(stream, head.substr(0, 2)));
    ASSERT_TRUE(req && *req) << chunk;
    EXPECT_EQ((*req)->targetHost, "h:81") << chunk;
    EXPECT_EQ((*req)->message["X-B"], "2") << chunk;
    // What came behind the head is handed on, or still unread.
    EXPECT_EQ((*req)->pending + stream.unread(), "behind") << chunk;
  }
}

TEST(HttpHeadReader, RefusalsFromAStream) {
  std::string shortLines = "GET / HTTP/1.1\r\n";
  while (shortLines.size() < 70000) shortLines += "a:\r\n";
  struct Case {
    std::string name;
    std::string sent;  // the stream then stays open: no refusal may wait for its end
    error_code error;
  } cases[] = {
      {"a head over 64 KiB", shortLines, http::error::header_limit},
      {"a SOCKS4 request", hexBytes("04 01 00 50 7F 00 00 01 00"), http::error::bad_method},
      {"a bad header line in a longer head",
       "GET / HTTP/1.1\r\nBad Header\r\n" + std::string(10000, 'a'), http::error::bad_field},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1000, 4096}) {
      asio::io_context ctx;
      ScriptedStream stream(ctx.get_executor(), c.sent, chunk);
      stream.holdOpenAtEnd();
      auto req = runFor(ctx, readHttpRequest(stream, {}));
      ASSERT_TRUE(req) << c.name << " did not end";
      ASSERT_FALSE(*req) << c.name;
      EXPECT_EQ(req->error(), c.error) << c.name << ": " << req->error().message();
    }
  }
}

}  // namespace
}  // namespace skeinlet
