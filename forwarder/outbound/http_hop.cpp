#include "outbound/http_hop.hpp"

#include "core/constants.hpp"
#include "wire/basic_auth.hpp"
#include "wire/http_head.hpp"

#include <glog/logging.h>
#include <boost/beast/core/flat_buffer.hpp>

#include <sstream>

namespace skeinlet {

namespace {

// The longest reply head taken from a hop. Beast stores a header field of at most 64 KiB and
// throws for a longer one, past any error handling of the read; within this limit no field can
// come near that, and a longer head is the parser's own error of this connection.
constexpr std::size_t maxReplyHead = 64 * 1024;

std::string headWithoutCredentials(std::string_view head) {
  std::string out;
  std::size_t start = 0;
  while (start < head.size()) {
    auto end = head.find("\r\n", start);
    end = end == std::string_view::npos ? head.size() : end + 2;
    auto line = head.substr(start, end - start);
    if (!line.starts_with("Proxy-Authorization:")) out += line;
    start = end;
  }
  return out;
}

}  // namespace

awaitable<result<StreamPtr>> establishHttp(StreamPtr conn, const std::string& addr,
                                           const Args& hop) {
  std::string head = "CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr +
                     "\r\nUser-Agent: skeinlet/" + programVersion + "\r\n";
  if (hop.User) head += "Proxy-Authorization: " + basicProxyCredentials(*hop.User) + "\r\n";
  head += "Proxy-Connection: keep-alive\r\n\r\n";
  if (auto ec = co_await writeAll(*conn, asio::buffer(head))) co_return ec;
  VLOG(4) << headWithoutCredentials(head);

  boost::beast::flat_buffer buffer(maxReplyHead + httpReaderSize);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a reply to CONNECT has no body
  parser.header_limit(static_cast<std::uint32_t>(maxReplyHead));
  auto [ec, n] = co_await http::async_read_header(*conn, buffer, parser, use_nothrow);
  if (ec) co_return ec;
  const auto& reply = parser.get();
  if (VLOG_IS_ON(4)) {
    std::ostringstream dump;
    dump << reply.base();
    LOG(INFO) << dump.str();
  }
  if (reply.result_int() != 200) co_return httpStatusError(reply.result_int(), reply.reason());
  // A target that speaks first may already have bytes in the reader: hand them on.
  auto rest = buffer.cdata();
  if (rest.size() == 0) co_return std::move(conn);
  std::string pending(static_cast<const char*>(rest.data()), rest.size());
  co_return StreamPtr(std::make_unique<ReplayStream>(std::move(conn), std::move(pending)));
}

}  // namespace skeinlet
