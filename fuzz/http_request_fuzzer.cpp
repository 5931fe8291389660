// The request head is the first thing an unauthenticated client sends to an HTTP node.
#include "http.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto req = parseHttpRequest(bytes);
  if (!req) return 0;
  // What follows the head is handed on untouched.
  if (!bytes.ends_with(req->pending)) std::abort();
  std::string head = renderRequestHead(*req);
  checkHeadShape(head, *req);
  for (const auto& field : req->message) (void)canonicalHeaderName(field.name_string());
  (void)basicAuth(req->message[http::field::proxy_authorization]);
  return 0;
}
