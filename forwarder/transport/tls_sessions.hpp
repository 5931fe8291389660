// The sessions that TLS hops hand out, kept for the next connection to the same hop.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace skeinlet {

// Sessions per hop address, so that the next connection to that hop resumes (a TLS 1.3 ticket,
// a TLS 1.2 session id or ticket) instead of running a full handshake. A session is only ever
// offered to the address that handed it out. A TLS 1.3 ticket is offered once; the hop hands
// out a new one on every connection. Shared by every thread.
class TlsSessionCache {
 public:
  // Which session a connection offered: 0 for none.
  using Offered = std::uint64_t;

  TlsSessionCache() = default;
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // Makes the connections of `ctx` hand the sessions they receive to this cache, which must
  // outlive the context.
  void install(SSL_CTX* ctx);

  // Before the handshake of `ssl` with the hop at `*hop`: the sessions it receives go to that
  // hop's list, and one from the list, if any, is offered. `*hop` must live as long as `ssl`.
  Offered offer(SSL* ssl, const std::string* hop);

  // After the handshake: when the hop did not take the session offered (it was restarted, or
  // its ticket key changed), the sessions it handed out until then are dropped as well.
  void settle(SSL* ssl, const std::string& hop, Offered offered);

  static constexpr std::size_t maxPerHop = 64;
  static constexpr std::size_t maxHops = 256;

 private:
  struct Kept {
    SSL_SESSION* session;
    std::uint64_t serial;  // in the order received, from 1
  };
  using Sessions = std::deque<Kept>;
  static int onNewSession(SSL* ssl, SSL_SESSION* session);
  void keep(const std::string& hop, SSL_SESSION* session);
  Kept take(const std::string& hop);
  static void freeAll(Sessions& sessions);

  std::mutex mutex_;
  std::unordered_map<std::string, Sessions> byHop_;
  std::uint64_t lastSerial_ = 0;
};

}  // namespace skeinlet
