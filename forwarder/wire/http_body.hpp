// Where the body of a request ends, followed as its bytes go by, so that a proxy hands a target
// the one request it was asked for and nothing that the client sent behind it.
#pragma once

#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace skeinlet {

class RequestBodyEnd {
 public:
  // The body that the head announces: chunked, of a Content-Length, or none. A head whose
  // framing cannot be followed (a transfer coding other than chunked last) has none: nothing
  // behind such a head may reach the target.
  static RequestBodyEnd of(const boost::beast::http::fields& head);
  static RequestBodyEnd none() { return RequestBodyEnd(State::ended, 0); }
  static RequestBodyEnd ofLength(std::uint64_t length) {
    return length == 0 ? none() : RequestBodyEnd(State::data, length);
  }
  static RequestBodyEnd chunked() { return RequestBodyEnd(State::size, 0); }

  // How many of `bytes`, the next ones of the connection, still belong to the body. Chunked
  // framing that breaks the rules ends the body where it breaks them.
  std::size_t take(std::string_view bytes);
  bool ended() const { return state_ == State::ended; }

 private:
  //   chunk   = size [; extensions] CRLF data CRLF
  //   last    = 0 [; extensions] CRLF
  //   trailer = *(field CRLF) CRLF
  // A bare LF is taken for CRLF, as common servers take it.
  enum class State {
    size,         // hex digits of a chunk's size
    extension,    // after the size, up to the line end
    data,         // the chunk's (or the whole body's) bytes
    dataEnd,      // the CRLF behind a chunk's data
    trailerLine,  // at the start of a trailer line, or of the final blank line
    trailerText,  // inside a trailer line
    ended,
  };
  RequestBodyEnd(State state, std::uint64_t remaining)
      : state_(state), remaining_(remaining), chunkedBody_(state != State::data) {}
  // One byte of chunked framing; false when it breaks the framing.
  bool framingByte(char c);

  State state_;
  std::uint64_t remaining_;
  bool chunkedBody_;
  int sizeDigits_ = 0;
  bool sawCr_ = false;
};

}  // namespace skeinlet
