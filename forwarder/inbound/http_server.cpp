#include "inbound/http_server.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

#include <algorithm>

namespace skeinlet {

namespace beast = boost::beast;

// ---------------------------------------------------------------------------------------------
// Credentials.

std::string base64Encode(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (std::size_t left = bytes.size() - i) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += left == 2 ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Line breaks are skipped, as standard decoders do; everything else must be the alphabet,
  // in whole groups of four, padded with "=" at the very end only.
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        ++pads;
        v[k] = 0;
        continue;
      }
      if (pads) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(bits >> 16 & 0xff);
    if (pads < 2) out += static_cast<char>(bits >> 8 & 0xff);
    if (pads < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

BasicAuth basicAuth(std::string_view authInfo) {
  constexpr std::string_view prefix = "Basic ";
  if (!authInfo.starts_with(prefix)) return {};
  auto decoded = base64Decode(authInfo.substr(prefix.size()));
  if (!decoded) return {};
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  return {decoded->substr(0, colon), decoded->substr(colon + 1), true};
}

std::string basicProxyCredentials(const UserInfo& user) {
  // Proxies compare the name and the password as they are (RFC 7617), so neither is escaped;
  // the colon is there without a password too, as the receiving side splits at it.
  return "Basic " + base64Encode(user.username + ":" + user.password);
}

// ---------------------------------------------------------------------------------------------
// Request heads.

std::string canonicalHeaderName(std::string_view name) {
  auto isTokenByte = [](unsigned char c) {
    if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
           std::string_view::npos;
  };
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenByte)) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// Fills in where the request goes and how its target is written onward.
error_code resolveTarget(HttpRequest& req) {
  std::string_view target = req.message.target();
  if (req.message.method_string() == "CONNECT" && !target.starts_with('/')) {
    req.targetHost = std::string(target);
    req.requestUri = std::string(target);
    return {};
  }
  if (target.starts_with('/') || target == "*") {
    auto host = req.message.find(http::field::host);
    req.targetHost = host == req.message.end() ? std::string() : std::string(host->value());
    req.requestUri = std::string(target);
    return {};
  }
  auto url = parseUrl(target);
  if (!url.url || url.url->scheme.empty() || !std::string_view(target).substr(
                                                   url.url->scheme.size()).starts_with("://")) {
    return http::error::bad_target;
  }
  req.targetHost = url.url->host;
  req.requestUri = url.url->rawPath.empty() ? "/" : url.url->rawPath;
  if (url.url->hasQuery) req.requestUri += "?" + url.url->rawQuery;
  return {};
}

void configure(http::request_parser<http::empty_body>& parser) {
  parser.header_limit(static_cast<std::uint32_t>(maxRequestHead));
  parser.eager(false);
}

// A head ends at its first blank line: no request line or header line can hold one.
constexpr std::string_view blankLine = "\r\n\r\n";

// Whether the head at the start of `bytes` is longer than the limit. The parser's own limit is
// not enough: it bounds only what one call takes in, not the head as a whole.
bool headTooLong(std::string_view bytes) {
  auto end = bytes.find(blankLine);
  if (end == std::string_view::npos) return bytes.size() >= maxRequestHead;
  return end + blankLine.size() > maxRequestHead;
}

}  // namespace

result<HttpRequest> parseHttpRequest(std::string_view bytes) {
  if (headTooLong(bytes)) return http::error::header_limit;
  http::request_parser<http::empty_body> parser;
  configure(parser);
  error_code ec;
  std::size_t used = 0;
  while (!parser.is_header_done()) {
    std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more && used == bytes.size()) return http::error::partial_message;
    if (ec && ec != http::error::need_more) return ec;
    if (n == 0 && !parser.is_header_done()) return http::error::partial_message;
  }
  HttpRequest req;
  req.message = parser.release();
  req.pending = std::string(bytes.substr(used));
  if (auto tec = resolveTarget(req)) return tec;
  return req;
}

// The head is gathered whole before it is parsed, so an unfinished head costs no more than its
// bytes, never the parsed form of thousands of header lines.
awaitable<result<HttpRequest>> readHttpRequest(Stream& conn, std::string_view already) {
  std::string bytes(already);
  std::size_t searchFrom = 0;
  std::size_t checkedSize = 0;
  for (;;) {
    if (bytes.find(blankLine, searchFrom) != std::string::npos || bytes.size() >= maxRequestHead) {
      co_return parseHttpRequest(bytes);
    }
    searchFrom = bytes.size() < blankLine.size() ? 0 : bytes.size() - (blankLine.size() - 1);
    // A client that sends what cannot begin a request (another protocol, say) is refused at
    // once instead of when its head would have ended. The bytes are parsed again only each time
    // they have doubled, so a head that arrives byte by byte is not parsed over and over.
    if (!bytes.empty() && bytes.size() >= 2 * checkedSize) {
      auto soFar = parseHttpRequest(bytes);
      if (!soFar && soFar.error() != http::error::partial_message) co_return soFar.error();
      checkedSize = bytes.size();
    }
    const std::size_t had = bytes.size();
    bytes.resize(had + httpReaderSize);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(bytes.data() + had, httpReaderSize),
                                                 use_nothrow);
    bytes.resize(had + n);
    if (ec == asio::error::eof) {
      if (bytes.empty()) co_return http::error::end_of_stream;
      // Fails as the head's fault or as a partial message, unless the last bytes ended it.
      co_return parseHttpRequest(bytes);
    }
    if (ec) co_return ec;
  }
}

std::string renderRequestHead(const HttpRequest& req, RequestForm form) {
  std::string out;
  out += req.message.method_string();
  out += ' ';
  if (form == RequestForm::proxy && req.message.method_string() != "CONNECT" &&
      req.requestUri.starts_with('/')) {
    out += "http://" + req.targetHost;
  }
  out += req.requestUri;
  out += " HTTP/1.1\r\nHost: ";
  out += req.targetHost;
  out += "\r\n";
  std::vector<std::pair<std::string, std::string_view>> headers;
  for (const auto& field : req.message) {
    if (beast::iequals(field.name_string(), "Host")) continue;
    headers.emplace_back(canonicalHeaderName(field.name_string()), field.value());
  }
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// The handler.

namespace {

// The head as received, for the message dumps; credentials are never written.
std::string dumpHead(const HttpRequest& req) {
  const auto& m = req.message;
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", std::string_view(m.method_string()),
                                std::string_view(m.target()), m.version() / 10, m.version() % 10);
  for (const auto& field : m) {
    if (beast::iequals(field.name_string(), "Proxy-Authorization")) continue;
    out += fmt::format("{}: {}\r\n", std::string_view(field.name_string()),
                       std::string_view(field.value()));
  }
  return out + "\r\n";
}

bool credentialsPass(const Args& arg, const BasicAuth& given) {
  std::string u, p;
  if (arg.User) {
    u = arg.User->username;
    p = arg.User->password;
  }
  return (u.empty() || given.username == u) && (p.empty() || given.password == p);
}

awaitable<void> writeReply(Stream& conn, std::string_view reply) {
  co_await writeAll(conn, asio::buffer(reply));
}

// Hands on what the client sent behind its head, then relays on tasks of the relay's own.
awaitable<void> relay(StreamPtr& conn, StreamPtr outbound, const std::string& pending,
                      const std::string& client, const std::string& target,
                      std::optional<AnswerDeadline> deadline = std::nullopt) {
  if (!pending.empty()) {
    if (co_await writeAll(*outbound, asio::buffer(pending))) co_return;
  }
  VLOG(3) << fmt::format("[http] {} <-> {}", client, target);
  auto onEnd = [client, target, deadline](error_code ec) {
    if (deadline && ec == asio::error::timed_out) {
      VLOG(2) << fmt::format("[http] {} -> {} : {}", client, target, ec.message());
      VLOG(4) << fmt::format("[http] {} <- {}\n{}", client, target, deadline->fallback);
    }
    VLOG(3) << fmt::format("[http] {} >-< {}", client, target);
  };
  startRelay(std::move(conn), std::move(outbound), std::move(onEnd), deadline);
}

awaitable<void> parentRoute(HttpRequest req, StreamPtr& conn, const std::string& client) {
  const auto& chain = globals().forwardArgs;
  const Args& last = chain.back();
  auto hop = co_await forwardChain(chain);
  if (!hop) {
    VLOG(2) << fmt::format("[http] {} -> {} : {}", client, last.Addr, hop.error().message());
    VLOG(4) << fmt::format("[http] {} <- {}\n{}", client, last.Addr, targetUnreachableReply);
    co_await writeReply(*conn, targetUnreachableReply);
    co_return;
  }
  if (last.User) req.message.set(http::field::proxy_authorization, basicProxyCredentials(*last.User));
  // Reaching the hop ends with its taking the request and beginning its answer, each bounded
  // like the steps before: a hop that stops reading, or never answers, lets the client go.
  const auto limit = globals().chainStepLimit;
  std::string request = renderRequestHead(req, RequestForm::proxy) + req.pending;
  auto written =
      co_await timeLimitedByClosing(**hop, writeAll(**hop, asio::buffer(request)), limit);
  if (error_code ec = written ? *written : asio::error::timed_out) {
    VLOG(2) << fmt::format("[http] {} -> {} : {}", client, req.targetHost, ec.message());
    co_return;
  }
  co_await relay(conn, std::move(*hop), {}, client, req.targetHost,
                 AnswerDeadline{limit, targetUnreachableReply});
}

awaitable<void> targetRoute(HttpRequest req, StreamPtr& conn, const std::string& client) {
  auto outbound = co_await Connect(req.targetHost);
  if (!outbound) {
    VLOG(2) << fmt::format("[http] {} -> {} : {}", client, req.targetHost,
                           outbound.error().message());
    VLOG(4) << fmt::format("[http] {} <- {}\n{}", client, req.targetHost, targetUnreachableReply);
    co_await writeReply(*conn, targetUnreachableReply);
    co_return;
  }
  if (req.message.method_string() == "CONNECT") {
    VLOG(4) << fmt::format("[http] {} <- {}\n{}", client, req.targetHost, tunnelOpenReply);
    co_await writeReply(*conn, tunnelOpenReply);
  } else {
    req.message.erase("Proxy-Connection");
    req.message.set(http::field::connection, "Keep-Alive");
    std::string head = renderRequestHead(req);
    if (auto ec = co_await writeAll(**outbound, asio::buffer(head))) {
      VLOG(2) << fmt::format("[http] {} -> {} : {}", client, req.targetHost, ec.message());
      co_return;
    }
  }
  co_await relay(conn, std::move(*outbound), req.pending, client, req.targetHost);
}

}  // namespace

awaitable<void> handleHttpRequest(HttpRequest req, StreamPtr& conn, const Args& arg) {
  const std::string client = endpointText(conn->remoteEndpoint());
  if (VLOG_IS_ON(4)) LOG(INFO) << dumpHead(req);
  VLOG(3) << fmt::format("[http] {} - {}", client, req.targetHost);

  auto found = req.message.find(http::field::proxy_authorization);
  BasicAuth given = basicAuth(found == req.message.end() ? std::string_view()
                                                         : std::string_view(found->value()));
  req.message.erase(http::field::proxy_authorization);
  if (!credentialsPass(arg, given)) {
    if (auto ec = co_await writeAll(*conn, asio::buffer(credentialsRefusedReply))) {
      VLOG(2) << fmt::format("[http] {} <- {} : {}", client, req.targetHost, ec.message());
    }
    VLOG(4) << fmt::format("[http] {} <- {}\n{}", client, req.targetHost, credentialsRefusedReply);
    VLOG(2) << fmt::format("[http] {} <- {} : proxy authentication required", client,
                           req.targetHost);
    co_return;
  }

  const auto& chain = globals().forwardArgs;
  if (!chain.empty() && (chain.back().Protocol == "http" || chain.back().Protocol.empty())) {
    co_await parentRoute(std::move(req), conn, client);
  } else {
    co_await targetRoute(std::move(req), conn, client);
  }
}

}  // namespace skeinlet
