#include "transport/tls_sessions.hpp"

#include <ctime>

namespace skeinlet {

namespace {

// Where an SSL keeps the address of its hop, and its context the cache.
int hopIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int cacheIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool usable(const SSL_SESSION* session) {
  return SSL_SESSION_is_resumable(session) &&
         std::time(nullptr) < SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session);
}

}  // namespace

TlsSessionCache::~TlsSessionCache() {
  for (auto& [hop, sessions] : byHop_) freeAll(sessions);
}

void TlsSessionCache::freeAll(Sessions& sessions) {
  for (const Kept& kept : sessions) SSL_SESSION_free(kept.session);
  sessions.clear();
}

void TlsSessionCache::install(SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, cacheIndex(), this);
  // The library's own client cache knows nothing of hops; this one is keyed by them.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsSessionCache::onNewSession);
}

int TlsSessionCache::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* hop = static_cast<const std::string*>(SSL_get_ex_data(ssl, hopIndex()));
  auto* cache =
      static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cacheIndex()));
  if (!hop || !cache || !SSL_SESSION_is_resumable(session)) return 0;
  // A copy: the library marks the connection's own session as spent when the connection ends
  // without close_notify, as relayed connections often do.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->keep(*hop, copy);
  return 0;
}

void TlsSessionCache::keep(const std::string& hop, SSL_SESSION* session) {
  std::lock_guard lock(mutex_);
  auto found = byHop_.find(hop);
  if (found == byHop_.end()) {
    if (byHop_.size() >= maxHops) {
      // Hops come from the command line; this only bounds a very long list of them.
      freeAll(byHop_.begin()->second);
      byHop_.erase(byHop_.begin());
    }
    found = byHop_.emplace(hop, Sessions{}).first;
  }
  Sessions& sessions = found->second;
  sessions.push_back({session, ++lastSerial_});
  if (sessions.size() > maxPerHop) {
    SSL_SESSION_free(sessions.front().session);
    sessions.pop_front();
  }
}

TlsSessionCache::Kept TlsSessionCache::take(const std::string& hop) {
  std::lock_guard lock(mutex_);
  auto found = byHop_.find(hop);
  if (found == byHop_.end()) return {nullptr, 0};
  Sessions& sessions = found->second;
  while (!sessions.empty()) {
    Kept newest = sessions.back();
    if (!usable(newest.session)) {
      SSL_SESSION_free(newest.session);
      sessions.pop_back();
      continue;
    }
    if (SSL_SESSION_get_protocol_version(newest.session) == TLS1_3_VERSION) {
      // A TLS 1.3 ticket goes once: offered again, it would let onlookers link the connections.
      sessions.pop_back();
      return newest;
    }
    // A copy: the connection's session is marked spent when it ends without close_notify, and
    // the one kept here must stay usable for the connections after it.
    SSL_SESSION* copy = SSL_SESSION_dup(newest.session);
    if (!copy) return {nullptr, 0};
    return {copy, newest.serial};
  }
  return {nullptr, 0};
}

TlsSessionCache::Offered TlsSessionCache::offer(SSL* ssl, const std::string* hop) {
  SSL_set_ex_data(ssl, hopIndex(), const_cast<std::string*>(hop));
  Kept kept = take(*hop);
  if (!kept.session) return 0;
  const bool set = SSL_set_session(ssl, kept.session) == 1;
  SSL_SESSION_free(kept.session);  // the connection holds its own reference
  return set ? kept.serial : 0;
}

void TlsSessionCache::settle(SSL* ssl, const std::string& hop, Offered offered) {
  if (offered == 0 || SSL_session_reused(ssl)) return;
  std::lock_guard lock(mutex_);
  auto found = byHop_.find(hop);
  if (found == byHop_.end()) return;
  // Sessions received on this very connection came later and stay.
  Sessions& sessions = found->second;
  while (!sessions.empty() && sessions.front().serial <= offered) {
    SSL_SESSION_free(sessions.front().session);
    sessions.pop_front();
  }
}

}  // namespace skeinlet
