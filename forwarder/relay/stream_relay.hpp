// The two-way relay between two streams.
#pragma once

#include "core/stream.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace skeinlet {

// Relays both ways until one direction fails, or both have ended. A clean end of one direction
// is passed on as a half-close where the other stream can take it; where it cannot, the relay
// ends. An end that cuts the bytes short (no close_notify, a websocket cut inside a frame) is
// passed on as an abortive close of the other stream. Closes neither stream
// otherwise.
awaitable<error_code> Transport(Stream& a, Stream& b);

// For a relay that carries a request `b` has to answer with an HTTP head: when the head has not
// come whole from `b` within `limit`, the relay ends with timed_out and `a` receives `fallback`
// before it closes. What comes of the head meanwhile is held back, not passed on.
struct AnswerDeadline {
  std::chrono::steady_clock::duration limit;
  std::string_view fallback;
};

// The same relay on tasks of its own that take both streams: it returns at once, and the
// streams close when the relay has ended, after `onEnd` has run with the relay's result.
void startRelay(StreamPtr a, StreamPtr b, std::function<void(error_code)> onEnd,
                std::optional<AnswerDeadline> deadline = std::nullopt);

}  // namespace skeinlet
