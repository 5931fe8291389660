#include "local/ports.hpp"

#include "local/errors.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ambrell {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Listens on 127.0.0.1:port for a moment. No address reuse: a port that something else
// listens on (or that lingers in TIME_WAIT) must count as in use.
error_code probeLoopbackPort(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  return ec;
}

boost::system::result<std::string> init_api_port() {
  return find_free_port(39999);
}
boost::system::result<std::string> init_link_port() {
  return find_free_port(49999);
}

boost::system::result<std::string> init_api_proxy_url() {
  const auto& port = API_PORT();
  if (!port) return port.error();
  return "http://127.0.0.1:" + *port;
}

}  // namespace

boost::system::result<std::string> find_free_port(std::uint16_t start) {
  return find_free_port(start, probeLoopbackPort);
}

boost::system::result<std::string> find_free_port(std::uint16_t start, const PortProbe& probe) {
  for (std::uint32_t port = start; port <= 65535; ++port) {
    const error_code ec = probe(static_cast<std::uint16_t>(port));
    if (!ec) return std::to_string(port);
    if (ec != boost::system::errc::address_in_use) return ec;
  }
  return make_error_code(client_errc::no_free_port);
}

// Function-local statics: the first caller computes, a concurrent one waits for it.
const boost::system::result<std::string>& API_PORT() {
  static const auto port = init_api_port();
  return port;
}

const boost::system::result<std::string>& LINK_PORT() {
  static const auto port = init_link_port();
  return port;
}

const boost::system::result<std::string>& API_PROXY_URL() {
  static const auto url = init_api_proxy_url();
  return url;
}

}  // namespace ambrell
