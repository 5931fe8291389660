// The request head is the first thing an unauthenticated client sends to an HTTP node. It is
// parsed from memory and read from a stream that hands it out in pieces; both must agree.
#include "scripted_stream.hpp"
#include "wire/basic_auth.hpp"
#include "wire/http_body.hpp"
#include "wire/http_head.hpp"

#include <boost/beast/core/string.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace skeinlet;

namespace {

// The head written onward holds the request line, Host, one line per other header and the
// blank line, nothing else: no value the client chose may start a line of its own.
void checkHeadShape(std::string_view head, const HttpRequest& req) {
  std::size_t expected = 3;
  for (const auto& field : req.message) {
    if (!boost::beast::iequals(field.name_string(), "Host")) ++expected;
  }
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < head.size()) {
    auto end = head.find("\r\n", start);
    if (end == std::string_view::npos) std::abort();  // the head ends with a line end
    auto line = head.substr(start, end - start);
    if (line.find_first_of("\r\n") != std::string_view::npos) std::abort();
    ++lines;
    start = end + 2;
    if (line.empty() && start != head.size()) std::abort();  // nothing behind the blank line
  }
  if (lines != expected) std::abort();
}

// The stream reader stops at the end of the head: what it has not read yet is still part of
// what the memory parser calls pending.
void checkStreamAgrees(std::string_view bytes, const result<HttpRequest>& fromMemory) {
  static asio::io_context ctx;
  // The piece size follows the input's length, so mutations try many of them.
  testing::ScriptedStream stream(ctx.get_executor(), std::string(bytes), 1 + bytes.size() % 61);
  auto fromStream = testing::runFor(ctx, readHttpRequest(stream, {}));
  if (!fromStream) std::abort();  // a stream that has ended must end the read
  if (fromStream->has_value() != fromMemory.has_value()) std::abort();
  if (!fromMemory) return;
  const HttpRequest& a = **fromStream;
  const HttpRequest& b = *fromMemory;
  if (a.targetHost != b.targetHost || a.requestUri != b.requestUri) std::abort();
  if (a.pending + stream.unread() != b.pending) std::abort();
  if (renderRequestHead(a) != renderRequestHead(b)) std::abort();
}

// The end of the body behind the head is found the same wherever the bytes are split, and
// never past them.
void checkBodyEnd(const HttpRequest& req) {
  const std::string_view behind = req.pending;
  auto whole = RequestBodyEnd::of(req.message);
  const std::size_t atOnce = whole.take(behind);
  if (atOnce > behind.size()) std::abort();
  const std::size_t split = behind.size() / 2;
  auto parts = RequestBodyEnd::of(req.message);
  std::size_t inParts = parts.take(behind.substr(0, split));
  if (inParts == split) inParts += parts.take(behind.substr(split));
  if (inParts != atOnce || parts.ended() != whole.ended()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto req = parseHttpRequest(bytes);
  checkStreamAgrees(bytes, req);
  if (!req) return 0;
  // What follows the head is handed on untouched, and the head is within the limit.
  if (!bytes.ends_with(req->pending)) std::abort();
  if (bytes.size() - req->pending.size() > maxRequestHead) std::abort();
  std::string head = renderRequestHead(*req);
  checkHeadShape(head, *req);
  checkBodyEnd(*req);
  for (const auto& field : req->message) (void)canonicalHeaderName(field.name_string());
  (void)basicAuth(req->message[http::field::proxy_authorization]);
  return 0;
}
