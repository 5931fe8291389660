// SOCKS5 messages on the wire (RFC 1928, RFC 1929) with the forwarder's extensions: methods
// that put TLS on the connection (0x80, 0x82), commands that carry UDP datagrams inside the TCP
// connection (0xF1, 0xF3), and datagrams framed in a byte stream, the header's reserved word
// holding the payload length.
//
// Every reader consumes exactly its own message and nothing after it, because its caller goes
// on reading the same input. Every writer builds the whole message first and hands it to the
// output in one write (a framed datagram in two: header, then payload), so a message is never
// interleaved with another task's bytes.
//
// End of data: a reader that needs k more bytes and gets none of them before the input ends
// returns ErrEOF ("EOF"); one that gets some but not all of them returns ErrUnexpectedEOF
// ("unexpected EOF"). Any other input error is returned unchanged.
#pragma once

#include "core/pool.hpp"
#include "core/stream.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace skeinlet::pellrow {

using boost::system::result;
using Bytes = std::span<const unsigned char>;

inline constexpr std::uint8_t SocksVersion = 0x05;
inline constexpr std::uint8_t PasswordAuthVersion = 0x01;

inline constexpr std::uint8_t MethodNone = 0x00;
inline constexpr std::uint8_t MethodPassword = 0x02;
inline constexpr std::uint8_t MethodOverTLS = 0x80;
inline constexpr std::uint8_t MethodPasswordOverTLS = 0x82;
inline constexpr std::uint8_t MethodRejected = 0xFF;

inline constexpr std::uint8_t CommandConnect = 0x01;
inline constexpr std::uint8_t CommandBind = 0x02;
inline constexpr std::uint8_t CommandUDPAssociate = 0x03;
inline constexpr std::uint8_t CommandUDPOverTCP = 0xF1;
inline constexpr std::uint8_t CommandUDPTunnel = 0xF3;

inline constexpr std::uint8_t AddrTypeIPv4 = 0x01;
inline constexpr std::uint8_t AddrTypeDomain = 0x03;
inline constexpr std::uint8_t AddrTypeIPv6 = 0x04;

inline constexpr std::uint8_t ReplySucceeded = 0x00;
inline constexpr std::uint8_t ReplyGeneralFailure = 0x01;
inline constexpr std::uint8_t ReplyHostUnreachable = 0x04;

inline constexpr std::uint8_t PasswordStatusOK = 0x00;
inline constexpr std::uint8_t PasswordStatusFailed = 0x01;

// The longest message built in an sPool buffer is a user/password request of 513 bytes.
inline constexpr std::size_t MessageBufferSize = 576;
// 65536 payload bytes plus the longest UDP header: 4 fixed bytes, a length byte, 255 name
// bytes and 2 port bytes.
inline constexpr std::size_t DatagramBufferSize = 65536 + 262;

// The package's errors, compared by value: `ec == ErrBadVersion`.
enum class Error {
  badVersion = 1,
  badMethod,
  badAddrType,
  authFailure,
  // The input ended before any of the bytes the reader waited for.
  eof,
  // The input ended within a message after some of the bytes the reader waited for.
  unexpectedEof,
  // A domain name, user name or password over 255 bytes, or more than 255 offered methods:
  // refused before anything is written.
  fieldTooLong,
};
inline constexpr Error ErrBadVersion = Error::badVersion;
inline constexpr Error ErrBadMethod = Error::badMethod;
inline constexpr Error ErrBadAddrType = Error::badAddrType;
inline constexpr Error ErrAuthFailure = Error::authFailure;
inline constexpr Error ErrEOF = Error::eof;
inline constexpr Error ErrUnexpectedEOF = Error::unexpectedEof;
inline constexpr Error ErrFieldTooLong = Error::fieldTooLong;

const boost::system::error_category& errorCategory();
error_code make_error_code(Error e);

// True for both end-of-data errors of the readers, and for the end of a stream itself.
bool isEndOfData(const error_code& ec);

// Scratch buffers of the readers and writers: sPool holds MessageBufferSize bytes, lPool
// DatagramBufferSize bytes. Nothing a reader returns points into them.
BufferPool& sPool();
BufferPool& lPool();

// ---------------------------------------------------------------------------------------------
// Records. Readers return new records that own all their bytes. A writer builds its message
// when it is called, so the record need not outlive the returned awaitable (except the payload
// of a datagram, which is written from `Data` itself).
//
// Inside a coroutine, name a record before writing it: GCC 12 destroys a braced temporary such
// as `Request{...}` twice when it appears within a co_await expression.

struct Addr {
  std::uint8_t Type = 0;
  std::string Host;
  std::uint16_t Port = 0;

  // Fills the address from its wire form, which starts at the address type byte.
  error_code Decode(Bytes part);
  // Writes the wire form at the start of `out` (ATYP through port); returns its size.
  // A host that does not fit the type is written as the zero address of the type.
  result<std::size_t> Encode(std::span<unsigned char> out) const;
  std::string String() const;
};

struct Request {
  std::uint8_t Cmd = 0;
  std::optional<pellrow::Addr> Addr;

  std::string String() const;
  result<std::size_t> Marshal(std::span<unsigned char> out) const;
  awaitable<error_code> Write(Stream& out) const;
};

struct Reply {
  std::uint8_t Rep = 0;
  std::optional<pellrow::Addr> Addr;

  std::string String() const;
  result<std::size_t> Marshal(std::span<unsigned char> out) const;
  awaitable<error_code> Write(Stream& out) const;
};

struct UDPHeader {
  // The payload length when the datagram travels in a stream, 0 in a UDP packet.
  std::uint16_t Rsv = 0;
  std::uint8_t Frag = 0;
  std::optional<pellrow::Addr> Addr;

  result<std::size_t> Marshal(std::span<unsigned char> out) const;
  awaitable<error_code> Write(Stream& out) const;
};

struct UDPDatagram {
  std::optional<UDPHeader> Header;
  std::vector<unsigned char> Data;

  // Header and payload into one buffer, for sending as one UDP packet.
  result<std::size_t> Marshal(std::span<unsigned char> out) const;
  // Header and payload in one write. Tasks that share the output hold their own lock around
  // the call, so that a message is never parted by another one.
  awaitable<error_code> Write(Stream& out) const;
};

struct UserPassRequest {
  std::uint8_t Version = PasswordAuthVersion;
  std::string Username;
  std::string Password;

  // Never shows the password.
  std::string String() const;
  result<std::size_t> Marshal(std::span<unsigned char> out) const;
  awaitable<error_code> Write(Stream& out) const;
};

struct UserPassResponse {
  std::uint8_t Version = PasswordAuthVersion;
  std::uint8_t Status = PasswordStatusOK;

  std::string String() const;
  awaitable<error_code> Write(Stream& out) const;
};

// ---------------------------------------------------------------------------------------------
// Readers over a stream.

awaitable<result<std::vector<std::uint8_t>>> ReadMethods(Stream& in);
awaitable<result<UserPassRequest>> ReadUserPassRequest(Stream& in);
awaitable<result<UserPassResponse>> ReadUserPassResponse(Stream& in);
awaitable<result<Request>> ReadRequest(Stream& in);
awaitable<result<Reply>> ReadReply(Stream& in);
// A datagram framed in a stream: exactly Rsv payload bytes follow the header.
awaitable<result<UDPDatagram>> ReadUDPDatagram(Stream& in);

// Greedy readers for a server that hands on what follows the message itself: each receive
// takes whatever has arrived, so a message that came in one segment costs one receive. `ahead`
// holds the bytes already received from `in` before the call; after a message has been read, the
// bytes that arrived behind it. The outcome, end-of-data errors included, is that of the exact
// reader over the same input.
awaitable<result<std::vector<std::uint8_t>>> ReadMethods(Stream& in, std::string& ahead);
awaitable<result<Request>> ReadRequest(Stream& in, std::string& ahead);

// Reads exactly buffer.size() bytes, with the end-of-data errors described above.
awaitable<error_code> readExactly(Stream& in, asio::mutable_buffer buffer);

// ---------------------------------------------------------------------------------------------
// Readers over bytes held in memory. Each advances `offset` by what it consumed, on failure
// too; the end of `bytes` is the end of the input.

struct MemoryInput {
  Bytes bytes;
  std::size_t offset = 0;

  Bytes rest() const { return bytes.subspan(offset); }
};

result<std::vector<std::uint8_t>> ReadMethods(MemoryInput& in);
result<UserPassRequest> ReadUserPassRequest(MemoryInput& in);
result<UserPassResponse> ReadUserPassResponse(MemoryInput& in);
result<Request> ReadRequest(MemoryInput& in);
result<Reply> ReadReply(MemoryInput& in);
// The input is one received UDP packet: Rsv 0 takes every byte left in it as the payload;
// Rsv above 0 takes that many and ignores the rest of the packet.
result<UDPDatagram> ReadUDPDatagram(MemoryInput& packet);

}  // namespace skeinlet::pellrow

template <>
struct boost::system::is_error_code_enum<skeinlet::pellrow::Error> : std::true_type {};
