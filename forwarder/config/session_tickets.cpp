#include "config/session_tickets.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace skeinlet {

namespace {

int keysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// What the ticket callback answers.
constexpr int noTicket = 0;  // no ticket sealed / the ticket is not taken: full handshake
constexpr int ticketSealed = 1;
constexpr int ticketRenew = 2;  // taken, and a new ticket is sent

// The tickets' cipher, fetched once: naming it by its legacy handle fetches it again for every
// ticket.
const EVP_CIPHER* ticketCipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

}  // namespace

SessionTicketKeys::SessionTicketKeys(Clock::duration rotation)
    : rotation_(rotation), now_([] { return Clock::now(); }) {
  freshKey(current_, now_());
}

SessionTicketKeys::~SessionTicketKeys() {
  OPENSSL_cleanse(&current_, sizeof current_);
  OPENSSL_cleanse(&previous_, sizeof previous_);
}

void SessionTicketKeys::install(SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, keysIndex(), this);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &SessionTicketKeys::onTicket);
}

void SessionTicketKeys::setClock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

bool SessionTicketKeys::freshKey(Key& key, Clock::time_point now) {
  key.made = now;
  key.usable = RAND_bytes(key.name.data(), static_cast<int>(key.name.size())) == 1 &&
               RAND_priv_bytes(key.cipherKey.data(), static_cast<int>(key.cipherKey.size())) == 1 &&
               RAND_priv_bytes(key.macKey.data(), static_cast<int>(key.macKey.size())) == 1;
  return key.usable;
}

void SessionTicketKeys::rotateIfDue(Clock::time_point now) {
  if (now - current_.made < rotation_) return;
  Key next;
  if (!freshKey(next, now)) {
    // Without fresh random bytes the old key goes on: tickets stay sealed, only not rotated.
    OPENSSL_cleanse(&next, sizeof next);
    return;
  }
  OPENSSL_cleanse(&previous_, sizeof previous_);
  previous_ = current_;
  current_ = next;
  OPENSSL_cleanse(&next, sizeof next);
}

bool SessionTicketKeys::initMac(EVP_MAC_CTX* mac, Key& key) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.macKey.data(), key.macKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

namespace {
// Wipes a copy of a key when it goes out of scope.
template <typename Key>
struct Wiped {
  Key key{};
  ~Wiped() { OPENSSL_cleanse(&key, sizeof key); }
};
}  // namespace

// The keys are copied under the lock and the cipher and MAC set up outside it: every thread's
// handshakes pass through here, and setting them up costs far more than the copy.
int SessionTicketKeys::sealTicket(unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                                  EVP_MAC_CTX* mac) {
  Wiped<Key> current;
  {
    std::lock_guard lock(mutex_);
    rotateIfDue(now_());
    current.key = current_;
  }
  if (!current.key.usable) return noTicket;
  const EVP_CIPHER* aes = ticketCipher();
  if (!aes) return noTicket;
  if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(aes)) != 1) return noTicket;
  if (EVP_EncryptInit_ex(cipher, aes, nullptr, current.key.cipherKey.data(), iv) != 1 ||
      !initMac(mac, current.key)) {
    return noTicket;
  }
  std::copy(current.key.name.begin(), current.key.name.end(), name);
  return ticketSealed;
}

int SessionTicketKeys::openTicket(const unsigned char* name, const unsigned char* iv,
                                  EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac) {
  Wiped<Key> named;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    rotateIfDue(now);
    auto isNamed = [name](const Key& key) {
      return key.usable && std::equal(key.name.begin(), key.name.end(), name);
    };
    // A ticket sealed before the last rotation is still taken.
    if (isNamed(current_)) {
      named.key = current_;
    } else if (isNamed(previous_) && now - previous_.made < 2 * rotation_) {
      named.key = previous_;
    } else {
      return noTicket;
    }
  }
  const EVP_CIPHER* aes = ticketCipher();
  if (!aes || EVP_DecryptInit_ex(cipher, aes, nullptr, named.key.cipherKey.data(), iv) != 1 ||
      !initMac(mac, named.key)) {
    return noTicket;
  }
  // A new ticket on every resumed connection: clients offer a TLS 1.3 ticket only once, and
  // one sealed under the previous key is replaced by one under the current key.
  return ticketRenew;
}

int SessionTicketKeys::onTicket(SSL* ssl, unsigned char* name, unsigned char* iv,
                                EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int seal) {
  auto* keys =
      static_cast<SessionTicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keysIndex()));
  if (!keys) return noTicket;
  return seal ? keys->sealTicket(name, iv, cipher, mac) : keys->openTicket(name, iv, cipher, mac);
}

}  // namespace skeinlet
