// The HTTP proxy server: CONNECT tunnels and plain requests, with Basic proxy credentials.
#pragma once

#include "outbound/chain.hpp"
#include "core/stream.hpp"
#include "config/node.hpp"

#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

namespace skeinlet {

namespace http = boost::beast::http;

// One request head as the client sent it.
struct HttpRequest {
  http::request<http::empty_body> message;
  std::string targetHost;   // authority of CONNECT, host of an absolute URL, else the Host header
  std::string requestUri;   // the target as it goes out: origin form, or host:port for CONNECT
  std::string pending;      // bytes that arrived behind the head (body, pipelined data)
};

// The longest request head accepted, blank line included: the size common proxies use. It also
// keeps every header name and value shorter than the 65,534 bytes the parser can store.
inline constexpr std::size_t maxRequestHead = 64 * 1024;
static_assert(maxRequestHead <= 65536);

// Reads one request head; the bytes in `already` come before those of the connection. A head
// longer than maxRequestHead fails with http::error::header_limit.
awaitable<result<HttpRequest>> readHttpRequest(Stream& conn, std::string_view already);

// Parses a request head held in memory (all of it, and what follows it); used by the reader
// and by tests.
result<HttpRequest> parseHttpRequest(std::string_view bytes);

// Serves one request. It returns when the request was refused or failed, with `conn` still
// the caller's to close, or once its relay has started, which then owns `conn` (left empty).
awaitable<void> handleHttpRequest(HttpRequest req, StreamPtr& conn, const Args& arg);

struct BasicAuth {
  std::string username;
  std::string password;
  bool ok = false;
};
// Reads a Proxy-Authorization value of the form "Basic " base64(user:password).
BasicAuth basicAuth(std::string_view authInfo);

// "Basic " and the base64 of the user name, ":" and the password (empty when none was given).
std::string basicProxyCredentials(const UserInfo& user);

// The request head written onward: request line with HTTP/1.1, Host, then the other headers
// sorted by their canonical names. Towards an upstream proxy a request other than CONNECT names
// its target in absolute form, as a proxy needs it.
enum class RequestForm { origin, proxy };
std::string renderRequestHead(const HttpRequest& req, RequestForm form = RequestForm::origin);

// "Content-Type" from "content-TYPE": the first letter and every letter after a hyphen
// upper case, the others lower case; a name holding other than token bytes stays as it is.
std::string canonicalHeaderName(std::string_view name);

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

inline constexpr std::string_view tunnelOpenReply =
    "HTTP/1.1 200 Connection established\r\nProxy-Agent: skeinlet/2.1\r\n\r\n";
inline constexpr std::string_view targetUnreachableReply =
    "HTTP/1.1 503 Service unavailable\r\nProxy-Agent: skeinlet/2.1\r\n\r\n";
inline constexpr std::string_view credentialsRefusedReply =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
    "realm=\"skeinlet\"\r\nProxy-Agent: skeinlet/2.1\r\n\r\n";

}  // namespace skeinlet
