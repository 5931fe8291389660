// The keys that seal the session tickets of the server-side TLS roles.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>

namespace skeinlet {

// Ticket keys shared by every connection of one server context, whatever thread serves it, so a
// client resumes on any of them. They are made at random, live in memory only and are replaced
// every `rotation`; a ticket sealed under the key before the current one is still taken (and
// replaced by a fresh one), one sealed under an older key gets a full handshake.
class SessionTicketKeys {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration defaultRotation = std::chrono::hours(24);

  explicit SessionTicketKeys(Clock::duration rotation = defaultRotation);
  ~SessionTicketKeys();
  SessionTicketKeys(const SessionTicketKeys&) = delete;
  SessionTicketKeys& operator=(const SessionTicketKeys&) = delete;

  // Makes `ctx` seal and open its tickets with these keys, which must outlive it.
  void install(SSL_CTX* ctx);
  // The clock the rotation reads; tests move it on.
  void setClock(std::function<Clock::time_point()> now);

 private:
  struct Key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> cipherKey{};
    std::array<unsigned char, 32> macKey{};
    Clock::time_point made{};
    bool usable = false;  // made from fresh random bytes
  };

  static int onTicket(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                      EVP_MAC_CTX* mac, int seal);
  int sealTicket(unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac);
  int openTicket(const unsigned char* name, const unsigned char* iv, EVP_CIPHER_CTX* cipher,
                 EVP_MAC_CTX* mac);
  // Replaces the current key when it is due; called with mutex_ held.
  void rotateIfDue(Clock::time_point now);
  static bool freshKey(Key& key, Clock::time_point now);
  static bool initMac(EVP_MAC_CTX* mac, Key& key);

  const Clock::duration rotation_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  Key current_;
  Key previous_;  // unusable until the first rotation
};

}  // namespace skeinlet
