#include "wire/http_head.hpp"

#include "config/url.hpp"
#include "core/constants.hpp"
#include "core/socket.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace skeinlet {

namespace beast = boost::beast;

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
  if (!url.url || url.url->scheme.empty() ||
      !std::string_view(target).substr(url.url->scheme.size()).starts_with("://")) {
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

namespace {

// The bytes of a head as they come, in one buffer that grows by doubling, never past the
// head's bound, and whose room is not cleared before a read: an unfinished head costs about
// its own size.
class HeadBuffer {
 public:
  explicit HeadBuffer(std::string_view already) {
    if (already.empty()) return;
    reserve(std::max(already.size(), httpReaderSize));
    std::memcpy(data_.get(), already.data(), already.size());
    size_ = already.size();
  }
  std::string_view bytes() const { return {data_.get(), size_}; }
  // Room for the next read: what is left, grown first when little is.
  asio::mutable_buffer room() {
    if (capacity_ - size_ < httpReaderSize && capacity_ < maxRequestHead) {
      reserve(std::min(maxRequestHead, std::max(2 * capacity_, size_ + httpReaderSize)));
    }
    return {data_.get() + size_, capacity_ - size_};
  }
  void took(std::size_t n) { size_ += n; }
  // Gives the room back while nothing has come, for a wait that is to hold no buffer.
  void releaseEmpty() {
    if (size_ > 0) return;
    data_.reset();
    capacity_ = 0;
  }

 private:
  void reserve(std::size_t capacity) {
    auto larger = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(larger.get(), data_.get(), size_);
    data_ = std::move(larger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads the first bytes of a head. A client sends its head as soon as it has connected, so it is
// usually there and taken without a wait; when it is not, the wait holds no buffer, so that a
// client that sends nothing costs little. A layer over the socket waits inside its read instead.
awaitable<std::tuple<error_code, std::size_t>> readFirstBytes(Stream& conn, HeadBuffer& head) {
  tcp::socket* socket = conn.tcpSocket();
  if (!socket) co_return co_await conn.async_read_some(head.room(), use_nothrow);
  auto got = receiveNow(*socket, head.room());
  if (std::get<0>(got) != asio::error::would_block) co_return got;
  head.releaseEmpty();
  auto [ec] = co_await socket->async_wait(tcp::socket::wait_read, use_nothrow);
  if (ec) co_return std::tuple(ec, std::size_t{0});
  co_return co_await readArrived(conn, head.room());
}

}  // namespace

// The head is gathered whole before it is parsed, so an unfinished head costs no more than its
// bytes, never the parsed form of thousands of header lines.
awaitable<result<HttpRequest>> readHttpRequest(Stream& conn, std::string already) {
  HeadBuffer head(already);
  std::string().swap(already);
  std::size_t searchFrom = 0;
  std::size_t checkedSize = 0;
  for (;;) {
    const std::string_view bytes = head.bytes();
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
    auto [ec, n] = bytes.empty() ? co_await readFirstBytes(conn, head)
                                 : co_await conn.async_read_some(head.room(), use_nothrow);
    head.took(n);
    if (ec == asio::error::eof) {
      if (head.bytes().empty()) co_return http::error::end_of_stream;
      // Fails as the head's fault or as a partial message, unless the last bytes ended it.
      co_return parseHttpRequest(head.bytes());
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

namespace {
// An error value names a status line kept in a table, so that its text outlives the reply it
// came from. The table keeps each distinct line once and is bounded, since every hop can send
// lines of its own: past the bound, and for a reason too long to keep, the error carries the
// code alone and its text has the standard reason.
class HttpStatusCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http-status"; }

  std::string message(int ev) const override {
    if (ev >= firstKept) {
      std::lock_guard lock(mutex_);
      auto index = static_cast<std::size_t>(ev - firstKept);
      if (index < lines_.size()) return lines_[index];
    }
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(ev));
    return fmt::format("{} {}", ev, std::string_view(reason.data(), reason.size()));
  }

  int value(unsigned status, std::string_view reason) {
    if (reason.size() > maxReason) return static_cast<int>(status);
    std::string line = fmt::format("{} {}", status, reason);
    std::lock_guard lock(mutex_);
    auto found = std::find(lines_.begin(), lines_.end(), line);
    if (found == lines_.end()) {
      if (lines_.size() == maxLines) return static_cast<int>(status);
      found = lines_.insert(lines_.end(), std::move(line));
    }
    return firstKept + static_cast<int>(found - lines_.begin());
  }

 private:
  // Above every status code (three digits).
  static constexpr int firstKept = 1000;
  static constexpr std::size_t maxLines = 256;
  static constexpr std::size_t maxReason = 256;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

HttpStatusCategory& httpStatusCategory() {
  static HttpStatusCategory category;
  return category;
}
}  // namespace

error_code httpStatusError(unsigned status, std::string_view reason) {
  auto& category = httpStatusCategory();
  return {category.value(status, reason), category};
}

}  // namespace skeinlet
