// The shadowsocks stream ciphers: the method table, the key derived from the password, and the
// cipher state of one direction of a connection. Pure computation, no I/O.
//
// A connection makes one ShadowCipher from its method and password, then one ShadowCrypter per
// direction: the encryptor draws a fresh random IV that goes in front of the first bytes sent,
// the decryptor is made from the IV that the peer sent in front of its first bytes. Both
// transform bytes in place, in chunks of any size; the cipher stream runs on across calls.
//
// These methods have no integrity protection; they are what shadowsocks stream peers speak.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace skeinlet {

struct ShadowMethod {
  std::string_view name;
  std::size_t keySize;
  std::size_t ivSize;
};

// The methods that this side speaks, by exact name; nothing for any other name. The empty name
// is not in the list: ShadowCipher::make reads it as "table".
const ShadowMethod* findShadowMethod(std::string_view name);

inline constexpr std::size_t maxShadowKeySize = 32;
inline constexpr std::size_t maxShadowIvSize = 16;

struct ShadowTable;
class ShadowCrypter;
struct ShadowCipherResult;
struct ShadowCrypterResult;

// A method with its key, made once per connection. Cheap to copy.
class ShadowCipher {
 public:
  // Refuses an empty password ("empty key", checked first) and any name that is not exactly one
  // of the methods ("Unsupported encryption method: NAME"); the empty name means "table". Also
  // fails, with its reason, when the method's cipher is not available from OpenSSL.
  static ShadowCipherResult make(std::string_view method, std::string_view password);

  const ShadowMethod& method() const { return *method_; }
  std::size_t ivSize() const { return method_->ivSize; }

  // The state for the bytes this side sends, with a fresh random IV (ivSize() bytes, none for
  // rc4 and table) that the caller sends in front of the first encrypted byte.
  ShadowCrypterResult encryptor() const;
  // The state for the bytes the peer sends; `iv` is the ivSize() bytes in front of them.
  ShadowCrypterResult decryptor(std::span<const std::byte> iv) const;

 private:
  ShadowCipher() = default;
  ShadowCrypterResult crypter(std::span<const std::byte> iv, bool encrypt) const;
  ShadowCrypterResult cfbDecryptor(const EVP_CIPHER* ecb, std::span<const std::byte> iv) const;

  const ShadowMethod* method_ = nullptr;
  std::array<unsigned char, maxShadowKeySize> key_{};
  std::shared_ptr<const ShadowTable> table_;  // only for "table"
};

struct ShadowCipherResult {
  std::optional<ShadowCipher> cipher;
  std::string error;
};

// The cipher state of one direction of one connection. Movable, not copyable; it belongs to
// one connection and is used by one task at a time.
class ShadowCrypter {
 public:
  ShadowCrypter(ShadowCrypter&&) noexcept;
  ShadowCrypter& operator=(ShadowCrypter&&) noexcept;
  ~ShadowCrypter();

  // The IV this state was made with: for an encryptor, the bytes to send in front of its output.
  std::span<const std::byte> iv() const { return std::span(iv_).first(ivSize_); }

  // Encrypts or decrypts `bytes` in place, continuing the stream where the last call ended.
  // Allocates nothing.
  void apply(std::span<std::byte> bytes);

 private:
  friend class ShadowCipher;

  struct FreeCipherContext {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  struct OpenSslState {
    std::unique_ptr<EVP_CIPHER_CTX, FreeCipherContext> ctx;
  };
  // chacha20 and salsa20: the 64-byte block counter and the keystream of a block that the
  // last call used only in part.
  struct SodiumState {
    bool salsa;
    std::array<unsigned char, 32> key;
    std::array<unsigned char, 8> nonce;
    std::uint64_t block;
    std::size_t used;  // bytes of `block` already used; 0 when it has not begun
    std::array<unsigned char, 64> keystream;
  };
  // The CFB methods' decryption, computed through the block cipher in ECB mode: the cipher
  // block that the next keystream block is made from, and the keystream of a block that the
  // last call used only in part.
  struct CfbDecryptState {
    std::unique_ptr<EVP_CIPHER_CTX, FreeCipherContext> ctx;
    std::size_t blockSize;
    std::array<unsigned char, maxShadowIvSize> feedback;
    std::size_t used = 0;  // bytes of the block in progress already used
    std::array<unsigned char, maxShadowIvSize> keystream;
  };
  struct TableState {
    std::shared_ptr<const ShadowTable> table;
    bool encrypt;
  };
  using State = std::variant<OpenSslState, SodiumState, CfbDecryptState, TableState>;

  ShadowCrypter(State state, std::span<const std::byte> iv);
  static void applySodium(SodiumState& s, std::span<std::byte> bytes);
  static void applyCfbDecrypt(CfbDecryptState& s, std::span<std::byte> bytes);

  State state_;
  std::array<std::byte, maxShadowIvSize> iv_{};
  std::size_t ivSize_ = 0;
};

struct ShadowCrypterResult {
  std::optional<ShadowCrypter> crypter;
  std::string error;
};

}  // namespace skeinlet
