#include "wire/shadow_header.hpp"

#include "wire/socks_addr.hpp"

#include <algorithm>

namespace skeinlet {

namespace {

// One value per type byte: the refused type is part of the text.
class HeaderCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "shadowsocks-header"; }
  std::string message(int value) const override {
    return "addr type " + std::to_string(value - typeOffset) + " not supported";
  }
  // error_code 0 means success, and type 0 is one of the refused types.
  static constexpr int typeOffset = 1;
};

const HeaderCategory& headerCategory() {
  static const HeaderCategory category;
  return category;
}

// The whole header's size from its first two bytes; 0 for a type without a layout.
std::size_t headerSize(std::uint8_t type, std::uint8_t second) {
  switch (type) {
    case pellrow::AddrTypeIPv4:
      return 7;
    case pellrow::AddrTypeDomain:
      return std::size_t{second} + 4;
    case pellrow::AddrTypeIPv6:
      return 19;
    default:
      return 0;
  }
}

error_code endOfData(bool nothingArrived) {
  return nothingArrived ? error_code(pellrow::ErrEOF) : error_code(pellrow::ErrUnexpectedEOF);
}

}  // namespace

error_code unsupportedAddrType(std::uint8_t type) {
  return error_code(type + HeaderCategory::typeOffset, headerCategory());
}

ShadowHeaderStep parseShadowHeader(pellrow::Bytes have) {
  // The type and the byte after it tell the size of every kind of header.
  if (have.size() < 2) return {.need = 2};
  const std::size_t size = headerSize(have[0], have[1]);
  if (size == 0) return {.error = unsupportedAddrType(have[0])};
  if (have.size() < size) return {.need = size};
  pellrow::Addr addr;
  if (auto ec = addr.Decode(have.first(size))) return {.error = ec};
  return {.addr = std::move(addr), .size = size};
}

result<pellrow::Addr> ReadShadowHeader(pellrow::MemoryInput& in) {
  const pellrow::Bytes rest = in.rest();
  std::size_t have = 0;
  for (;;) {
    ShadowHeaderStep step = parseShadowHeader(rest.first(have));
    if (step.error) return step.error;
    if (step.addr) {
      in.offset += step.size;
      return std::move(*step.addr);
    }
    if (rest.size() < step.need) {
      in.offset += rest.size();
      return endOfData(rest.empty());
    }
    have = step.need;
  }
}

awaitable<result<ShadowRequest>> getShadowRequest(Stream& conn) {
  std::array<unsigned char, shadowFirstReadSize> buffer;
  std::size_t have = 0;
  while (have < 2) {
    auto [ec, n] = co_await conn.async_read_some(
        asio::buffer(buffer.data() + have, buffer.size() - have), use_nothrow);
    have += n;
    // A stream that gives neither bytes nor an error has nothing more to give.
    if (!ec && n == 0) ec = asio::error::eof;
    if (have >= 2) break;
    if (ec == asio::error::eof) co_return endOfData(have == 0);
    if (ec) co_return ec;
  }
  ShadowHeaderStep step = parseShadowHeader(pellrow::Bytes(buffer.data(), have));
  if (step.need > 0) {
    // Only the header's own bytes: whatever the client sent behind it stays in the stream.
    auto missing = asio::buffer(buffer.data() + have, step.need - have);
    if (auto ec = co_await pellrow::readExactly(conn, missing)) {
      co_return pellrow::isEndOfData(ec) ? endOfData(false) : ec;
    }
    have = step.need;
    step = parseShadowHeader(pellrow::Bytes(buffer.data(), have));
  }
  if (step.error) co_return step.error;
  ShadowRequest request{.addr = std::move(*step.addr), .extra = {}};
  request.extra.assign(reinterpret_cast<const char*>(buffer.data()) + step.size, have - step.size);
  co_return request;
}

result<ShadowHeader> shadowHeaderFor(const std::string& addr) {
  auto target = domainAddr(addr);
  if (!target) return target.error();
  ShadowHeader header{.addr = std::move(*target), .bytes = {}};
  auto size = header.addr.Encode(header.bytes);
  if (!size) return size.error();
  header.size = *size;
  return header;
}

}  // namespace skeinlet
