#include "inbound/http_server.hpp"

#include "core/net.hpp"
#include "core/time_limit.hpp"
#include "outbound/chain.hpp"
#include "relay/stream_relay.hpp"
#include "wire/basic_auth.hpp"
#include "wire/http_body.hpp"
#include "wire/http_head.hpp"

#include <fmt/format.h>
#include <glog/logging.h>

#include <functional>
#include <utility>

namespace skeinlet {

namespace beast = boost::beast;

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

// The client's side of the relay of one plain request: the target gets that request's body and
// nothing that the client sends behind it, such as a next request for another host on the same
// connection. Once such bytes come, they are dropped and the target hears the end of the
// request side, so that it finishes its answer and closes.
class OneRequestStream final : public Stream {
 public:
  OneRequestStream(StreamPtr lower, RequestBodyEnd body, std::string pending)
      : lower_(std::move(lower)), body_(body), pending_(std::move(pending)) {
    const std::size_t inBody = body_.take(pending_);
    overrun_ = inBody < pending_.size();
    pending_.resize(inBody);
  }

  executor_type get_executor() override { return lower_->get_executor(); }
  void close() override { lower_->close(); }
  void cancel() override { lower_->cancel(); }
  awaitable<error_code> shutdownSend() override { return lower_->shutdownSend(); }
  awaitable<error_code> writeAllInPlace(asio::mutable_buffer buffer) override {
    return lower_->writeAllInPlace(buffer);
  }
  tcp::endpoint localEndpoint() const override { return lower_->localEndpoint(); }
  tcp::endpoint remoteEndpoint() const override { return lower_->remoteEndpoint(); }
  // Only reading needs this layer: the answer may go onto plain TCP below as it is.
  tcp::socket* plainWriteSocket() override { return lower_->tcpSocket(); }
  awaitable<error_code> beginPlainWrite(std::size_t) override { co_return error_code{}; }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    if (offset_ < pending_.size() || overrun_) {
      std::size_t n = asio::buffer_copy(
          buffer, asio::buffer(pending_.data() + offset_, pending_.size() - offset_));
      offset_ += n;
      const error_code ec = n == 0 ? error_code(asio::error::eof) : error_code{};
      asio::post(get_executor(), asio::append(std::move(handler), ec, n));
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    lower_->async_read_some(
        buffer, asio::bind_cancellation_slot(slot, [this, buffer, handler = std::move(handler)](
                                                       error_code ec, std::size_t n) mutable {
          const std::size_t inBody = body_.take({static_cast<const char*>(buffer.data()), n});
          if (inBody < n) overrun_ = true;
          if (inBody == 0 && overrun_ && !ec) ec = asio::error::eof;
          std::move(handler)(ec, inBody);
        }));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    lower_->async_write_some(buffer, std::move(handler));
  }

 private:
  StreamPtr lower_;
  RequestBodyEnd body_;
  std::string pending_;
  std::size_t offset_ = 0;
  // Bytes came behind the body: the request side has ended.
  bool overrun_ = false;
};

awaitable<void> writeReply(Stream& conn, std::string_view reply) {
  co_await writeAll(conn, asio::buffer(reply));
}

// Hands on what the client sent behind its head, then relays on tasks of the relay's own.
awaitable<void> relay(StreamPtr conn, StreamPtr outbound, const std::string& pending,
                      const std::string& client, const std::string& target,
                      std::optional<AnswerDeadline> deadline = std::nullopt) {
  if (!pending.empty()) {
    if (co_await writeAll(*outbound, asio::buffer(pending))) co_return;
  }
  VLOG(3) << fmt::format("[http] {} <-> {}", client, target);
  // The end is only logged: without the log, the relay need not call back.
  std::function<void(error_code)> onEnd;
  if (VLOG_IS_ON(2)) {
    onEnd = [client, target, deadline](error_code ec) {
      if (deadline && ec == asio::error::timed_out) {
        VLOG(2) << fmt::format("[http] {} -> {} : {}", client, target, ec.message());
        VLOG(4) << fmt::format("[http] {} <- {}\n{}", client, target, deadline->fallback);
      }
      VLOG(3) << fmt::format("[http] {} >-< {}", client, target);
    };
  }
  startRelay(std::move(conn), std::move(outbound), std::move(onEnd), deadline);
}

awaitable<void> parentRoute(HttpRequest req, StreamPtr conn, const Dialer& dialer,
                            const std::string& client) {
  const Args& last = *dialer.lastHop();
  auto hop = co_await dialer.forwardChain();
  if (!hop) {
    VLOG(2) << fmt::format("[http] {} -> {} : {}", client, last.Addr, hop.error().message());
    VLOG(4) << fmt::format("[http] {} <- {}\n{}", client, last.Addr, targetUnreachableReply);
    co_await writeReply(*conn, targetUnreachableReply);
    co_return;
  }
  if (last.User)
    req.message.set(http::field::proxy_authorization, basicProxyCredentials(*last.User));
  // Reaching the hop ends with its taking the request and beginning its answer, each bounded
  // like the steps before: a hop that stops reading, or never answers, lets the client go.
  const auto limit = dialer.stepLimit();
  std::string request = renderRequestHead(req, RequestForm::proxy) + req.pending;
  auto written =
      co_await timeLimitedByClosing(**hop, writeAll(**hop, asio::buffer(request)), limit);
  if (error_code ec = written ? *written : asio::error::timed_out) {
    VLOG(2) << fmt::format("[http] {} -> {} : {}", client, req.targetHost, ec.message());
    co_return;
  }
  co_await relay(std::move(conn), std::move(*hop), {}, client, req.targetHost,
                 AnswerDeadline{limit, targetUnreachableReply});
}

awaitable<void> targetRoute(HttpRequest req, StreamPtr conn, const Dialer& dialer,
                            const std::string& client) {
  auto outbound = co_await dialer.Connect(req.targetHost);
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
    // The target ends the exchange after its answer, and the client then asks again on a new
    // connection: a connection to one target carries one request, never the next one, which
    // may be for another host.
    req.message.set(http::field::connection, "close");
    std::string head = renderRequestHead(req);
    if (auto ec = co_await writeAll(**outbound, asio::buffer(head))) {
      VLOG(2) << fmt::format("[http] {} -> {} : {}", client, req.targetHost, ec.message());
      co_return;
    }
    conn = std::make_unique<OneRequestStream>(std::move(conn), RequestBodyEnd::of(req.message),
                                              std::exchange(req.pending, {}));
  }
  co_await relay(std::move(conn), std::move(*outbound), req.pending, client, req.targetHost);
}

}  // namespace

awaitable<void> handleHttpRequest(HttpRequest req, StreamPtr conn, const Args& arg,
                                  const Dialer& dialer) {
  // The client's address is only ever logged: asking the socket for it is left to a log that
  // shows it.
  const std::string client = VLOG_IS_ON(2) ? endpointText(conn->remoteEndpoint()) : std::string();
  if (VLOG_IS_ON(4)) LOG(INFO) << dumpHead(req);
  VLOG(3) << fmt::format("[http] {} - {}", client, req.targetHost);

  auto found = req.message.find(http::field::proxy_authorization);
  BasicAuth given =
      basicAuth(found == req.message.end() ? std::string_view() : std::string_view(found->value()));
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

  // An HTTP proxy at the end of the chain takes the request as it is; any other last hop, or
  // none, reaches the target for it.
  if (const Args* last = dialer.lastHop(); last && isHttpProxy(*last)) {
    co_await parentRoute(std::move(req), std::move(conn), dialer, client);
  } else {
    co_await targetRoute(std::move(req), std::move(conn), dialer, client);
  }
}

namespace {

awaitable<void> serveHttp(StreamPtr conn, std::string already, const Args& node,
                          const Dialer& dialer, ClosingDeadline& handshake) {
  auto request = co_await readHttpRequest(*conn, std::move(already));
  if (!request) {
    VLOG(2) << "[http] " << handshake.failure(request.error()).message();
    co_return;
  }
  handshake.disarm();
  co_await handleHttpRequest(std::move(*request), std::move(conn), node, dialer);
}

}  // namespace

awaitable<void> serveHttpNode(StreamPtr conn, const Args& node, const Dialer& dialer,
                              ClosingDeadline& handshake) {
  co_await serveHttp(std::move(conn), {}, node, dialer, handshake);
}

awaitable<void> serveHttpDetected(StreamPtr conn, std::string already, const Args& node,
                                  const Dialer& dialer, ClosingDeadline& handshake) {
  co_await serveHttp(std::move(conn), std::move(already), node, dialer, handshake);
}

}  // namespace skeinlet
