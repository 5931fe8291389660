/*
 * Talks to a shadowsocks hop in two steps: the layer step wraps the connection in the hop's
 * cipher, and the connect step writes the target header through the stream that the first one
 * returned.
 */
#include "outbound/shadow_hop.hpp"

#include "transport/shadow_stream.hpp"
#include "wire/shadow_header.hpp"

#include <glog/logging.h>

namespace skeinlet {

awaitable<result<StreamPtr>> shadowClientLayer(StreamPtr conn, const Args& hop, bool) {
  if (!hop.User) co_return std::move(conn);
  co_return layShadow(std::move(conn), *hop.User);
}

awaitable<result<StreamPtr>> shadowClientConnect(StreamPtr conn, const std::string& addr,
                                                 const Args&) {
  auto header = shadowHeaderFor(addr);
  if (!header) co_return header.error();
  // No reply is read here, so success means only that the header was written.
  if (auto ec = co_await writeAll(*conn, asio::buffer(header->bytes.data(), header->size))) {
    co_return ec;
  }
  // Shown as the SOCKS5 CONNECT that carries the same address.
  pellrow::Request shown;
  shown.Cmd = pellrow::CommandConnect;
  shown.Addr = header->addr;
  VLOG(4) << shown.String();
  co_return std::move(conn);
}

}  // namespace skeinlet
