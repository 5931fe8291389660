// HTTP request heads as a proxy reads and writes them, the proxy's fixed replies, and an upstream
// proxy's refusal as an error value.
#pragma once

#include "core/stream.hpp"

#include <boost/beast/http.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace skeinlet {

namespace http = boost::beast::http;
using boost::system::result;

// One request head as the client sent it.
struct HttpRequest {
  http::request<http::empty_body> message;
  std::string targetHost;  // authority of CONNECT, host of an absolute URL, else the Host header
  std::string requestUri;  // the target as it goes out: origin form, or host:port for CONNECT
  std::string pending;     // bytes that arrived behind the head (body, pipelined data)
};

// The longest request head accepted, blank line included: the size common proxies use. It also
// keeps every header name and value shorter than the 65,534 bytes the parser can store.
inline constexpr std::size_t maxRequestHead = 64 * 1024;
static_assert(maxRequestHead <= 65536);

// Reads one request head; the bytes in `already` come before those of the connection. A head
// longer than maxRequestHead fails with http::error::header_limit. The head is held in one
// buffer of at most that bound while it comes.
awaitable<result<HttpRequest>> readHttpRequest(Stream& conn, std::string already);

// Parses a request head held in memory (all of it, and what follows it); used by the reader
// and by tests.
result<HttpRequest> parseHttpRequest(std::string_view bytes);

// The request head written onward: request line with HTTP/1.1, Host, then the other headers
// sorted by their canonical names. Towards an upstream proxy a request other than CONNECT names
// its target in absolute form, as a proxy needs it.
enum class RequestForm { origin, proxy };
std::string renderRequestHead(const HttpRequest& req, RequestForm form = RequestForm::origin);

// "Content-Type" from "content-TYPE": the first letter and every letter after a hyphen
// upper case, the others lower case; a name holding other than token bytes stays as it is.
std::string canonicalHeaderName(std::string_view name);

inline constexpr std::string_view tunnelOpenReply =
    "HTTP/1.1 200 Connection established\r\nProxy-Agent: skeinlet/2.1\r\n\r\n";
inline constexpr std::string_view targetUnreachableReply =
    "HTTP/1.1 503 Service unavailable\r\nProxy-Agent: skeinlet/2.1\r\n\r\n";
inline constexpr std::string_view credentialsRefusedReply =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
    "realm=\"skeinlet\"\r\nProxy-Agent: skeinlet/2.1\r\n\r\n";

// The refusal of an upstream HTTP proxy: its text is the status code and the reason as the
// proxy sent it ("407 Go Away Now").
error_code httpStatusError(unsigned status, std::string_view reason);

}  // namespace skeinlet
