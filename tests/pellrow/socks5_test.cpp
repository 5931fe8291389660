/*
 * Checks a SOCKS5 message codec against tables of hexadecimal text, one table or list per kind of
 * message. Reader cases go through checkReader, which feeds the same bytes from a ScriptedStream
 * in every chunk size, then to the greedy reader and the memory reader where the case set has
 * them, and compares both the outcome and the number of bytes taken. Writer cases go through
 * checkWriters, which compares the bytes recorded by the stream. Coroutines are driven by runFor,
 * whose empty result means that the coroutine did not end in time, apart from the error_code or
 * result it yields.
 */
#include "wire/pellrow/socks5.hpp"
#include "scripted_stream.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace skeinlet::pellrow {
namespace {

using testing::hexBytes;
using testing::hexText;
using testing::runFor;
using testing::ScriptedStream;

// In the reader tables eof means that the input stopped between two parts the reader fetches, with
// no byte of the next part there, and unexpectedEof that it stopped inside a part. For an offer of
// methods, 05 02 ends after the two-byte head and gives eof, while 05 alone or 05 02 00 ends
// inside a part.
const error_code eof = ErrEOF;
const error_code unexpectedEof = ErrUnexpectedEOF;

std::string bytesText(const std::vector<unsigned char>& bytes) {
  return hexText(std::string(bytes.begin(), bytes.end()));
}

// ---------------------------------------------------------------------------------------------
// Readers: each case runs from a stream split at every byte position and from memory, with
// bytes after it that the reader must leave alone (or, for a greedy reader, hand back).

struct ReaderCase {
  // Hexadecimal pairs as hexBytes takes them, without the trailer, which checkReader adds itself.
  const char* input;
  error_code error;  // none: the reader succeeds and its record reads as `value`
  // Bytes the reader must have taken when it returns, on failure too. It fixes how far a refused
  // message is read: 05 00 is refused after 2 bytes.
  std::size_t consumed;
  // Compared with the text from Reader::describe; rows that expect an error leave it empty, as it
  // is not looked at then.
  const char* value = "";
};

// What follows a complete message, or a message refused before its end, in the input.
const std::string trailer = "\x7f\x7e";

// The ways to read one type of message, under a common shape so that one table can drive them all.
// A null fromMemory or aheadOfStream makes checkReader leave out that way of reading.
template <typename T>
struct Reader {
  std::function<awaitable<result<T>>(Stream&)> fromStream;
  std::function<result<T>(MemoryInput&)> fromMemory;
  std::function<std::string(const T&)> describe;
  // The greedy reader of the same message, when there is one.
  std::function<awaitable<result<T>>(Stream&, std::string&)> aheadOfStream = nullptr;
};

// The ASSERT macros return from this helper alone, so a caller goes on to its own checks after a
// mismatch here. The has_value check must come before the dereference or the call to error().
template <typename T>
void expectOutcome(const Reader<T>& reader, const ReaderCase& c, const result<T>& got) {
  if (c.error) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error) << got.error().message();
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(reader.describe(*got), c.value);
  }
}

// The greedy reader takes the input's first bytes as already received and the rest from a
// stream, split every way: it must come to the exact reader's outcome, and after a message hand
// back every byte behind it, received or not, and none of the message.
template <typename T>
void checkReaderAhead(const Reader<T>& reader, const ReaderCase& c, const std::string& input) {
  // Both ends are included: with 0 received everything comes from the stream, and with
  // input.size() the stream is empty from the start. The input 05 01 00 with its two trailer bytes
  // has 5 bytes, so this makes 6 splits times 6 chunk sizes, 36 runs.
  for (std::size_t received = 0; received <= input.size(); ++received) {
    for (std::size_t chunk = 1; chunk <= input.size() + 1; ++chunk) {
      SCOPED_TRACE(std::string(c.input) + " ahead: " + std::to_string(received) +
                   " bytes received, then chunks of " + std::to_string(chunk));
      asio::io_context ctx;
      ScriptedStream stream(ctx.get_executor(), input.substr(received), chunk);
      // Passed to the reader by reference and changed by it, so it has to live until runFor
      // returns.
      std::string ahead = input.substr(0, received);
      auto got = runFor(ctx, reader.aheadOfStream(stream, ahead));
      ASSERT_TRUE(got.has_value());
      expectOutcome(reader, c, *got);
      if (!c.error) {
        // How much the reader took beyond the message is free, so the sum of handed back and
        // unread bytes is compared. For 05 01 00 7F 7E with 4 bytes received, ahead may end as 7F
        // with 7E unread, or as 7F 7E with nothing unread; both give 7F 7E. After an error the
        // leftovers are not compared.
        EXPECT_EQ(hexText(ahead + stream.unread()), hexText(input.substr(c.consumed)));
      }
    }
  }
}

template <typename T>
void checkReader(const Reader<T>& reader, const std::vector<ReaderCase>& cases) {
  for (const auto& c : cases) {
    // A trailer on a truncated input would supply the missing bytes: 05 02 followed by 7F 7E is a
    // complete offer of two methods, and the expected eof would not occur.
    std::string input = hexBytes(c.input);
    // An input that ends early is the case under test; only complete input gets a trailer.
    if (!isEndOfData(c.error)) input += trailer;

    // Chunk size 1 makes the reader gather its parts from single bytes; the largest sizes let one
    // read fill whatever buffer the reader passes.
    for (std::size_t chunk = 1; chunk <= input.size() + 1; ++chunk) {
      SCOPED_TRACE(std::string(c.input) + " in chunks of " + std::to_string(chunk));
      asio::io_context ctx;
      ScriptedStream stream(ctx.get_executor(), input, chunk);
      auto got = runFor(ctx, reader.fromStream(stream));
      // This tests the outer optional, that the coroutine ended. The reader's own success or error
      // is in the result inside, which expectOutcome examines.
      ASSERT_TRUE(got.has_value());
      expectOutcome(reader, c, *got);
      // Exact, so a reader that fetched even one trailer byte fails here. Those bytes would belong
      // to whatever follows the message on a real connection.
      EXPECT_EQ(stream.consumed(), c.consumed);
    }
    if (reader.aheadOfStream) checkReaderAhead(reader, c, input);

    // This skips the rest of the loop body, so checks that also apply to stream-only readers must
    // stand above it.
    if (!reader.fromMemory) continue;
    SCOPED_TRACE(std::string(c.input) + " from memory");
    auto bytes = std::as_bytes(std::span(input));
    MemoryInput memory{{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}};
    auto got = reader.fromMemory(memory);
    expectOutcome(reader, c, got);
    EXPECT_EQ(memory.offset, c.consumed);
  }
}

// The second byte counts the methods, and they are kept in order with duplicates, as in 02 02 7A.
// A count of zero and a wrong version are both refused after the two-byte head, before any method
// is read.
TEST(ReadMethods, ReadsTheOfferAndNothingAfterIt) {
  Reader<std::vector<std::uint8_t>> reader{
      [](Stream& s) { return ReadMethods(s); },
      [](MemoryInput& m) { return ReadMethods(m); },
      [](const std::vector<std::uint8_t>& v) { return bytesText(v); },
      [](Stream& s, std::string& ahead) { return ReadMethods(s, ahead); },
  };
  checkReader(reader, {
                          {"05 01 00", {}, 3, "00"},
                          {"05 03 80 02 00", {}, 5, "80 02 00"},
                          {"05 03 02 02 7A", {}, 5, "02 02 7A"},
                          {"05 00", ErrBadMethod, 2},
                          {"04 01 00", ErrBadVersion, 2},
                          {"", eof, 0},
                          {"05", unexpectedEof, 1},
                          {"05 02", eof, 2},
                          {"05 02 00", unexpectedEof, 3},
                      });
}

// Name and password each follow a length byte and either may be empty. The row with password FF 00
// shows that bytes are taken by length, so a zero byte does not end the field. The version is
// judged after two bytes, once the name's length has been read too.
TEST(ReadUserPassRequest, ReadsNameAndPasswordAsReceived) {
  Reader<UserPassRequest> reader{
      [](Stream& s) { return ReadUserPassRequest(s); },
      [](MemoryInput& m) { return ReadUserPassRequest(m); },
      [](const UserPassRequest& r) {
        // The password is put in here as hexadecimal because UserPassRequest::String() leaves it
        // out, and because it may hold unprintable bytes.
        return std::to_string(r.Version) + "|" + r.Username + "|" + hexText(r.Password);
      },
  };
  checkReader(reader, {
                          {"01 04 75 73 65 72 04 70 61 73 73", {}, 11, "1|user|70 61 73 73"},
                          {"01 00 00", {}, 3, "1||"},
                          {"01 01 61 00", {}, 4, "1|a|"},
                          {"01 00 02 FF 00", {}, 5, "1||FF 00"},
                          {"05 01 61 00", ErrBadVersion, 2},
                          {"01", unexpectedEof, 1},
                          {"01 04", eof, 2},
                          {"01 04 75 73", unexpectedEof, 4},
                          {"01 01 61 03", eof, 4},
                          {"01 01 61 03 70", unexpectedEof, 5},
                      });
}

// Status is a plain byte to the reader: 255 succeeds just as 0 does, and judging it is left to the
// caller. A wrong version is the error this table expects from complete input.
TEST(ReadUserPassResponse, ReturnsAnyStatus) {
  Reader<UserPassResponse> reader{
      [](Stream& s) { return ReadUserPassResponse(s); },
      [](MemoryInput& m) { return ReadUserPassResponse(m); },
      [](const UserPassResponse& r) { return r.String(); },
  };
  checkReader(reader, {
                          {"01 00", {}, 2, "1 0"},
                          {"01 FF", {}, 2, "1 255"},
                          {"05 00", ErrBadVersion, 2},
                          {"", eof, 0},
                          {"01", unexpectedEof, 1},
                      });
}

// Rows shared by requests and replies: the two differ only in the meaning of byte 1.
const std::vector<ReaderCase> requestOrReplyCases = {
    {"05 01 00 01 0A 00 00 01 00 50", {}, 10, "5 1 0 1 10.0.0.1:80"},
    {"05 01 00 03 00 00 50", {}, 7, "5 1 0 3 :80"},
    {"05 01 00 03 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D 01 BB", {}, 18, "5 1 0 3 example.com:443"},
    {"05 02 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 04 38",
     {},
     22,
     "5 2 0 4 [::1]:1080"},
    {"05 F1 00 04 00 00 00 00 00 00 00 00 00 00 FF FF 0A 00 00 01 00 35",
     {},
     22,
     "5 241 0 4 10.0.0.1:53"},
    {"05 03 FF 01 7F 00 00 01 00 00", {}, 10, "5 3 0 1 127.0.0.1:0"},  // RSV is not checked
    {"05 01 00 02 0A 00 00 01 00 50", ErrBadAddrType, 5},
    {"05 01 00 00 0A 00 00 01 00 50", ErrBadAddrType, 5},
    {"04 01 00 01 0A 00 00 01 00 50", ErrBadVersion, 5},
    {"05 01 00", unexpectedEof, 3},
    {"05 01 00 01 0A", eof, 5},
    {"05 01 00 01 0A 00", unexpectedEof, 6},
    {"05 01 00 03 04 61 62 63 64 00", unexpectedEof, 10},
};

TEST(ReadRequest, ReadsEveryAddressType) {
  Reader<Request> reader{
      [](Stream& s) { return ReadRequest(s); },
      [](MemoryInput& m) { return ReadRequest(m); },
      [](const Request& r) { return r.String(); },
      [](Stream& s, std::string& ahead) { return ReadRequest(s, ahead); },
  };
  checkReader(reader, requestOrReplyCases);
}

// Runs the rows of the request test unchanged, so a new row there must hold for both messages. No
// greedy reader is given, and checkReader skips that part.
TEST(ReadReply, ReadsEveryAddressType) {
  Reader<Reply> reader{
      [](Stream& s) { return ReadReply(s); },
      [](MemoryInput& m) { return ReadReply(m); },
      [](const Reply& r) { return r.String(); },
  };
  checkReader(reader, requestOrReplyCases);
}

// Dereferences Header and its Addr unchecked, so it is meant for datagrams that a reader has just
// returned with success, not for ones built without a header or address.
std::string datagramText(const UDPDatagram& d) {
  return std::to_string(d.Header->Rsv) + " " + std::to_string(d.Header->Frag) + " " +
         std::to_string(d.Header->Addr->Type) + " " + d.Header->Addr->String() + " |" +
         bytesText(d.Data);
}

// In a stream Rsv carries the payload length: 00 03 after a 10-byte header ends the datagram at
// byte 13. Zero means an empty payload, so the reader stops at 10 and leaves the trailer. A
// missing payload gives eof at 10, a partial one unexpectedEof at 11.
TEST(ReadUDPDatagram, ReadsFramedDatagramsFromAStream) {
  // From memory the reader takes one packet, whose rules differ: see the packet table.
  Reader<UDPDatagram> reader{[](Stream& s) { return ReadUDPDatagram(s); }, nullptr, datagramText};
  checkReader(reader,
              {
                  {"00 03 00 01 0A 00 00 01 00 35 61 62 63", {}, 13, "3 0 1 10.0.0.1:53 |61 62 63"},
                  {"00 00 00 01 0A 00 00 01 00 35", {}, 10, "0 0 1 10.0.0.1:53 |"},
                  {"00 01 07 03 01 61 00 01 7A", {}, 9, "1 7 3 a:1 |7A"},
                  {"00 00 00 05 0A 00 00 01 00 35", ErrBadAddrType, 5},
                  {"00 03 00 01", unexpectedEof, 4},
                  {"00 03 00 01 0A 00 00 01 00 35", eof, 10},
                  {"00 03 00 01 0A 00 00 01 00 35 61", unexpectedEof, 11},
              });
}

TEST(ReadUDPDatagram, YieldsDatagramsOneAfterAnotherFromAStream) {
  asio::io_context ctx;
  // The literals join without a blank, giving 6300 at the first seam; hexBytes takes two digits at
  // a time and still reads 63 and 00. The lengths are 13, 10 and 11 bytes, and a reader that took
  // one too many or too few would misread the next header.
  ScriptedStream stream(ctx.get_executor(), hexBytes("00 03 00 01 0A 00 00 01 00 35 61 62 63"
                                                     "00 00 00 01 0A 00 00 02 00 35"
                                                     "00 01 00 01 0A 00 00 03 00 35 7A"));
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto got = runFor(ctx, ReadUDPDatagram(stream));
    ASSERT_TRUE(got && got->has_value());
    seen.push_back(datagramText(**got));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"3 0 1 10.0.0.1:53 |61 62 63", "0 0 1 10.0.0.2:53 |",
                                            "1 0 1 10.0.0.3:53 |7A"}));
}

// In a packet Rsv zero means that the payload runs to the packet's end, unlike in a stream, where
// it means none. A nonzero Rsv is a length: 00 02 takes two of four bytes and stops at 12, while
// 00 0A asks for ten, finds four and fails at 14 with unexpectedEof.
TEST(ReadUDPDatagram, ReadsOnePacketHeldInMemory) {
  struct PacketCase {
    const char* packet;
    error_code error;
    std::size_t consumed;
    const char* value = "";
  };
  for (const PacketCase& c : std::vector<PacketCase>{
           {"00 00 00 01 0A 00 00 01 00 35 61 62 63", {}, 13, "0 0 1 10.0.0.1:53 |61 62 63"},
           {"00 00 00 01 0A 00 00 01 00 35", {}, 10, "0 0 1 10.0.0.1:53 |"},
           {"00 02 00 01 0A 00 00 01 00 35 61 62 63 64", {}, 12, "2 0 1 10.0.0.1:53 |61 62"},
           {"00 0A 00 01 0A 00 00 01 00 35 61 62 63 64", unexpectedEof, 14},
           {"00 0A 00 01 0A 00 00 01 00 35", eof, 10},
           {"00 00 09 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 35 FF",
            {},
            23,
            "0 9 4 [::1]:53 |FF"},
           {"00 00 00 06 00", ErrBadAddrType, 5},
           {"00 00 00 03 05 61", unexpectedEof, 6},
       }) {
    SCOPED_TRACE(c.packet);
    std::string input = hexBytes(c.packet);
    MemoryInput packet{{reinterpret_cast<const unsigned char*>(input.data()), input.size()}};
    auto got = ReadUDPDatagram(packet);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(datagramText(*got), c.value);
    }
    EXPECT_EQ(packet.offset, c.consumed);
  }
}

// The limit covers header and payload together, hence the 10 header bytes taken off. The surplus
// of the 70000 payload bytes is dropped without an error.
TEST(ReadUDPDatagram, TakesAtMostADatagramBufferFromAPacket) {
  std::string input = hexBytes("00 00 00 01 0A 00 00 01 00 35") + std::string(70000, 'x');
  MemoryInput packet{{reinterpret_cast<const unsigned char*>(input.data()), input.size()}};
  auto got = ReadUDPDatagram(packet);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Data.size(), DatagramBufferSize - 10);
}

// ---------------------------------------------------------------------------------------------
// Addresses.

TEST(Addr, DecodesIPv6AsRfc5952Text) {
  struct Case {
    const char* bytes;
    const char* host;
  };
  // The rows fix which zero groups become the double colon: the longest run (2001:0:0:1::1), the
  // first of two equal runs (2001:db8::1:0:0:1), and not a single zero group
  // (2001:db8:0:1:1:1:1:1). An address mapped with FF FF prints as plain IPv4, whereas one without
  // that mark stays in colon form, as ::102:304.
  for (const Case& c : std::vector<Case>{
           {"20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01", "2001:db8::1"},
           {"20 01 0D B8 00 00 00 00 00 01 00 00 00 00 00 01", "2001:db8::1:0:0:1"},
           {"20 01 00 00 00 00 00 01 00 00 00 00 00 00 00 01", "2001:0:0:1::1"},
           {"20 01 0D B8 00 00 00 01 00 01 00 01 00 01 00 01", "2001:db8:0:1:1:1:1:1"},
           {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "::"},
           {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", "::1"},
           {"00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "1::"},
           {"FE 80 00 00 00 00 00 00 AB CD 00 00 00 00 0E F0", "fe80::abcd:0:0:ef0"},
           {"00 00 00 00 00 00 00 00 00 00 FF FF 0A 00 00 01", "10.0.0.1"},
           {"00 00 00 00 00 00 00 00 00 00 00 00 01 02 03 04", "::102:304"},
       }) {
    // Decode takes the address part alone: a type byte, 16 address bytes and a big-endian port,
    // where 00 50 is 80.
    std::string part = hexBytes("04") + hexBytes(c.bytes) + hexBytes("00 50");
    Addr addr;
    ASSERT_FALSE(addr.Decode({reinterpret_cast<const unsigned char*>(part.data()), part.size()}));
    EXPECT_EQ(addr.Host, c.host);
    EXPECT_EQ(addr.Port, 80);
  }
}

TEST(Addr, DecodeRefusesUnknownTypesAndShortParts) {
  struct Case {
    const char* bytes;
    error_code error;
  };
  // Any shortage is unexpectedEof here, even an empty part, where the stream readers report eof
  // for empty input. The short rows lack as little as one byte: 01 0A 00 00 01 00 has 6 of the 7
  // bytes that an IPv4 part needs.
  for (const Case& c : std::vector<Case>{
           {"", unexpectedEof},
           {"02 00 00 00 00 00 00", ErrBadAddrType},
           {"01 0A 00 00 01 00", unexpectedEof},
           {"03", unexpectedEof},
           {"03 02 61 62 00", unexpectedEof},
           {"04 00 00", unexpectedEof},
       }) {
    std::string part = hexBytes(c.bytes);
    Addr addr;
    EXPECT_EQ(addr.Decode({reinterpret_cast<const unsigned char*>(part.data()), part.size()}),
              c.error)
        << c.bytes;
  }
}

TEST(Addr, TextBracketsHostsWithColons) {
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Addr{AddrTypeIPv6, "::1", 1080}.String()), "[::1]:1080");
  EXPECT_EQ((Addr{AddrTypeIPv4, "10.0.0.1", 80}.String()), "10.0.0.1:80");
  EXPECT_EQ((Addr{AddrTypeDomain, "example.com", 443}.String()), "example.com:443");
  // Without an address the text shows type 0, an empty host and port 0. The written form differs:
  // the same request goes out with type 1 and a zero address, as the writer table shows.
  EXPECT_EQ((Request{CommandConnect, std::nullopt}.String()), "5 1 0 0 :0");
  EXPECT_EQ((Reply{ReplyHostUnreachable, std::nullopt}.String()), "5 4 0 0 :0");
  EXPECT_EQ((UserPassResponse{1, 0}.String()), "1 0");
}

TEST(UserPassRequest, TextNeverHoldsThePassword) {
  UserPassRequest request{1, "alice", "s3cret-word"};
  EXPECT_EQ(request.String(), "1 alice");
}

// ---------------------------------------------------------------------------------------------
// Writers: the exact bytes, in one write.

struct WriterCase {
  const char* name;
  // Makes the awaitable for a given stream; it is called once the case's own io_context and stream
  // exist.
  std::function<awaitable<error_code>(Stream&)> write;
  const char* bytes;
};

void checkWriters(const std::vector<WriterCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A scratch buffer comes back holding what an earlier user left; the writer must set every
    // byte of its message anyway.
    {
      // The inner block ends the buffer's use before the writer runs, so the writer can be given
      // this one. A byte that it forgets to set, such as a zero in an absent address, would then
      // show up as AA.
      auto dirty = sPool().take();
      std::fill_n(dirty.data(), dirty.size(), 0xAA);
    }
    asio::io_context ctx;
    ScriptedStream stream(ctx.get_executor(), "");
    auto ec = runFor(ctx, c.write(stream));
    ASSERT_TRUE(ec.has_value());
    EXPECT_FALSE(*ec) << ec->message();
    // A fatal check, since the next line indexes the first write. It also fails a writer that
    // sends the right bytes in several pieces.
    ASSERT_EQ(stream.writes().size(), 1u);
    EXPECT_EQ(hexText(stream.writes()[0]), c.bytes);
  }
}

TEST(Writers, WriteEachMessageExactlyInOneWrite) {
  // Captures the address by value, because the returned function runs later inside checkWriters,
  // when the argument is gone.
  auto request = [](std::optional<Addr> addr) {
    return [addr](Stream& s) { return Request{CommandConnect, addr}.Write(s); };
  };
  // The type picks the layout and the host is fitted to it. An IPv4 host under type 4 is written
  // in mapped form, and a mapped one under type 1 is cut to its four bytes. A host that does not
  // fit becomes zeros with the port kept, and an unknown type such as 09 goes out as type 1 with
  // zeros, even for a valid IPv4 host. Names are not interpreted.
  checkWriters({
      {"reply without address",
       [](Stream& s) {
         return Reply{ReplySucceeded, std::nullopt}.Write(s);
       },
       "05 00 00 01 00 00 00 00 00 00"},
      {"failure reply without address",
       [](Stream& s) {
         return Reply{ReplyGeneralFailure, std::nullopt}.Write(s);
       },
       "05 01 00 01 00 00 00 00 00 00"},
      {"request without address", request(std::nullopt), "05 01 00 01 00 00 00 00 00 00"},
      {"IPv4", request(Addr{AddrTypeIPv4, "10.0.0.1", 80}), "05 01 00 01 0A 00 00 01 00 50"},
      {"IPv6 host as type 1", request(Addr{AddrTypeIPv4, "::1", 1080}),
       "05 01 00 01 00 00 00 00 04 38"},
      {"mapped host as type 1", request(Addr{AddrTypeIPv4, "::ffff:1.2.3.4", 1}),
       "05 01 00 01 01 02 03 04 00 01"},
      {"name as type 1", request(Addr{AddrTypeIPv4, "example.com", 1}),
       "05 01 00 01 00 00 00 00 00 01"},
      {"IPv4 host as type 4", request(Addr{AddrTypeIPv6, "10.0.0.1", 53}),
       "05 01 00 04 00 00 00 00 00 00 00 00 00 00 FF FF 0A 00 00 01 00 35"},
      {"IPv6", request(Addr{AddrTypeIPv6, "2001:db8::1", 53}),
       "05 01 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 00 35"},
      {"name as type 4", request(Addr{AddrTypeIPv6, "example.com", 53}),
       "05 01 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 35"},
      {"IP literal kept as a name", request(Addr{AddrTypeDomain, "10.0.0.1", 53}),
       "05 01 00 03 08 31 30 2E 30 2E 30 2E 31 00 35"},
      {"empty name", request(Addr{AddrTypeDomain, "", 80}), "05 01 00 03 00 00 50"},
      {"memory-only type", request(Addr{0x09, "10.0.0.1", 7}), "05 01 00 01 00 00 00 00 00 07"},
      {"UDP header in a stream",
       [](Stream& s) {
         return UDPHeader{3, 0, Addr{AddrTypeIPv4, "10.0.0.1", 53}}.Write(s);
       },
       "00 03 00 01 0A 00 00 01 00 35"},
      {"UDP header without address",
       [](Stream& s) {
         return UDPHeader{0, 2, std::nullopt}.Write(s);
       },
       "00 00 02 01 00 00 00 00 00 00"},
      {"user/password request",
       [](Stream& s) {
         return UserPassRequest{1, "user", "pass"}.Write(s);
       },
       "01 04 75 73 65 72 04 70 61 73 73"},
      {"empty user/password request",
       [](Stream& s) {
         return UserPassRequest{1, "", ""}.Write(s);
       },
       "01 00 00"},
      {"user/password reply",
       [](Stream& s) {
         return UserPassResponse{1, 1}.Write(s);
       },
       "01 01"},
  });
}

// 255 is the most that a one-byte length can state. The request takes 1 + 1 + 255 + 1 + 255 = 513
// bytes, and the UDP header 2 + 1 + 1 + 1 + 255 + 2 = 262. A smaller scratch buffer would not hold
// the first.
TEST(Writers, LongestFieldsFitTheScratchBuffer) {
  asio::io_context ctx;
  ScriptedStream stream(ctx.get_executor(), "");
  std::string longest(255, 'n');
  auto ec = runFor(ctx, UserPassRequest{1, longest, longest}.Write(stream));
  ASSERT_TRUE(ec && !*ec);
  ec = runFor(ctx, UDPHeader{0, 0, Addr{AddrTypeDomain, longest, 1}}.Write(stream));
  ASSERT_TRUE(ec && !*ec);
  ASSERT_EQ(stream.writes().size(), 2u);
  EXPECT_EQ(stream.writes()[0].size(), 513u);
  EXPECT_EQ(stream.writes()[1].size(), 262u);
}

TEST(Writers, RefuseOverLongFieldsBeforeWriting) {
  // One more than a length byte can hold; cut to a byte, 256 would become 0 and the name would be
  // read as the following fields.
  std::string tooLong(256, 'n');
  std::vector<std::function<awaitable<error_code>(Stream&)>> writes = {
      [&](Stream& s) {
        return UserPassRequest{1, tooLong, ""}.Write(s);
      },
      [&](Stream& s) {
        return UserPassRequest{1, "", tooLong}.Write(s);
      },
      [&](Stream& s) {
        return Request{CommandConnect, Addr{AddrTypeDomain, tooLong, 1}}.Write(s);
      },
      [&](Stream& s) {
        return Reply{ReplySucceeded, Addr{AddrTypeDomain, tooLong, 1}}.Write(s);
      },
      [&](Stream& s) {
        return UDPDatagram{UDPHeader{0, 0, Addr{AddrTypeDomain, tooLong, 1}}, {1, 2}}.Write(s);
      },
  };
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    asio::io_context ctx;
    ScriptedStream stream(ctx.get_executor(), "");
    auto ec = runFor(ctx, writes[i](stream));
    ASSERT_TRUE(ec.has_value());
    EXPECT_EQ(*ec, ErrFieldTooLong);
    // The length must be checked before output starts, since a message begun and then given up
    // would leave the peer waiting inside it.
    EXPECT_TRUE(stream.writes().empty());
  }
}

// Header and payload go out in one write: a write cut short can then never leave a header
// without its payload on a stream that other datagrams follow on.
TEST(Writers, DatagramGoesOutAsHeaderAndPayloadInOneWrite) {
  asio::io_context ctx;
  ScriptedStream stream(ctx.get_executor(), "");
  UDPDatagram datagram{UDPHeader{3, 0, Addr{AddrTypeIPv4, "10.0.0.1", 53}}, {'a', 'b', 'c'}};
  auto ec = runFor(ctx, datagram.Write(stream));
  ASSERT_TRUE(ec && !*ec);
  ASSERT_EQ(stream.writes().size(), 1u);
  EXPECT_EQ(hexText(stream.writes()[0]), "00 03 00 01 0A 00 00 01 00 35 61 62 63");

  // Larger than needed and not initialised, so the comparison stops at the size that Marshal
  // returns, here 10 + 3 = 13.
  std::array<unsigned char, 64> packet;
  auto size = datagram.Marshal(packet);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(hexText(std::string(packet.begin(), packet.begin() + *size)),
            "00 03 00 01 0A 00 00 01 00 35 61 62 63");
}

// An absent header is written as Rsv 0, Frag 0 and a zero IPv4 address with port 0. Rsv stays 0
// although there is one payload byte: Write does not derive it from Data, which is why the framed
// example above sets 3 itself.
TEST(Writers, DatagramWithoutHeaderHasAnEmptyOne) {
  asio::io_context ctx;
  ScriptedStream stream(ctx.get_executor(), "");
  auto ec = runFor(ctx, UDPDatagram{std::nullopt, {'z'}}.Write(stream));
  ASSERT_TRUE(ec && !*ec);
  ASSERT_EQ(stream.writes().size(), 1u);
  EXPECT_EQ(hexText(stream.writes()[0]), "00 00 00 01 00 00 00 00 00 00 7A");
}

TEST(Writers, ReturnTheOutputErrorAndStop) {
  asio::io_context ctx;
  ScriptedStream stream(ctx.get_executor(), "");
  // The stream records a failed call as an empty entry, so the count of 1 below is the failed
  // write itself; a retry or a second piece would make it 2.
  stream.failWrite(0, asio::error::connection_reset);
  UDPDatagram datagram{UDPHeader{1, 0, std::nullopt}, {'a'}};
  auto ec = runFor(ctx, datagram.Write(stream));
  ASSERT_TRUE(ec.has_value());
  EXPECT_EQ(*ec, asio::error::connection_reset);
  EXPECT_EQ(stream.writes().size(), 1u);  // the payload is not sent after a failed header
}

// The IPv4 host goes out in mapped form under type 4 and is turned back on reading, so the host
// text and the type both survive the round trip.
TEST(Writers, WrittenMessagesReadBack) {
  asio::io_context ctx;
  ScriptedStream out(ctx.get_executor(), "");
  auto ec = runFor(ctx, Request{CommandUDPTunnel, Addr{AddrTypeIPv6, "10.0.0.1", 53}}.Write(out));
  ASSERT_TRUE(ec && !*ec);
  ScriptedStream in(ctx.get_executor(), out.writes()[0]);
  auto request = runFor(ctx, ReadRequest(in));
  ASSERT_TRUE(request && request->has_value());
  EXPECT_EQ((*request)->Cmd, CommandUDPTunnel);
  EXPECT_EQ((*request)->Addr->Type, AddrTypeIPv6);
  EXPECT_EQ((*request)->Addr->Host, "10.0.0.1");
  EXPECT_EQ((*request)->Addr->Port, 53);
}

// ---------------------------------------------------------------------------------------------
// Errors.

TEST(Errors, AreDistinctValuesWithTheirTexts) {
  std::vector<std::pair<error_code, const char*>> errors = {
      {ErrBadVersion, "Bad version"},
      {ErrBadMethod, "Bad method"},
      {ErrBadAddrType, "Bad address type"},
      {ErrAuthFailure, "Auth failure"},
      {ErrEOF, "EOF"},
      {ErrUnexpectedEOF, "unexpected EOF"},
  };
  // Compares all 36 ordered pairs, so two errors sharing a value fail, and so does one that is not
  // equal to itself.
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].first.message(), errors[i].second);
    for (std::size_t j = 0; j < errors.size(); ++j) {
      EXPECT_EQ(errors[i].first == errors[j].first, i == j);
    }
  }
  // The two ends of data must stay distinguishable, yet isEndOfData accepts both. checkReader
  // relies on that: it adds the trailer just where isEndOfData is false.
  EXPECT_NE(error_code(ErrUnexpectedEOF), asio::error::eof);
  EXPECT_TRUE(isEndOfData(ErrEOF));
  EXPECT_TRUE(isEndOfData(asio::error::eof));
  EXPECT_TRUE(isEndOfData(ErrUnexpectedEOF));
  EXPECT_FALSE(isEndOfData(ErrBadVersion));
}

}  // namespace
}  // namespace skeinlet::pellrow
