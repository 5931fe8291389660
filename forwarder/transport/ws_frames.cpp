#include "transport/ws_frames.hpp"

#include "wire/base64.hpp"

#include <openssl/sha.h>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <cstring>

namespace skeinlet {

namespace websocket = boost::beast::websocket;

namespace {

constexpr std::uint8_t opContinuation = 0x0;
constexpr std::uint8_t opText = 0x1;
constexpr std::uint8_t opBinary = 0x2;
constexpr std::uint8_t opClose = 0x8;
constexpr std::uint8_t opPing = 0x9;
constexpr std::uint8_t opPong = 0xA;

bool isControl(std::uint8_t opcode) {
  return opcode >= opClose;
}

// The header's length once its first two bytes are known.
std::size_t headerSize(const std::uint8_t* head) {
  std::size_t size = 2;
  std::uint8_t length = head[1] & 0x7F;
  if (length == 126) size += 2;
  if (length == 127) size += 8;
  if (head[1] & 0x80) size += 4;
  return size;
}

// Codes that an endpoint may put in a close message: the registered ones and those for
// libraries (3000-3999) and applications (4000-4999).
bool sendableCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// Codes that stand for a state rather than a reason and must never be sent; a peer that sends
// one anyway is taken to mean an ordinary end.
bool stateCloseCode(std::uint16_t code) {
  return code == 1005 || code == 1006 || code == 1015;
}

std::uint16_t closeCodeOf(const std::uint8_t* payload) {
  return static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
}

}  // namespace

std::string wsAcceptKey(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += guid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::uint16_t wsCloseAnswer(const std::uint8_t* payload, std::size_t size) {
  if (size < 2) return wsCloseNormal;
  const std::uint16_t code = closeCodeOf(payload);
  return sendableCloseCode(code) ? code : wsCloseNormal;
}

void wsMask(std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& key,
            std::uint64_t offset) {
  // The key turned to start at this offset, eight bytes at a time.
  std::uint8_t turned[8];
  for (std::size_t i = 0; i < 8; ++i) turned[i] = key[(offset + i) % 4];
  std::uint64_t wide;
  std::memcpy(&wide, turned, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i) data[i] ^= turned[i % 8];
}

std::size_t wsFrameHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                          const std::array<std::uint8_t, 4>* key) {
  std::size_t size = 0;
  out[size++] = static_cast<std::uint8_t>(0x80 | opcode);
  const std::uint8_t maskBit = key ? 0x80 : 0;
  if (length < 126) {
    out[size++] = static_cast<std::uint8_t>(maskBit | length);
  } else if (length <= 0xFFFF) {
    out[size++] = maskBit | 126;
    out[size++] = static_cast<std::uint8_t>(length >> 8);
    out[size++] = static_cast<std::uint8_t>(length);
  } else {
    out[size++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      out[size++] = static_cast<std::uint8_t>(length >> shift);
  }
  if (key) {
    std::memcpy(out + size, key->data(), 4);
    size += 4;
  }
  return size;
}

void WsFrameReader::skipPlainData(std::size_t n) {
  done_ += n;
  if (n > 0) messageHandedOut_ = true;
  if (done_ < length_) return;
  inPayload_ = false;
  if (final_) inMessage_ = false;
}

std::size_t WsFrameReader::headerNeeds() const {
  if (inPayload_) return 0;
  if (headSize_ < 2) return 2 - headSize_;
  return headerSize(head_.data()) - headSize_;
}

// What is wrong with the close message just read, if anything: a one-byte body, a code that no
// endpoint may use, a reason that is not UTF-8.
error_code WsFrameReader::closeFault() const {
  if (controlSize_ == 0) return {};
  if (controlSize_ == 1) return websocket::error::bad_close_size;
  const std::uint16_t code = closeCodeOf(control_.data());
  if (!sendableCloseCode(code) && !stateCloseCode(code)) return websocket::error::bad_close_code;
  if (!isUtf8({reinterpret_cast<const char*>(control_.data()) + 2, controlSize_ - 2}))
    return websocket::error::bad_close_payload;
  return {};
}

WsFrameReader::Fed WsFrameReader::fail(Fed fed, error_code why) {
  failure_ = why;
  fed.event = Event::failed;
  return fed;
}

// Gathers header bytes; true once the whole header is there.
bool WsFrameReader::takeHeader(const std::uint8_t* in, std::size_t size, std::size_t& used) {
  while (used < size) {
    std::size_t need = headSize_ < 2 ? 2 : headerSize(head_.data());
    if (headSize_ == need) return true;
    std::size_t n = std::min(need - headSize_, size - used);
    std::memcpy(head_.data() + headSize_, in + used, n);
    headSize_ += n;
    used += n;
  }
  return headSize_ >= 2 && headSize_ == headerSize(head_.data());
}

// Checks the complete header and makes its frame the current one; false, with failure_ set,
// when the peer broke the format.
bool WsFrameReader::startFrame() {
  const std::uint8_t* h = head_.data();
  headSize_ = 0;
  final_ = (h[0] & 0x80) != 0;
  opcode_ = h[0] & 0x0F;
  masked_ = (h[1] & 0x80) != 0;
  std::uint8_t shortLength = h[1] & 0x7F;
  std::size_t at = 2;
  // No extension is agreed, so none of the reserved bits may be set.
  if (h[0] & 0x70) return failure_ = websocket::error::bad_reserved_bits, false;
  if (opcode_ > opBinary && !isControl(opcode_))
    return failure_ = websocket::error::bad_opcode, false;
  if (opcode_ > opPong) return failure_ = websocket::error::bad_opcode, false;
  if (server_ && !masked_) return failure_ = websocket::error::bad_unmasked_frame, false;
  if (!server_ && masked_) return failure_ = websocket::error::bad_masked_frame, false;
  if (isControl(opcode_)) {
    if (!final_) return failure_ = websocket::error::bad_control_fragment, false;
    if (shortLength > wsMaxControlPayload)
      return failure_ = websocket::error::bad_control_size, false;
  } else if (opcode_ == opContinuation) {
    if (!inMessage_) return failure_ = websocket::error::bad_continuation, false;
  } else if (inMessage_) {
    return failure_ = websocket::error::bad_data_frame, false;
  }
  length_ = shortLength;
  if (shortLength == 126) {
    length_ = (std::uint64_t{h[2]} << 8) | h[3];
    at += 2;
    if (length_ < 126) return failure_ = websocket::error::bad_size, false;
  } else if (shortLength == 127) {
    length_ = 0;
    for (std::size_t i = 0; i < 8; ++i) length_ = (length_ << 8) | h[at + i];
    at += 8;
    // The top bit must be clear; and a length that fits in 16 bits has the shorter form.
    if (length_ >> 63 || length_ <= 0xFFFF) return failure_ = websocket::error::bad_size, false;
  }
  if (masked_) std::memcpy(key_.data(), h + at, 4);
  done_ = 0;
  inPayload_ = true;
  if (isControl(opcode_)) {
    controlSize_ = 0;
  } else if (opcode_ != opContinuation) {
    inMessage_ = true;
    text_ = opcode_ == opText;
    messageHandedOut_ = false;
    utf8_.reset();
  }
  return true;
}

WsFrameReader::Fed WsFrameReader::feed(const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                                       std::size_t room) {
  Fed fed;
  for (;;) {
    if (!inPayload_) {
      if (!takeHeader(in, size, fed.used)) return fed;
      if (!startFrame()) return fail(fed, failure_);
    }
    std::uint64_t left = length_ - done_;
    if (isControl(opcode_)) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, size - fed.used));
      std::memcpy(control_.data() + controlSize_, in + fed.used, n);
      if (masked_) wsMask(control_.data() + controlSize_, n, key_, done_);
      controlSize_ += n;
      fed.used += n;
      done_ += n;
      if (done_ < length_) return fed;
      inPayload_ = false;
      if (opcode_ == opPing) return fed.event = Event::ping, fed;
      if (opcode_ == opClose) {
        if (auto fault = closeFault()) return fail(fed, fault);
        return fed.event = Event::close, fed;
      }
      continue;  // a pong asks for nothing
    }
    auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(left, std::min(size - fed.used, room - fed.made)));
    std::uint8_t* to = out + fed.made;
    if (n > 0) {
      std::memmove(to, in + fed.used, n);
      if (masked_) wsMask(to, n, key_, done_);
      if (text_ && !utf8_.write(to, n)) return fail(fed, websocket::error::bad_frame_payload);
    }
    fed.used += n;
    fed.made += n;
    done_ += n;
    if (n > 0) messageHandedOut_ = true;
    if (done_ < length_) return fed;  // input used up, or the output full
    inPayload_ = false;
    if (!final_) continue;
    inMessage_ = false;
    if (text_ && !utf8_.finish()) return fail(fed, websocket::error::bad_frame_payload);
    // A message that ends in an empty frame after its bytes went out earlier has nothing left
    // to hand out; only a message empty as a whole reads as 0 bytes.
    if (fed.made > 0 || !messageHandedOut_) return fed.event = Event::messageEnd, fed;
  }
}

}  // namespace skeinlet
