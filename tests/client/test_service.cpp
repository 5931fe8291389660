/*
 * Runs an HTTP or HTTPS server on the loopback address within the test process, on one thread of
 * its own. The constructor binds, queues the first accept and only then starts that thread. Each
 * accepted connection becomes a coroutine that reads a request, records it, asks the handler for a
 * reply and writes it as the reply's kind demands, then waits for the next request. The recorded
 * requests are shared with the test's threads, so a mutex guards them. For TLS, an authority and a
 * server certificate are made with the openssl tool on first use.
 */
#include "test_service.hpp"

#include "temp_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace ambrell::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative values, which a plain char may hold
  // for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

RecordedRequest parseHead(const std::string& head) {
  RecordedRequest request;
  request.head = head;
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto firstBlank = requestLine.find(' ');
  const auto secondBlank = requestLine.find(' ', firstBlank + 1);
  request.method = requestLine.substr(0, firstBlank);
  // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 6 - 3 - 1 = 2 characters
  // from 4 on, "/a".
  request.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd - start);
    // The head ends in two line ends, so the empty line between them stops the loop.
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // A value that is empty or all blanks yields npos here, which erases the whole string and
    // records an empty value.
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  return request;
}

std::string replyHead(const TestReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
    // A handler may set its own Content-Length, in any letter case; a reply that isn't streamed
    // then gets no second one, even if the number differs from the body's size.
    hasLength = hasLength || lower(name) == "content-length";
  }
  if (reply.kind == TestReply::Kind::streamed) {
    head += reply.announceLength
                ? "Content-Length: " + std::to_string(reply.streamedLength) + "\r\n"
                : "Connection: close\r\n";
  } else if (!hasLength) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  return head + "\r\n";
}

void runOpenssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  // The tool's output is discarded, so the exception carries the command for a rerun by hand.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::vector<std::string> RecordedRequest::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) found.push_back(value);
  }
  return found;
}

const TestCertificates& testCertificates() {
  // Declared before the certificates so that the folder exists when they are made; being static,
  // it keeps the files until the process exits.
  static TempFolder folder;
  static const TestCertificates certificates = [] {
    const auto dir = folder.path();
    // The commands pass through the shell, and the folder's name holds blanks, so each path needs
    // quotes.
    auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
    TestCertificates made{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto caKey = dir / "ca.key", request = dir / "server.csr", extensions = dir / "ext.cnf";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // openssl reads it. Clients that connect by address match it against this IP entry.
    std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1\n";
    runOpenssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
               q(caKey) + " -out " + q(made.caFile) + " -days 2 -subj /CN=ambrell-test-ca");
    runOpenssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
               q(made.keyFile) + " -out " + q(request) + " -subj /CN=127.0.0.1");
    runOpenssl("x509 -req -in " + q(request) + " -CA " + q(made.caFile) + " -CAkey " + q(caKey) +
               " -CAcreateserial -out " + q(made.certificateFile) + " -days 2 -extfile " +
               q(extensions));
    return made;
  }();
  return certificates;
}

TestService::TestService(bool tls, Handler handler, std::uint16_t port)
    : tls_(tls), handler_(std::move(handler)) {
  if (tls_) {
    tlsContext_.emplace(asio::ssl::context::tls_server);
    tlsContext_->use_certificate_chain_file(testCertificates().certificateFile.string());
    tlsContext_->use_private_key_file(testCertificates().keyFile.string(), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // Open, option, bind, listen is a fixed order: the option needs an open socket and has to be set
  // before the bind.
  acceptor_.open(endpoint.protocol());
  // A fixed port may still hold connections of an earlier run in TIME_WAIT.
  if (port != 0) acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // With port 0 the system picks the port at bind time, so the real number is read back for
  // origin() and port().
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  accept();
  runner_ = std::thread([this] { context_.run(); });
}

TestService::~TestService() {
  // Makes run() return without waiting for pending reads or the 60 s timers; the join then ensures
  // that no handler still uses the members when they are destroyed.
  context_.stop();
  runner_.join();
}

std::string TestService::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> TestService::requests() const {
  // Returns a copy made under the lock, as the server's thread may append at the same time.
  std::lock_guard lock(mutex_);
  return requests_;
}

// Each accept queues the next one after handing its socket to serve(), so connections overlap; an
// error ends the chain.
void TestService::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    if (tls_) {
      serve(std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *tlsContext_));
    } else {
      serve(std::make_shared<tcp::socket>(std::move(socket)));
    }
    accept();
  });
}

// Works for plain and TLS streams alike. The lambda's shared_ptr keeps the stream alive while the
// coroutine runs, and co_return releases it, which closes the connection. Handlers run on the
// single server thread, so one that blocks holds up every connection.
template <typename Stream>
void TestService::serve(std::shared_ptr<Stream> stream) {
  asio::co_spawn(
      context_,
      [this, stream]() -> asio::awaitable<void> {
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
          co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        }
        asio::streambuf buffer;
        while (true) {
          // The count includes the blank line, but the buffer may already hold part of the body or
          // a following request, so just the head is consumed.
          const std::size_t headSize =
              co_await asio::async_read_until(*stream, buffer, "\r\n\r\n", asio::use_awaitable);
          std::string head(asio::buffers_begin(buffer.data()),
                           asio::buffers_begin(buffer.data()) + headSize);
          buffer.consume(headSize);
          RecordedRequest request = parseHead(head);
          std::size_t length = 0;
          for (const auto& value : request.values("Content-Length")) length = std::stoul(value);
          // Reads only what is missing: with a length of 10 and 4 bytes already buffered, 6 more.
          // Without a Content-Length the body counts as empty.
          if (buffer.size() < length) {
            co_await asio::async_read(*stream, buffer,
                                      asio::transfer_exactly(length - buffer.size()),
                                      asio::use_awaitable);
          }
          request.body.assign(asio::buffers_begin(buffer.data()),
                              asio::buffers_begin(buffer.data()) + length);
          buffer.consume(length);
          {
            // Recorded before the handler runs, and the lock is released first, so a handler can
            // call requests() and find the current request there.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
          }
          const TestReply reply = handler_(request);
          asio::steady_timer wait(context_);
          if (reply.kind == TestReply::Kind::neverHead) {
            wait.expires_after(60s);  // ended by the client closing, or the service's end
            co_await wait.async_wait(asio::use_awaitable);
            co_return;
          }
          co_await asio::async_write(*stream, asio::buffer(replyHead(reply)), asio::use_awaitable);
          if (reply.kind == TestReply::Kind::streamed) {
            const std::string filler(64 * 1024, 'x');
            // A length of 150000 goes out as 65536, 65536 and 18928 bytes from the same filler.
            for (std::size_t left = reply.streamedLength; left > 0;) {
              const std::size_t piece = std::min(left, filler.size());
              co_await asio::async_write(*stream, asio::buffer(filler.data(), piece),
                                         asio::use_awaitable);
              left -= piece;
            }
            if (!reply.announceLength) co_return;  // the close ends the body
            continue;
          }
          if (reply.kind == TestReply::Kind::stallAfterHead) {
            // The head announced the full length, so after this one byte a client keeps waiting
            // for the rest of a longer body.
            co_await asio::async_write(*stream, asio::buffer(reply.body.substr(0, 1)),
                                       asio::use_awaitable);
            wait.expires_after(60s);
            co_await wait.async_wait(asio::use_awaitable);
            co_return;
          }
          co_await asio::async_write(*stream, asio::buffer(reply.body), asio::use_awaitable);
        }
      },
      [](std::exception_ptr) {});  // a closed connection ends its task
}

}  // namespace ambrell::testing
