/*
 * Tests the method negotiation that a Conn runs before it carries data, from the client side and
 * the server side. The scripted tests put a Conn over a stream that plays fixed input and records
 * the writes, so they can compare exact bytes and see what was left unread. A negotiation starts
 * either from an explicit handshake or from the first read or write, and its result, good or bad,
 * holds for later calls. A selector decides which methods are offered, which one is picked and
 * what follows the pick. The last test joins a client and a server over loopback TCP, with
 * selectors that check a password or add a TLS layer.
 */
#include "wire/pellrow/conn.hpp"
#include "core/time_limit.hpp"
#include "scripted_stream.hpp"
#include "transport/tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace skeinlet::pellrow {
namespace {

using namespace std::chrono_literals;
using testing::hexBytes;
using testing::hexText;
using testing::runFor;
using testing::ScriptedStream;

// A selector that records what the negotiation asked of it.
class RecordingSelector : public Selector {
 public:
  std::vector<std::uint8_t> offer;
  // Returned by Select whatever the offer holds, so a test can make the server pick a method the
  // client never named.
  std::uint8_t choice = MethodNone;
  // The default is success. A test sets an error here to make the negotiation fail after a method
  // has been settled.
  error_code onSelectedError;

  std::vector<std::uint8_t> selectedMethods;
  std::vector<std::vector<std::uint8_t>> seenOffers;

  std::vector<std::uint8_t> Methods() override { return offer; }
  // Leaves conn untouched, so the scripted stream stays the one underneath and a test's raw
  // pointer to it stays good.
  awaitable<error_code> OnSelected(std::uint8_t method, StreamPtr& conn) override {
    selectedMethods.push_back(method);
    co_return onSelectedError;
  }
  std::uint8_t Select(std::span<const std::uint8_t> methods) override {
    seenOffers.emplace_back(methods.begin(), methods.end());
    return choice;
  }
};

// One Conn over a scripted stream, with the context that runs both. The context is declared first,
// so it is destroyed after the Conn and the stream that use its executor.
struct ConnOverScript {
  asio::io_context ctx;
  // Not owned: the stream is handed to the Conn, and this pointer is kept to inspect it
  // afterwards. It must not be used once conn is reset.
  ScriptedStream* stream = nullptr;
  std::unique_ptr<Conn> conn;

  // The chunk is the number of bytes one read can deliver. 64 lets short scripts arrive whole,
  // while 1 splits messages so that the negotiation has to gather them over several reads.
  ConnOverScript(bool client, std::string input, std::shared_ptr<Selector> selector,
                 std::size_t chunk = 64) {
    auto owned = std::make_unique<ScriptedStream>(ctx.get_executor(), std::move(input), chunk);
    stream = owned.get();
    conn = client ? MakeClientConn(std::move(owned), std::move(selector))
                  : MakeServerConn(std::move(owned), std::move(selector));
  }

  // Runs the handshake to its end and returns its error. If it never ends, the test is marked
  // failed and timed_out comes back, so callers can still compare a plain error_code.
  error_code handshake() {
    auto ec = runFor(ctx, conn->Handleshake());
    EXPECT_TRUE(ec.has_value()) << "the negotiation did not end";
    return ec.value_or(asio::error::timed_out);
  }

  // Does a single read and folds both outcomes into one string: the bytes received, cut to the
  // count actually read, or "error: " and the message. Tests can then compare either with one
  // expectation.
  awaitable<std::string> readSome(std::size_t size) {
    std::string data(size, '\0');
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(data), use_nothrow);
    co_return ec ? "error: " + ec.message() : data.substr(0, n);
  }
};

TEST(ClientConn, OffersNoAuthenticationWithoutSelectorOrMethods) {
  for (bool withSelector : {false, true}) {
    SCOPED_TRACE(withSelector);
    auto selector = withSelector ? std::make_shared<RecordingSelector>() : nullptr;
    // Reply and data make nine bytes, fewer than the 64-byte chunk, so one read could take both. A
    // negotiation that read more than its two bytes would have to keep the rest for the caller.
    ConnOverScript t(true, hexBytes("05 00") + "relayed", selector);
    EXPECT_TRUE(t.stream->writes().empty()) << "nothing is sent before first use";
    EXPECT_FALSE(t.handshake());
    EXPECT_TRUE(t.conn->handshaked());
    ASSERT_EQ(t.stream->writes().size(), 1u);
    EXPECT_EQ(hexText(t.stream->writes()[0]), "05 01 00");
    // The reply is followed at once by relayed data: the data is the next thing read.
    EXPECT_EQ(runFor(t.ctx, t.readSome(64)), "relayed");
  }
}

TEST(ClientConn, OffersTheSelectorsMethodsAndLeavesTheChoiceToIt) {
  auto selector = std::make_shared<RecordingSelector>();
  selector->offer = {MethodPasswordOverTLS, MethodOverTLS, MethodPassword};
  // The server picks a method that was never offered; judging it is the selector's job.
  ConnOverScript t(true, hexBytes("05 00"), selector);
  EXPECT_FALSE(t.handshake());
  // The version, a count of three, then the methods in the selector's own order: 82 80 02 is
  // passed on without sorting.
  EXPECT_EQ(hexText(t.stream->writes()[0]), "05 03 82 80 02");
  EXPECT_EQ(selector->selectedMethods, std::vector<std::uint8_t>{MethodNone});
  EXPECT_EQ(t.conn->method(), MethodNone);
}

TEST(ClientConn, FirstWriteNegotiatesThenWrites) {
  ConnOverScript t(true, hexBytes("05 00"), nullptr);
  // No handshake is called first: the write itself has to run the negotiation and then send its
  // payload. The offer is therefore write 0 and the payload a separate write 1.
  auto ec = runFor(t.ctx, writeAll(*t.conn, asio::buffer(std::string_view("payload"))));
  ASSERT_TRUE(ec.has_value());
  EXPECT_FALSE(*ec);
  ASSERT_EQ(t.stream->writes().size(), 2u);
  EXPECT_EQ(t.stream->writes()[1], "payload");
}

// Failed negotiations: the error, what the failing side wrote, and that the error is final.
struct FailureCase {
  const char* name;
  bool client;
  const char* input;
  std::uint8_t choice;  // the server selector's pick
  error_code onSelected;
  bool withSelector;
  error_code error;
  // In hex, and empty when the side must fail without answering, as a server does on a bad version
  // or an empty offer.
  const char* written;  // every write, joined by " | "
};

TEST(Conn, FailedNegotiationIsFinal) {
  // Input that ends before its first byte gives ErrEOF, while input that ends inside a message
  // gives ErrUnexpectedEOF. In the sub-negotiation case the choice 05 02 is already written when
  // the selector reports its error, so it appears in the expected output.
  for (const FailureCase& c : std::vector<FailureCase>{
           {"client: bad version of the choice",
            true,
            "04 00",
            0,
            {},
            false,
            ErrBadVersion,
            "05 01 00"},
           {"client: choice cut short", true, "05", 0, {}, false, ErrUnexpectedEOF, "05 01 00"},
           {"client: no choice at all", true, "", 0, {}, false, ErrEOF, "05 01 00"},
           {"client: selector refuses the choice", true, "05 FF", 0, ErrBadMethod, true,
            ErrBadMethod, "05 01 00"},
           {"server: empty offer", false, "05 00", 0, {}, false, ErrBadMethod, ""},
           {"server: bad version", false, "04 01 00", 0, {}, false, ErrBadVersion, ""},
           {"server: offer cut short", false, "05 02 00", 0, {}, false, ErrUnexpectedEOF, ""},
           {"server: no acceptable method", false, "05 01 02", MethodRejected, ErrBadMethod, true,
            ErrBadMethod, "05 FF"},
           {"server: sub-negotiation fails", false, "05 01 02", MethodPassword, ErrAuthFailure,
            true, ErrAuthFailure, "05 02"},
       }) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<RecordingSelector> selector;
    if (c.withSelector) {
      selector = std::make_shared<RecordingSelector>();
      selector->choice = c.choice;
      selector->onSelectedError = c.onSelected;
    }
    // Bytes after the negotiation's own must stay unread, unless the input ends early.
    std::string input = hexBytes(c.input);
    // Adding the tail to a cut-short case would complete it: "05" followed by "after" would make
    // the letter a the server's choice, and the expected end of data would never come.
    if (!isEndOfData(c.error)) input += "after";
    ConnOverScript t(c.client, input, selector, 1);
    EXPECT_EQ(t.handshake(), c.error);
    std::string written;
    for (const auto& w : t.stream->writes()) written += (written.empty() ? "" : " | ") + hexText(w);
    EXPECT_EQ(written, c.written);

    // Every later use returns the same error without any input or output.
    auto reads = t.stream->reads();
    auto writes = t.stream->writes().size();
    EXPECT_EQ(t.handshake(), c.error);
    EXPECT_EQ(runFor(t.ctx, t.readSome(8)), "error: " + c.error.message());
    auto ec = runFor(t.ctx, writeAll(*t.conn, asio::buffer(std::string_view("x"))));
    // ec is an optional, so a write that never finished compares unequal and fails here as well.
    EXPECT_EQ(ec, c.error);
    EXPECT_EQ(t.stream->reads(), reads);
    EXPECT_EQ(t.stream->writes().size(), writes);
    EXPECT_FALSE(t.stream->closed()) << "the owner closes the connection, not the Conn";
    EXPECT_FALSE(t.conn->handshaked());
    if (!isEndOfData(c.error)) {
      // Only the end is compared, because a negotiation that stops early, for example at a bad
      // version, may also leave bytes of its own unread. Losing even one byte of the tail still
      // fails.
      EXPECT_TRUE(t.stream->unread().ends_with("after")) << "read past the negotiation";
    }
  }
}

TEST(Conn, TimeLimitOnAFirstReadEndsTheNegotiationItStarted) {
  ConnOverScript t(false, "", nullptr);
  // Keeps the exhausted script waiting instead of reporting end of data, so that the time limit is
  // what ends the read.
  t.stream->holdOpenAtEnd();
  std::array<char, 8> data;
  // There are two levels of result: the outer one is empty if runFor gave up, the inner one if the
  // 20 ms limit fired. The test wants the outer filled and the inner empty.
  auto read =
      runFor(t.ctx, timeLimited(t.conn->async_read_some(asio::buffer(data), use_nothrow), 20ms));
  ASSERT_TRUE(read.has_value()) << "the limited read must return";
  EXPECT_FALSE(read->has_value());
  // The limited read had started the negotiation, so cancelling the read cancels that too, and the
  // abort stays as the final error for later callers.
  EXPECT_EQ(t.handshake(), asio::error::operation_aborted);
  EXPECT_TRUE(t.stream->writes().empty());
}

TEST(ServerConn, AnswersNoAuthenticationWithoutSelector) {
  // The offer and the request arrive in one segment; the first read negotiates and the request
  // is still there for it.
  ConnOverScript t(false, hexBytes("05 02 02 00") + hexBytes("05 01 00 01 7F 00 00 01 00 50"),
                   nullptr);
  auto request = runFor(t.ctx, ReadRequest(*t.conn));
  ASSERT_TRUE(request && request->has_value());
  EXPECT_EQ((*request)->String(), "5 1 0 1 127.0.0.1:80");
  ASSERT_EQ(t.stream->writes().size(), 1u);
  EXPECT_EQ(hexText(t.stream->writes()[0]), "05 00");
  EXPECT_TRUE(t.conn->handshaked());
}

TEST(ServerConn, LetsTheSelectorChooseFromTheWholeOffer) {
  auto selector = std::make_shared<RecordingSelector>();
  selector->choice = MethodOverTLS;
  ConnOverScript t(false, hexBytes("05 04 02 80 02 33"), selector);
  EXPECT_FALSE(t.handshake());
  ASSERT_EQ(selector->seenOffers.size(), 1u);
  // The offer reaches the selector as sent: the repeated 02 is kept, and 33 is not filtered out.
  EXPECT_EQ(selector->seenOffers[0], (std::vector<std::uint8_t>{0x02, 0x80, 0x02, 0x33}));
  EXPECT_EQ(selector->selectedMethods, std::vector<std::uint8_t>{MethodOverTLS});
  EXPECT_EQ(hexText(t.stream->writes()[0]), "05 80");
  EXPECT_EQ(t.conn->method(), MethodOverTLS);
}

TEST(ServerConn, ConcurrentFirstReadAndWriteShareOneNegotiation) {
  // One byte per read, so the negotiation is still running when the second call comes.
  ConnOverScript t(false, hexBytes("05 01 00") + "ping", nullptr, 1);
  std::optional<std::string> readResult;
  std::optional<error_code> writeResult;
  // Both coroutines are queued before the context runs. The read is first and starts the
  // negotiation, and the write then has to wait for it instead of starting another.
  asio::co_spawn(t.ctx, t.readSome(16), [&](std::exception_ptr, std::string s) { readResult = s; });
  asio::co_spawn(t.ctx, writeAll(*t.conn, asio::buffer(std::string_view("pong"))),
                 [&](std::exception_ptr, error_code ec) { writeResult = ec; });
  t.ctx.run_for(5s);
  ASSERT_TRUE(readResult && writeResult);
  // One byte although the buffer holds 16, because the script delivers a single byte per read and
  // a read returns what it gets.
  EXPECT_EQ(*readResult, "p");
  EXPECT_FALSE(*writeResult);
  // Exactly two writes: a second negotiation would add another choice, and a write that did not
  // wait would put "pong" ahead of 05 00.
  ASSERT_EQ(t.stream->writes().size(), 2u);
  EXPECT_EQ(hexText(t.stream->writes()[0]), "05 00");
  EXPECT_EQ(t.stream->writes()[1], "pong");
}

TEST(Conn, ClosingEndsAStuckNegotiation) {
  // The offer announces two methods and delivers none, so the server has to keep reading.
  ConnOverScript t(false, hexBytes("05 02"), nullptr);
  t.stream->holdOpenAtEnd();
  std::optional<error_code> first;
  asio::co_spawn(t.ctx, t.conn->Handleshake(),
                 [&](std::exception_ptr, error_code ec) { first = ec; });
  t.ctx.run_for(20ms);
  ASSERT_FALSE(first.has_value()) << "the negotiation waits for the rest of the offer";

  // A second caller with a time limit of its own gives up without ending the negotiation.
  auto waited = runFor(t.ctx, timeLimited(t.conn->Handleshake(), 20ms));
  ASSERT_TRUE(waited.has_value()) << "a cancelled waiter must return";
  EXPECT_FALSE(waited->has_value());
  EXPECT_FALSE(first.has_value());

  t.conn->close();
  // Closing only requests the end. The suspended coroutine needs the context to run again before
  // it can resume and store its error.
  t.ctx.run_for(100ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, asio::error::operation_aborted);
  EXPECT_TRUE(t.stream->closed());
  EXPECT_EQ(t.handshake(), asio::error::operation_aborted);
}

// ---------------------------------------------------------------------------------------------
// A client Conn against a server Conn over loopback TCP, with selectors like the forwarder's.

// User name/password sub-negotiation (method 0x02) on both sides.
class PasswordSelector : public Selector {
 public:
  // The client flag selects which half of the exchange OnSelected plays. On the server, the user
  // and password are the accepted pair; on the client, they are what gets sent.
  PasswordSelector(bool client, std::string user, std::string password)
      : client_(client), user_(std::move(user)), password_(std::move(password)) {}

  std::vector<std::uint8_t> Methods() override { return {MethodPassword}; }
  std::uint8_t Select(std::span<const std::uint8_t> methods) override {
    return std::ranges::find(methods, MethodPassword) != methods.end() ? MethodPassword
                                                                       : MethodRejected;
  }
  // The client sends its credentials and then reads a status, while the server reads first and
  // then answers. Any method but the password one is refused before a byte is exchanged, which is
  // how a client reacts to MethodRejected.
  awaitable<error_code> OnSelected(std::uint8_t method, StreamPtr& conn) override {
    if (method != MethodPassword) co_return ErrBadMethod;
    if (client_) {
      // Messages are named rather than temporaries inside a co_await condition: GCC 12
      // destroys such temporaries twice.
      UserPassRequest request{PasswordAuthVersion, user_, password_};
      if (auto ec = co_await request.Write(*conn)) co_return ec;
      auto response = co_await ReadUserPassResponse(*conn);
      if (!response) co_return response.error();
      co_return response->Status == PasswordStatusOK ? error_code{} : ErrAuthFailure;
    }
    auto request = co_await ReadUserPassRequest(*conn);
    if (!request) co_return request.error();
    bool accepted = request->Username == user_ && request->Password == password_;
    auto status = accepted ? PasswordStatusOK : PasswordStatusFailed;
    UserPassResponse response{PasswordAuthVersion, status};
    // The status is sent before a refusal is returned, so the client can read it and report
    // ErrAuthFailure as well. Returning early would leave the client waiting for an answer.
    if (auto ec = co_await response.Write(*conn)) co_return ec;
    co_return accepted ? error_code{} : ErrAuthFailure;
  }

 private:
  bool client_;
  std::string user_, password_;
};

// TLS on the connection (method 0x80): the selector puts a TLS layer over the connection.
class TlsSelector : public Selector {
 public:
  explicit TlsSelector(bool client) : client_(client) {}
  std::vector<std::uint8_t> Methods() override { return {MethodOverTLS}; }
  std::uint8_t Select(std::span<const std::uint8_t>) override { return MethodOverTLS; }
  // conn is a reference to the owning pointer, which lets the selector replace the stream: the old
  // one moves into the TLS layer and the layer takes its place. Later traffic then passes through
  // TLS.
  awaitable<error_code> OnSelected(std::uint8_t method, StreamPtr& conn) override {
    if (method != MethodOverTLS) co_return ErrBadMethod;
    auto certificate = loadTlsCertificate();
    // Only the server has to present a certificate; a client goes on without one.
    if (!client_ && !certificate) co_return asio::error::no_permission;
    auto& context = client_ ? tlsClientContext() : *certificate->serverContext;
    auto tls = std::make_unique<TlsStream>(
        std::move(conn), context, client_ ? ssl::stream_base::client : ssl::stream_base::server);
    // Taken before the move on the next line, which leaves tls null. The layer itself stays alive
    // through conn while it shakes hands.
    TlsStream* layer = tls.get();
    conn = std::move(tls);
    co_return co_await layer->handshake();
  }

 private:
  bool client_;
};

// One client and server pairing with the result expected on each side. The selectors come from
// factories, so they are built when each side creates its Conn; a factory may return null for no
// selector.
struct PairCase {
  const char* name;
  std::function<std::shared_ptr<Selector>()> clientSelector;
  std::function<std::shared_ptr<Selector>()> serverSelector;
  error_code clientError;
  error_code serverError;
  // Checked by the server only after it has read a request, so in the failing cases this value is
  // not compared.
  std::uint8_t method;
};

TEST(ConnPair, NegotiateAndCarryARequestAndData) {
  for (const PairCase& c : std::vector<PairCase>{
           {"no selectors", [] { return nullptr; }, [] { return nullptr; }, {}, {}, MethodNone},
           {"user and password",
            [] { return std::make_shared<PasswordSelector>(true, "user", "pass"); },
            [] { return std::make_shared<PasswordSelector>(false, "user", "pass"); },
            {},
            {},
            MethodPassword},
           {"wrong password",
            [] { return std::make_shared<PasswordSelector>(true, "user", "guess"); },
            [] { return std::make_shared<PasswordSelector>(false, "user", "pass"); },
            ErrAuthFailure, ErrAuthFailure, MethodPassword},
           // The refusal reaches the client, whose selector turns it down.
           {"client offers no password method", [] { return std::make_shared<TlsSelector>(true); },
            [] { return std::make_shared<PasswordSelector>(false, "user", "pass"); }, ErrBadMethod,
            ErrBadMethod, MethodRejected},
           {"TLS",
            [] { return std::make_shared<TlsSelector>(true); },
            [] { return std::make_shared<TlsSelector>(false); },
            {},
            {},
            MethodOverTLS},
       }) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    // Port 0 lets the system pick a free port, which the client reads back from the acceptor. The
    // acceptor already listens here, so the order in which the two coroutines start does not
    // matter.
    tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // Empty means that the side never got as far as a result, which the assertions after the run
    // tell apart from success.
    std::optional<error_code> serverError, clientError;
    std::string clientSaw;

    // A coroutine lambda reaches its captures through the lambda object, so both lambdas are named
    // locals that outlive the run. Spawning a temporary lambda would leave the captures dangling
    // after the first suspension.
    auto server = [&]() -> awaitable<void> {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec) co_return;
      auto conn =
          MakeServerConn(std::make_unique<TcpStream>(std::move(socket)), c.serverSelector());
      // The server calls no handshake: reading the request starts the negotiation, and a failed
      // negotiation comes back as the request's error.
      auto request = co_await ReadRequest(*conn);
      serverError = request ? error_code{} : request.error();
      if (!request) co_return;
      EXPECT_EQ(conn->method(), c.method);
      EXPECT_EQ(request->String(), "5 1 0 3 example.com:443");
      Reply reply{ReplySucceeded, std::nullopt};
      if (co_await reply.Write(*conn)) co_return;
      std::array<char, 16> data;
      auto [readError, n] = co_await conn->async_read_some(asio::buffer(data), use_nothrow);
      // Sends back just the n bytes received, which gives the client its "echo".
      co_await writeAll(*conn, asio::buffer(data.data(), n));
    };
    auto client = [&]() -> awaitable<void> {
      tcp::socket socket(ctx);
      auto [ec] = co_await socket.async_connect(acceptor.local_endpoint(), use_nothrow);
      if (ec) co_return;
      auto conn =
          MakeClientConn(std::make_unique<TcpStream>(std::move(socket)), c.clientSelector());
      // Called explicitly so that a negotiation error is recorded by itself, apart from errors of
      // the request that follows.
      clientError = co_await conn->Handleshake();
      if (*clientError) co_return;
      Request request{CommandConnect, Addr{AddrTypeDomain, "example.com", 443}};
      if (co_await request.Write(*conn)) co_return;
      auto reply = co_await ReadReply(*conn);
      if (!reply) co_return;
      clientSaw = reply->String();
      co_await writeAll(*conn, asio::buffer(std::string_view("echo")));
      std::array<char, 16> data;
      auto [readError, n] = co_await conn->async_read_some(asio::buffer(data), use_nothrow);
      clientSaw += " " + std::string(data.data(), n);
    };
    asio::co_spawn(ctx, server(), asio::detached);
    asio::co_spawn(ctx, client(), asio::detached);
    // Returns early once both coroutines are done; five seconds is only the bound for a pair that
    // gets stuck.
    ctx.run_for(5s);

    ASSERT_TRUE(clientError.has_value());
    ASSERT_TRUE(serverError.has_value());
    EXPECT_EQ(*clientError, c.clientError) << clientError->message();
    EXPECT_EQ(*serverError, c.serverError) << serverError->message();
    if (!c.clientError) {
      EXPECT_EQ(clientSaw, "5 0 0 1 0.0.0.0:0 echo");
    }
  }
}

}  // namespace
}  // namespace skeinlet::pellrow
