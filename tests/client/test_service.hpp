// A small HTTP and HTTPS server on 127.0.0.1 standing in for the service: it records every
// request as received and answers with what the test's handler says.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ambrell::testing {

struct RecordedRequest {
  std::string head;  // request line and headers, as received, up to the blank line
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The values of every header of that name (case-insensitive), in order.
  std::vector<std::string> values(std::string_view name) const;
};

struct TestReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  enum class Kind {
    complete,
    neverHead,
    stallAfterHead,
    // A body of `streamedLength` filler bytes written piece by piece, so that a large reply
    // costs the test no memory; announced by Content-Length, or else ended by the close.
    streamed,
  } kind = Kind::complete;
  std::size_t streamedLength = 0;
  bool announceLength = true;
};

// A test certificate authority and a server certificate for 127.0.0.1 that it signed, made
// with the openssl tool once per test process.
struct TestCertificates {
  std::filesystem::path caFile;
  std::filesystem::path certificateFile;
  std::filesystem::path keyFile;
};
const TestCertificates& testCertificates();

class TestService {
 public:
  using Handler = std::function<TestReply(const RecordedRequest&)>;

  // Listens on `port` of 127.0.0.1, or on a free one when it is 0; throws when it cannot.
  TestService(bool tls, Handler handler, std::uint16_t port = 0);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" or "https://127.0.0.1:port"
  std::string origin() const;
  std::vector<RecordedRequest> requests() const;

 private:
  void accept();
  template <typename Stream>
  void serve(std::shared_ptr<Stream> stream);

  bool tls_;
  Handler handler_;
  boost::asio::io_context context_;
  std::optional<boost::asio::ssl::context> tlsContext_;
  boost::asio::ip::tcp::acceptor acceptor_{context_};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread runner_;
};

}  // namespace ambrell::testing
