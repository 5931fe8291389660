// The target-address header that opens the plain-text stream of a shadowsocks connection: the
// address part of a SOCKS5 request (type, address, port) and nothing else, the client's data
// right behind it.
//
//   type 0x01: 4 address bytes, 2 port bytes            (7 bytes)
//   type 0x03: length L, L name bytes, 2 port bytes     (L + 4)
//   type 0x04: 16 address bytes, 2 port bytes           (19)
#pragma once

#include "core/stream.hpp"
#include "wire/pellrow/socks5.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace skeinlet {

using boost::system::result;

// "addr type N not supported", N being the type byte in decimal.
error_code unsupportedAddrType(std::uint8_t type);

// One look at the bytes of the stream's start that have arrived: the header and its size, or
// the total number of bytes needed before it can go on, or the error. Never asks for a byte
// beyond the header.
struct ShadowHeaderStep {
  std::size_t need = 0;
  error_code error;
  std::optional<pellrow::Addr> addr;
  std::size_t size = 0;
};
ShadowHeaderStep parseShadowHeader(pellrow::Bytes have);

// The header from bytes in memory, consuming exactly its bytes. Bytes that end before the
// header is whole give "EOF" when there are none, else "unexpected EOF", as getShadowRequest.
result<pellrow::Addr> ReadShadowHeader(pellrow::MemoryInput& in);

// What a client asked for: the target, and the bytes that came behind the header in the first
// read (empty when there were none).
struct ShadowRequest {
  pellrow::Addr addr;
  std::string extra;
};

// The size of the first read of a connection's header.
inline constexpr std::size_t shadowFirstReadSize = 1024;

// Reads the header from a connection: one read of up to shadowFirstReadSize bytes until two
// have come, then exactly the bytes the header still lacks, if any (so nothing behind it is
// taken then). The end of the stream before the header is whole is "EOF" when nothing came,
// else "unexpected EOF".
awaitable<result<ShadowRequest>> getShadowRequest(Stream& conn);

// The longest header: a domain name of 255 bytes.
inline constexpr std::size_t maxShadowHeaderSize = 259;

// The header for host:port in the domain-name form, which a client always sends (an IP literal
// too, so that the server resolves it). Refuses a port that is not a decimal number up to 65535
// and a host over 255 bytes.
struct ShadowHeader {
  pellrow::Addr addr;
  std::array<unsigned char, maxShadowHeaderSize> bytes;
  std::size_t size = 0;
};
result<ShadowHeader> shadowHeaderFor(const std::string& addr);

}  // namespace skeinlet
