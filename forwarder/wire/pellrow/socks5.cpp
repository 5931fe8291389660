/*
 * Translates SOCKS5 messages between wire bytes and records. Each incoming message has one parser,
 * a plain function over the bytes gathered so far, and three drivers feed these parsers from a
 * stream, from a stream with a read-ahead string, or from memory. Outgoing records are marshalled
 * into a pooled buffer that the writing coroutine keeps until the write ends; the two-byte
 * password response needs no pool. Requests, replies and UDP headers share the address coding in
 * Addr, and the pools serve readers and writers alike.
 */
#include "wire/pellrow/socks5.hpp"

#include "core/socket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace skeinlet::pellrow {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pellrow"; }
  std::string message(int value) const override {
    // There is no default case, so a value outside the enum leaves the switch and gets the general
    // text below.
    switch (static_cast<Error>(value)) {
      case Error::badVersion:
        return "Bad version";
      case Error::badMethod:
        return "Bad method";
      case Error::badAddrType:
        return "Bad address type";
      case Error::authFailure:
        return "Auth failure";
      case Error::eof:
        return "EOF";
      case Error::unexpectedEof:
        return "unexpected EOF";
      case Error::fieldTooLong:
        return "Field longer than 255 bytes";
    }
    return "Unknown SOCKS5 error";
  }
};

}  // namespace

// Boost tells categories without an id apart by their address, so every error code here must refer
// to this one instance.
const boost::system::error_category& errorCategory() {
  static const Category category;
  return category;
}

// Together with the is_error_code_enum specialization this lets an Error convert to error_code,
// which comparisons such as ec == ErrEOF and the plain co_return of an Err constant rely on.
error_code make_error_code(Error e) {
  return error_code(static_cast<int>(e), errorCategory());
}

// The readers here turn a stream's end into the first two; the asio code is what a Stream reports
// when it is read directly.
bool isEndOfData(const error_code& ec) {
  return ec == ErrEOF || ec == ErrUnexpectedEOF || ec == asio::error::eof;
}

BufferPool& sPool() {
  static BufferPool pool(MessageBufferSize, 64);
  return pool;
}

BufferPool& lPool() {
  static BufferPool pool(DatagramBufferSize, 4);
  return pool;
}

// ---------------------------------------------------------------------------------------------
// Addresses.
//
//   ATYP 0x01: 4 address bytes, 2 port bytes            (7 bytes with ATYP)
//   ATYP 0x03: length n, n name bytes, 2 port bytes     (n + 4)
//   ATYP 0x04: 16 address bytes, 2 port bytes           (19)

namespace {

// Size of the address part from ATYP and the byte after it; 0 for an unknown type.
std::size_t addressPartSize(std::uint8_t type, std::uint8_t first) {
  // Real sizes start at 4, for an empty name, so 0 is free to mean an unknown type.
  switch (type) {
    case AddrTypeIPv4:
      return 7;
    case AddrTypeDomain:
      // The 4 are the type byte, the length byte and two port bytes: the 11 bytes of "example.com"
      // make 15. The largest result is 259.
      return std::size_t{first} + 4;
    case AddrTypeIPv6:
      return 19;
    default:
      return 0;
  }
}

// The bytes 01 BB give 0x01BB, which is 443.
std::uint16_t bigEndian16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void putBigEndian16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

std::string dottedText(const unsigned char* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
         std::to_string(p[3]);
}

// RFC 5952: lower-case groups without leading zeros, the first longest run of two or more zero
// groups as "::"; an IPv4-mapped address is shown as its IPv4 address.
std::string ipv6Text(const unsigned char* p) {
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(p, mappedPrefix, sizeof mappedPrefix) == 0) return dottedText(p + 12);

  std::array<std::uint16_t, 8> groups;
  for (int i = 0; i < 8; ++i) groups[i] = bigEndian16(p + 2 * i);
  // Starting the length at 1 keeps a single zero group from being shortened, and the strict
  // comparison below keeps the first of equal runs. With 2001:db8:0:0:1:0:0:1 the runs at groups 2
  // and 5 both have length 2, group 2 wins, and the text is "2001:db8::1:0:0:1".
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }

  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own increment takes the last step past the run.
      i += bestLength - 1;
      continue;
    }
    // No separator goes before the first group or straight after "::", which already ends in a
    // colon.
    if (!text.empty() && text.back() != ':') text += ':';
    std::uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (g >> shift) & 0xf;
      // Leading zero digits are skipped, but the last digit is always written: 0x0db8 gives "db8"
      // and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        text += hex[digit];
        started = true;
      }
    }
  }
  return text;
}

// The host as an IP literal; none for names and for scoped IPv6 texts.
std::optional<asio::ip::address> ipLiteral(const std::string& host) {
  // The parser would accept a scope suffix, but the 16 address bytes on the wire have no room for
  // one.
  if (host.find('%') != std::string::npos) return std::nullopt;
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

std::array<unsigned char, 4> ipv4BytesOf(const std::string& host) {
  auto ip = ipLiteral(host);
  if (ip && ip->is_v4()) return ip->to_v4().to_bytes();
  if (ip && ip->to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6()).to_bytes();
  }
  return {};
}

std::array<unsigned char, 16> ipv6BytesOf(const std::string& host) {
  auto ip = ipLiteral(host);
  if (!ip) return {};
  // An IPv4 text under the IPv6 type is written in mapped form, the reverse of what ipv6Text does.
  if (ip->is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, ip->to_v4()).to_bytes();
  return ip->to_v6().to_bytes();
}

}  // namespace

// The type and length are checked before the first assignment, so a failed call leaves the address
// as it was. Bytes beyond the address part are ignored.
error_code Addr::Decode(Bytes part) {
  if (part.empty()) return ErrUnexpectedEOF;
  // With only the type byte present the length counts as 0. That is enough to recognise the type,
  // and the size check below then reports the missing bytes.
  std::size_t size = addressPartSize(part[0], part.size() > 1 ? part[1] : 0);
  if (size == 0) return ErrBadAddrType;
  if (part.size() < size) return ErrUnexpectedEOF;
  Type = part[0];
  switch (Type) {
    case AddrTypeIPv4:
      Host = dottedText(&part[1]);
      break;
    case AddrTypeDomain:
      // The name is copied as raw bytes without any check of its characters. For length 0, part[2]
      // is still a valid element, the first port byte.
      Host.assign(reinterpret_cast<const char*>(&part[2]), part[1]);
      break;
    default:
      Host = ipv6Text(&part[1]);
      break;
  }
  // The port is found from the computed size, not from the end of part, which may be longer.
  Port = bigEndian16(&part[size - 2]);
  return {};
}

result<std::size_t> Addr::Encode(std::span<unsigned char> out) const {
  std::size_t size;
  switch (Type) {
    case AddrTypeDomain: {
      // The length must fit the single byte written below. Unlike an unusable IP text, an overlong
      // name is an error.
      if (Host.size() > 255) return error_code(ErrFieldTooLong);
      size = Host.size() + 4;
      if (out.size() < size) return error_code(asio::error::no_buffer_space);
      out[0] = AddrTypeDomain;
      out[1] = static_cast<unsigned char>(Host.size());
      std::memcpy(&out[2], Host.data(), Host.size());
      break;
    }
    case AddrTypeIPv6: {
      size = 19;
      if (out.size() < size) return error_code(asio::error::no_buffer_space);
      out[0] = AddrTypeIPv6;
      auto bytes = ipv6BytesOf(Host);
      std::memcpy(&out[1], bytes.data(), bytes.size());
      break;
    }
    default: {
      // Type 1, and every type that exists only in memory (0 for "no address").
      size = 7;
      if (out.size() < size) return error_code(asio::error::no_buffer_space);
      out[0] = AddrTypeIPv4;
      std::array<unsigned char, 4> bytes{};
      if (Type == AddrTypeIPv4) bytes = ipv4BytesOf(Host);
      std::memcpy(&out[1], bytes.data(), bytes.size());
      break;
    }
  }
  putBigEndian16(&out[size - 2], Port);
  return size;
}

std::string Addr::String() const {
  std::string port = std::to_string(Port);
  // The brackets keep the colons of an IPv6 host apart from the one before the port, as in
  // "[2001:db8::1]:80".
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + port;
  return Host + ":" + port;
}

// ---------------------------------------------------------------------------------------------
// Message parsers. A parser looks at the bytes read so far and either asks for more (the total
// it needs before it can go on), fails, or yields the record. It only ever asks for bytes that
// belong to its message, which is what lets the readers stop exactly at the message's end.

namespace {

// A step's outcome. Drivers test error first, then value, and only then use need, so need means
// something only when the other two are unset. It is a total counted from the start of the
// message, not a number of further bytes.
template <typename T>
struct Parsed {
  std::size_t need = 0;
  error_code error;
  std::optional<T> value;
};

template <typename T>
Parsed<T> needTotal(std::size_t total) {
  return Parsed<T>{.need = total};
}

template <typename T>
Parsed<T> failWith(error_code ec) {
  return Parsed<T>{.error = ec};
}

template <typename T>
Parsed<T> done(T value) {
  return Parsed<T>{.value = std::move(value)};
}

// +-----+----------+----------+
// | VER | NMETHODS | METHODS  |
// |  1  |    1     | 1 to 255 |
// +-----+----------+----------+
Parsed<std::vector<std::uint8_t>> parseMethods(Bytes have) {
  using T = std::vector<std::uint8_t>;
  // Two bytes reveal the full length without reading past even the shortest offer. For 05 02 00 02
  // the parser asks for 2, then for 4, and yields {00, 02}.
  if (have.size() < 2) return needTotal<T>(2);
  if (have[0] != SocksVersion) return failWith<T>(ErrBadVersion);
  if (have[1] == 0) return failWith<T>(ErrBadMethod);
  std::size_t total = 2 + std::size_t{have[1]};
  if (have.size() < total) return needTotal<T>(total);
  return done(T(have.begin() + 2, have.begin() + total));
}

// +-----+------+----------+------+----------+
// | VER | ULEN |  UNAME   | PLEN |  PASSWD  |
// |  1  |  1   | 0 to 255 |  1   | 0 to 255 |
// +-----+------+----------+------+----------+
Parsed<UserPassRequest> parseUserPassRequest(Bytes have) {
  using T = UserPassRequest;
  if (have.size() < 2) return needTotal<T>(2);
  if (have[0] != PasswordAuthVersion) return failWith<T>(ErrBadVersion);
  std::size_t nameLength = have[1];
  // This counts the version, the name length, the name and the password length byte, so the next
  // line can read that last byte at index 2 + nameLength. Name "ab" with password "xyz" gives 5
  // and a total of 8, and the parser asks for 2, 5 and 8 in turn.
  std::size_t withPasswordLength = 3 + nameLength;
  if (have.size() < withPasswordLength) return needTotal<T>(withPasswordLength);
  std::size_t total = withPasswordLength + have[2 + nameLength];
  if (have.size() < total) return needTotal<T>(total);
  auto text = [&](std::size_t from, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(have.data()) + from, length);
  };
  return done(T{.Version = have[0],
                .Username = text(2, nameLength),
                .Password = text(withPasswordLength, total - withPasswordLength)});
}

// +-----+--------+
// | VER | STATUS |
// +-----+--------+
Parsed<UserPassResponse> parseUserPassResponse(Bytes have) {
  using T = UserPassResponse;
  if (have.size() < 2) return needTotal<T>(2);
  if (have[0] != PasswordAuthVersion) return failWith<T>(ErrBadVersion);
  // The status is handed over as received; judging it is left to the caller.
  return done(T{.Version = have[0], .Status = have[1]});
}

// Request and reply share their layout; byte 1 is the command or the reply code.
// +-----+-----------+-----+--------------+
// | VER | CMD / REP | RSV | address part |
// +-----+-----------+-----+--------------+
struct CodeAndAddr {
  std::uint8_t code;
  Addr addr;
};

Parsed<CodeAndAddr> parseRequestOrReply(Bytes have) {
  using T = CodeAndAddr;
  // The first address byte comes with the fixed part: it is the name length of a domain.
  if (have.size() < 5) return needTotal<T>(5);
  // Even a wrong version is noticed only after five bytes have been asked for. The reserved byte
  // at index 2 is not checked.
  if (have[0] != SocksVersion) return failWith<T>(ErrBadVersion);
  std::size_t part = addressPartSize(have[3], have[4]);
  if (part == 0) return failWith<T>(ErrBadAddrType);
  // A request for "example.com" has an address part of 15 and so a total of 18. The shortest valid
  // message, with an empty name, is 7 bytes, so the first request for 5 never reads beyond the
  // message.
  if (have.size() < 3 + part) return needTotal<T>(3 + part);
  T value{.code = have[1], .addr = {}};
  if (auto ec = value.addr.Decode(have.subspan(3))) return failWith<T>(ec);
  return done(std::move(value));
}

Parsed<Request> parseRequest(Bytes have) {
  auto parsed = parseRequestOrReply(have);
  // need and error carry over unchanged, so the driver goes on as if it had run the shared parser
  // itself.
  if (!parsed.value) return Parsed<Request>{.need = parsed.need, .error = parsed.error};
  return done(Request{.Cmd = parsed.value->code, .Addr = std::move(parsed.value->addr)});
}

Parsed<Reply> parseReply(Bytes have) {
  auto parsed = parseRequestOrReply(have);
  if (!parsed.value) return Parsed<Reply>{.need = parsed.need, .error = parsed.error};
  return done(Reply{.Rep = parsed.value->code, .Addr = std::move(parsed.value->addr)});
}

// +-----+------+--------------+----------+
// | RSV | FRAG | address part |   DATA   |
// |  2  |  1   |              |          |
// +-----+------+--------------+----------+
// There is no version byte, and FRAG is passed on unchecked.
Parsed<UDPHeader> parseUDPHeader(Bytes have) {
  using T = UDPHeader;
  // The shortest header is 7 bytes, so asking for 5 stays inside it. The longest is 3 + 259 = 262.
  if (have.size() < 5) return needTotal<T>(5);
  std::size_t part = addressPartSize(have[3], have[4]);
  if (part == 0) return failWith<T>(ErrBadAddrType);
  if (have.size() < 3 + part) return needTotal<T>(3 + part);
  T header{.Rsv = bigEndian16(have.data()), .Frag = have[2], .Addr = Addr{}};
  if (auto ec = header.Addr->Decode(have.subspan(3))) return failWith<T>(ec);
  return done(std::move(header));
}

// ---------------------------------------------------------------------------------------------
// Drivers: run a parser over a stream or over bytes in memory.

template <typename T, typename Parser>
awaitable<result<T>> readFromStream(Stream& in, const BufferPool::Buffer& scratch, Parser parse,
                                    std::size_t* size = nullptr) {
  std::size_t have = 0;
  for (;;) {
    // The first call sees no bytes and just returns the first need. A parser asks only for more
    // than it was shown, so each round makes progress. The scratch buffer must hold the largest
    // total its parser can ask for.
    Parsed<T> step = parse(Bytes(scratch.data(), have));
    if (step.error) co_return step.error;
    if (step.value) {
      if (size) *size = have;
      co_return std::move(*step.value);
    }
    // Reading only the missing bytes leaves whatever follows the message in the stream. The
    // end-of-data error is judged per step: an offer that stops after 05 02 gives ErrEOF, one that
    // stops after 05 02 00 gives ErrUnexpectedEOF.
    auto ec = co_await readExactly(in, asio::buffer(scratch.data() + have, step.need - have));
    if (ec) co_return ec;
    have = step.need;
  }
}

error_code endOfDataAfter(std::size_t arrived) {
  return arrived == 0 ? error_code(ErrEOF) : error_code(ErrUnexpectedEOF);
}

// The parser sees the same prefixes of the input as in readFromStream, whatever the receives
// bring, so the outcome is the same; only the number of receives differs.
template <typename T, typename Parser>
awaitable<result<T>> readAhead(Stream& in, std::string& ahead, Parser parse,
                               bool usuallyThere = false) {
  auto room = sPool().take();
  std::size_t have = 0;
  bool firstReceive = true;
  for (;;) {
    // The parser is shown only the first have bytes, even if more have arrived. The pointer is
    // fetched anew each round because an append may move the string's storage.
    Parsed<T> step = parse(Bytes(reinterpret_cast<const unsigned char*>(ahead.data()), have));
    if (step.error) co_return step.error;
    if (step.value) {
      // Bytes behind the message stay in ahead for the next reader. On an error nothing is erased.
      ahead.erase(0, have);
      co_return std::move(*step.value);
    }
    // Bytes left over from an earlier call may already satisfy the step, and then there is no
    // receive at all.
    while (ahead.size() < step.need) {
      // The exchange stands first in the condition so that the flag is cleared in either mode;
      // readArrived can serve the first receive only.
      auto [ec, n] = std::exchange(firstReceive, false) && usuallyThere
                         ? co_await readArrived(in, room.buffer())
                         : co_await in.async_read_some(room.buffer(), use_nothrow);
      // Appended before the error is looked at, since a receive may deliver bytes and an error
      // together.
      ahead.append(reinterpret_cast<const char*>(room.data()), n);
      // As in readExactly: bytes that complete the step count, whatever came with them.
      if (ahead.size() >= step.need) break;
      if (!ec && n == 0) ec = asio::error::eof;
      // Only the bytes of the current step count: with have 2, need 4 and 3 bytes in ahead, one
      // has arrived and the result is ErrUnexpectedEOF.
      if (ec == asio::error::eof) co_return endOfDataAfter(ahead.size() - have);
      if (ec) co_return ec;
    }
    have = step.need;
  }
}

template <typename T, typename Parser>
result<T> readFromMemory(MemoryInput& in, Parser parse) {
  Bytes rest = in.rest();
  std::size_t have = 0;
  for (;;) {
    Parsed<T> step = parse(rest.first(have));
    // A failing parse also consumes the bytes it was shown, just as a stream reader would have
    // taken them. A request with a wrong version moves the offset by 5.
    if (step.error || step.value) in.offset += have;
    if (step.error) return step.error;
    if (step.value) return std::move(*step.value);
    // This check also keeps the next round's first(have) within the input.
    if (rest.size() < step.need) {
      in.offset += rest.size();
      return endOfDataAfter(rest.size() - have);
    }
    have = step.need;
  }
}

}  // namespace

// An empty buffer succeeds without touching the stream, which is how a framed datagram with no
// payload is read.
awaitable<error_code> readExactly(Stream& in, asio::mutable_buffer buffer) {
  auto* p = static_cast<unsigned char*>(buffer.data());
  std::size_t arrived = 0;
  while (arrived < buffer.size()) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(p + arrived, buffer.size() - arrived),
                                               use_nothrow);
    // Bytes count even when an error comes with them. If they complete the buffer, the call
    // succeeds and that error is dropped.
    arrived += n;
    // A stream that reports neither bytes nor an error for a non-empty buffer has nothing
    // more to give; asking again would spin.
    if (!ec && n == 0) ec = asio::error::eof;
    if (ec == asio::error::eof && arrived < buffer.size()) co_return endOfDataAfter(arrived);
    if (ec && arrived < buffer.size()) co_return ec;
  }
  co_return error_code{};
}

awaitable<result<std::vector<std::uint8_t>>> ReadMethods(Stream& in) {
  auto scratch = sPool().take();
  // Awaiting here, instead of returning the inner awaitable, keeps scratch in this frame while
  // readFromStream uses it by reference. The other stream readers depend on the same thing.
  co_return co_await readFromStream<std::vector<std::uint8_t>>(in, scratch, parseMethods);
}

awaitable<result<UserPassRequest>> ReadUserPassRequest(Stream& in) {
  auto scratch = sPool().take();
  co_return co_await readFromStream<UserPassRequest>(in, scratch, parseUserPassRequest);
}

awaitable<result<UserPassResponse>> ReadUserPassResponse(Stream& in) {
  auto scratch = sPool().take();
  co_return co_await readFromStream<UserPassResponse>(in, scratch, parseUserPassResponse);
}

awaitable<result<Request>> ReadRequest(Stream& in) {
  auto scratch = sPool().take();
  co_return co_await readFromStream<Request>(in, scratch, parseRequest);
}

awaitable<result<std::vector<std::uint8_t>>> ReadMethods(Stream& in, std::string& ahead) {
  // The offer is a client's first message, sent as soon as it has connected.
  co_return co_await readAhead<std::vector<std::uint8_t>>(in, ahead, parseMethods, true);
}

// Pass the same string that ReadMethods was given: it may already hold the start of the request.
awaitable<result<Request>> ReadRequest(Stream& in, std::string& ahead) {
  co_return co_await readAhead<Request>(in, ahead, parseRequest);
}

awaitable<result<Reply>> ReadReply(Stream& in) {
  auto scratch = sPool().take();
  co_return co_await readFromStream<Reply>(in, scratch, parseReply);
}

awaitable<result<UDPDatagram>> ReadUDPDatagram(Stream& in) {
  // The payload can reach 65535 bytes, which only the large pool's buffers can hold.
  auto scratch = lPool().take();
  auto header = co_await readFromStream<UDPHeader>(in, scratch, parseUDPHeader);
  if (!header) co_return header.error();
  // The header has been copied out, so the payload may take the buffer from its start.
  std::size_t length = header->Rsv;
  // A length of 0 means an empty payload here, unlike in the packet reader. If the stream ends
  // right after the header the error is ErrEOF, the same as for an end between two datagrams.
  if (auto ec = co_await readExactly(in, asio::buffer(scratch.data(), length))) co_return ec;
  co_return UDPDatagram{
      .Header = std::move(*header),
      .Data = std::vector<unsigned char>(scratch.data(), scratch.data() + length)};
}

result<std::vector<std::uint8_t>> ReadMethods(MemoryInput& in) {
  return readFromMemory<std::vector<std::uint8_t>>(in, parseMethods);
}

result<UserPassRequest> ReadUserPassRequest(MemoryInput& in) {
  return readFromMemory<UserPassRequest>(in, parseUserPassRequest);
}

result<UserPassResponse> ReadUserPassResponse(MemoryInput& in) {
  return readFromMemory<UserPassResponse>(in, parseUserPassResponse);
}

result<Request> ReadRequest(MemoryInput& in) {
  return readFromMemory<Request>(in, parseRequest);
}

result<Reply> ReadReply(MemoryInput& in) {
  return readFromMemory<Reply>(in, parseReply);
}

result<UDPDatagram> ReadUDPDatagram(MemoryInput& packet) {
  std::size_t start = packet.offset;
  auto header = readFromMemory<UDPHeader>(packet, parseUDPHeader);
  if (!header) return header.error();
  // At most 262, so the subtraction from DatagramBufferSize below cannot wrap.
  std::size_t headerSize = packet.offset - start;
  Bytes rest = packet.rest();
  Bytes payload;
  if (header->Rsv > 0) {
    // A packet with too little payload is consumed whole: with Rsv 10 and 4 bytes left the result
    // is ErrUnexpectedEOF, with none left it is ErrEOF.
    if (rest.size() < header->Rsv) {
      packet.offset += rest.size();
      return endOfDataAfter(rest.size());
    }
    payload = rest.first(header->Rsv);
  } else {
    // A received packet never holds more than a datagram buffer does.
    payload = rest.first(std::min(rest.size(), DatagramBufferSize - headerSize));
  }
  packet.offset += payload.size();
  return UDPDatagram{.Header = std::move(*header),
                     .Data = std::vector<unsigned char>(payload.begin(), payload.end())};
}

// ---------------------------------------------------------------------------------------------
// Writers.

namespace {

// VER, code, RSV 0, then the address part; a missing address is 0.0.0.0 port 0.
result<std::size_t> marshalRequestOrReply(std::uint8_t code, const std::optional<Addr>& addr,
                                          std::span<unsigned char> out) {
  // subspan(3) below needs at least these three bytes. If the address then fails to encode, they
  // have already been written, so the contents of out count only on success.
  if (out.size() < 3) return error_code(asio::error::no_buffer_space);
  out[0] = SocksVersion;
  out[1] = code;
  out[2] = 0;
  // A default Addr has type 0, which Encode writes as IPv4 zeros. A reply with code 0 and no
  // address is therefore 05 00 00 01 followed by six zero bytes, 10 in all.
  auto part = addr.value_or(Addr{}).Encode(out.subspan(3));
  if (!part) return part.error();
  return 3 + *part;
}

awaitable<error_code> writeOnce(Stream& out, asio::const_buffer message) {
  co_return co_await writeAll(out, message);
}

// Owns the built message until it has been written.
awaitable<error_code> writeScratch(Stream& out, BufferPool::Buffer scratch,
                                   result<std::size_t> size) {
  // A message that could not be built ends here, before any byte reaches the stream.
  if (!size) co_return size.error();
  co_return co_await writeOnce(out, asio::buffer(scratch.data(), *size));
}

// The message is built before this returns, so the record need not outlive the call.
template <typename Message>
awaitable<error_code> writeFromScratch(Stream& out, const Message& message) {
  // This is deliberately a plain function: a coroutine body would start only when awaited, by
  // which time the referenced record could be gone. The stream, in contrast, must live until the
  // write has finished.
  auto scratch = sPool().take();
  auto size = message.Marshal(std::span<unsigned char>(scratch.data(), scratch.size()));
  return writeScratch(out, std::move(scratch), size);
}

// The array is taken by value so that it sits in the coroutine frame during the write.
awaitable<error_code> writeSmall(Stream& out, std::array<unsigned char, 2> message) {
  co_return co_await writeOnce(out, asio::buffer(message));
}

std::string requestOrReplyText(std::uint8_t code, const std::optional<Addr>& addr) {
  Addr shown = addr.value_or(Addr{});
  // Shows the type as stored, not as sent: command 1 without an address reads "5 1 0 0 :0", while
  // the wire carries type 1.
  return "5 " + std::to_string(code) + " 0 " + std::to_string(shown.Type) + " " + shown.String();
}

}  // namespace

result<std::size_t> Request::Marshal(std::span<unsigned char> out) const {
  return marshalRequestOrReply(Cmd, Addr, out);
}

awaitable<error_code> Request::Write(Stream& out) const {
  return writeFromScratch(out, *this);
}

std::string Request::String() const {
  return requestOrReplyText(Cmd, Addr);
}

result<std::size_t> Reply::Marshal(std::span<unsigned char> out) const {
  return marshalRequestOrReply(Rep, Addr, out);
}

awaitable<error_code> Reply::Write(Stream& out) const {
  return writeFromScratch(out, *this);
}

std::string Reply::String() const {
  return requestOrReplyText(Rep, Addr);
}

result<std::size_t> UDPHeader::Marshal(std::span<unsigned char> out) const {
  if (out.size() < 3) return error_code(asio::error::no_buffer_space);
  // Rsv goes out as it stands and is not derived from any payload. For a datagram in a stream the
  // caller must have set it to the payload size, or the receiver loses its place.
  putBigEndian16(out.data(), Rsv);
  out[2] = Frag;
  // The qualified name is needed because the member Addr hides the type inside this struct.
  auto part = Addr.value_or(pellrow::Addr{}).Encode(out.subspan(3));
  if (!part) return part.error();
  return 3 + *part;
}

awaitable<error_code> UDPHeader::Write(Stream& out) const {
  return writeFromScratch(out, *this);
}

result<std::size_t> UDPDatagram::Marshal(std::span<unsigned char> out) const {
  auto headerSize = Header.value_or(UDPHeader{}).Marshal(out);
  if (!headerSize) return headerSize.error();
  // The header has already fitted, so the subtraction cannot wrap; adding the sizes is not needed.
  if (out.size() - *headerSize < Data.size()) return error_code(asio::error::no_buffer_space);
  std::copy(Data.begin(), Data.end(), out.begin() + *headerSize);
  return *headerSize + Data.size();
}

awaitable<error_code> UDPDatagram::Write(Stream& out) const {
  // Marshal copies the payload into this buffer before the call returns. A datagram too large for
  // it yields no_buffer_space and nothing is sent.
  auto scratch = lPool().take();
  auto size = Marshal(std::span<unsigned char>(scratch.data(), scratch.size()));
  return writeScratch(out, std::move(scratch), size);
}

result<std::size_t> UserPassRequest::Marshal(std::span<unsigned char> out) const {
  // Each length has one byte on the wire. With both at 255 the message is 3 + 255 + 255 = 513
  // bytes, which fits an sPool buffer.
  if (Username.size() > 255 || Password.size() > 255) return error_code(ErrFieldTooLong);
  std::size_t size = 3 + Username.size() + Password.size();
  if (out.size() < size) return error_code(asio::error::no_buffer_space);
  out[0] = Version;
  out[1] = static_cast<unsigned char>(Username.size());
  std::memcpy(&out[2], Username.data(), Username.size());
  // The password length sits directly behind the name, at the index where parseUserPassRequest
  // looks for it.
  out[2 + Username.size()] = static_cast<unsigned char>(Password.size());
  std::memcpy(&out[3 + Username.size()], Password.data(), Password.size());
  return size;
}

awaitable<error_code> UserPassRequest::Write(Stream& out) const {
  return writeFromScratch(out, *this);
}

std::string UserPassRequest::String() const {
  return std::to_string(Version) + " " + Username;
}

awaitable<error_code> UserPassResponse::Write(Stream& out) const {
  // Both bytes are copied at the call, so the response may be destroyed before the write
  // completes.
  return writeSmall(out, {Version, Status});
}

std::string UserPassResponse::String() const {
  return std::to_string(Version) + " " + std::to_string(Status);
}

}  // namespace skeinlet::pellrow
