// The websocket frame format (RFC 6455 section 5): a reader that turns the bytes of a connection
// into the payload of its data messages, and the pieces a writer puts a frame together from.
#pragma once

#include "wire/utf8.hpp"

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skeinlet {

using boost::system::error_code;

// The longest frame header: two bytes, a 64-bit length and a masking key.
inline constexpr std::size_t wsMaxFrameHeader = 14;
// The most a control frame (close, ping, pong) may carry.
inline constexpr std::size_t wsMaxControlPayload = 125;

// XORs `size` bytes with the masking key, starting `offset` bytes into the frame's payload.
void wsMask(std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& key,
            std::uint64_t offset);

// Writes the header of a final frame of `opcode` with `length` bytes of payload, masked with
// `key` when one is given; returns the header's length.
std::size_t wsFrameHeader(std::uint8_t* out, std::uint8_t opcode, std::uint64_t length,
                          const std::array<std::uint8_t, 4>* key);

// The Sec-WebSocket-Accept value of an upgrade answer to a request with the key `key`.
std::string wsAcceptKey(std::string_view key);

// Close codes (RFC 6455 section 7.4).
inline constexpr std::uint16_t wsCloseNormal = 1000;
inline constexpr std::uint16_t wsCloseProtocolError = 1002;
inline constexpr std::uint16_t wsCloseBadPayload = 1007;

// The code that answers a close message whose body is `payload`: its own code, as RFC 6455
// suggests, where that code may be sent; the normal one for a close without a code and for the
// codes that stand for "none" or "broken" and never travel (1005, 1006, 1015).
std::uint16_t wsCloseAnswer(const std::uint8_t* payload, std::size_t size);

// Reads frames from the bytes it is fed, keeping no more of them than a frame header and a
// control frame's payload. The payload of data frames goes to the caller's buffer as it comes,
// unmasked; a message may be longer than any buffer. Control frames are taken whole and
// reported, the peer's violations of the format as a failure.
class WsFrameReader {
 public:
  enum class Event {
    none,        // all input used, or the output is full
    messageEnd,  // the last byte of a message has been handed out
    ping,        // a ping came: controlPayload() is what the pong carries
    close,       // a close message came: controlPayload() is its body
    failed,      // the peer broke the format: failure() says how
  };
  struct Fed {
    std::size_t used = 0;  // input bytes taken
    std::size_t made = 0;  // payload bytes written to the output
    Event event = Event::none;
  };

  // A server reads masked frames, a client unmasked ones.
  explicit WsFrameReader(bool server) : server_(server) {}

  // Takes bytes from `in` until it is used up, `out` is full, a message ends or a control
  // frame or failure is to be reported. `out` may be `in` itself, or before it in the same
  // buffer: payload never moves forward.
  Fed feed(const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t room);

  // Whether the input so far ends where a message could end: no frame or message is cut off.
  bool betweenMessages() const { return !inPayload_ && headSize_ == 0 && !inMessage_; }
  // How much of the current data frame's payload is still to come: 0 between frames and in a
  // control frame.
  std::uint64_t dataLeft() const { return inPayload_ && opcode_ < 0x8 ? length_ - done_ : 0; }
  // How much of the current frame's payload is still to come and reaches the reader as it
  // lies on the wire: unmasked bytes of a binary message, which need no look. 0 otherwise.
  std::uint64_t plainDataLeft() const { return masked_ || text_ ? 0 : dataLeft(); }
  // Counts `n` bytes of plainDataLeft() as read by the caller itself, past this reader.
  void skipPlainData(std::size_t n);
  // Between frames: how many bytes the header being read needs at least to go on (exactly what
  // it lacks once its length is known). 0 inside a frame's payload.
  std::size_t headerNeeds() const;
  const std::uint8_t* controlPayload() const { return control_.data(); }
  std::size_t controlSize() const { return controlSize_; }
  error_code failure() const { return failure_; }

 private:
  bool takeHeader(const std::uint8_t* in, std::size_t size, std::size_t& used);
  bool startFrame();
  error_code closeFault() const;
  Fed fail(Fed fed, error_code why);

  bool server_;
  // The header being read.
  std::array<std::uint8_t, wsMaxFrameHeader> head_{};
  std::size_t headSize_ = 0;
  // The frame whose payload is being read.
  bool inPayload_ = false;
  std::uint8_t opcode_ = 0;
  bool final_ = false;
  bool masked_ = false;
  std::array<std::uint8_t, 4> key_{};
  std::uint64_t length_ = 0;
  std::uint64_t done_ = 0;
  // The data message in progress, across its frames.
  bool inMessage_ = false;
  bool text_ = false;
  bool messageHandedOut_ = false;
  Utf8Check utf8_;
  std::array<std::uint8_t, wsMaxControlPayload> control_{};
  std::size_t controlSize_ = 0;
  error_code failure_;
};

}  // namespace skeinlet
