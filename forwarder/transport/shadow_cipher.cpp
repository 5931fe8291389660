#include "transport/shadow_cipher.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

namespace skeinlet {

struct ShadowTable {
  std::array<std::uint8_t, 256> encrypt;
  std::array<std::uint8_t, 256> decrypt;
};

namespace {

// How the bytes of a method are transformed.
enum class Engine { openssl, rc4md5, chacha20, salsa20, table };

struct MethodEntry {
  ShadowMethod method;
  Engine engine;
  const char* opensslName;  // the cipher fetched from OpenSSL, for openssl and rc4md5
  // For the CFB methods, the same block cipher in ECB mode: it decrypts faster (see
  // ShadowCrypter::applyCfbDecrypt).
  const char* ecbName = nullptr;
};

constexpr MethodEntry methodEntries[] = {
    {{"rc4", 16, 0}, Engine::openssl, "RC4"},
    {{"table", 16, 0}, Engine::table, nullptr},
    {{"aes-128-cfb", 16, 16}, Engine::openssl, "AES-128-CFB", "AES-128-ECB"},
    {{"aes-192-cfb", 24, 16}, Engine::openssl, "AES-192-CFB", "AES-192-ECB"},
    {{"aes-256-cfb", 32, 16}, Engine::openssl, "AES-256-CFB", "AES-256-ECB"},
    {{"des-cfb", 8, 8}, Engine::openssl, "DES-CFB", "DES-ECB"},
    {{"bf-cfb", 16, 8}, Engine::openssl, "BF-CFB", "BF-ECB"},
    {{"cast5-cfb", 16, 8}, Engine::openssl, "CAST5-CFB", "CAST5-ECB"},
    {{"rc4-md5", 16, 16}, Engine::rc4md5, "RC4"},
    {{"chacha20", 32, 8}, Engine::chacha20, nullptr},
    {{"salsa20", 32, 8}, Engine::salsa20, nullptr},
};
constexpr std::size_t methodCount = std::size(methodEntries);

std::size_t indexOf(const ShadowMethod& method) {
  for (std::size_t i = 0; i < methodCount; ++i) {
    if (&methodEntries[i].method == &method) return i;
  }
  throw std::logic_error("a shadowsocks method outside the method table");
}

// Takes OpenSSL's queued errors of this thread, as their distinct reasons, so that none is left
// behind for the next OpenSSL user on the thread (the TLS code reads the queue after its calls).
std::string takeOpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!reason || text.find(reason) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text;
}

std::string withReason(std::string what, const std::string& reason) {
  if (!reason.empty()) what += ": " + reason;
  return what;
}

// The OpenSSL algorithms of the methods, fetched once from a library context of this module's
// own. des, bf, cast5 and rc4 live in OpenSSL's legacy provider; loading it into a private
// context keeps it out of the default context that the TLS code uses, where an explicitly
// loaded provider would change which providers that context loads by itself.
class CipherLibrary {
 public:
  static const CipherLibrary& get() {
    // Never destroyed: connections may still be closing on other threads at exit.
    static const CipherLibrary* library = new CipherLibrary;
    return *library;
  }

  const EVP_MD* md5() const { return md5_; }
  // The method's OpenSSL cipher; nothing for the methods that do not use one.
  const EVP_CIPHER* cipher(std::size_t methodIndex) const { return ciphers_[methodIndex]; }
  // The method's block cipher in ECB mode, for the CFB methods; nothing when OpenSSL lacks it.
  const EVP_CIPHER* ecbCipher(std::size_t methodIndex) const { return ecbCiphers_[methodIndex]; }
  // Why the method cannot be used here; empty when it can.
  const std::string& unavailable(std::size_t methodIndex) const { return errors_[methodIndex]; }

 private:
  CipherLibrary() {
    std::string failure;  // nothing works without the library context, MD5 and the default
    ctx_ = OSSL_LIB_CTX_new();
    if (!ctx_) {
      failure = withReason("no OpenSSL library context", takeOpenSslErrors());
    } else if (!OSSL_PROVIDER_load(ctx_, "default")) {
      failure = withReason("OpenSSL's default provider could not be loaded", takeOpenSslErrors());
    } else {
      md5_ = EVP_MD_fetch(ctx_, "MD5", nullptr);
      if (!md5_) failure = withReason("OpenSSL has no MD5", takeOpenSslErrors());
    }
    std::string legacyFailure;
    if (failure.empty() && !OSSL_PROVIDER_load(ctx_, "legacy")) {
      legacyFailure =
          withReason("OpenSSL's legacy provider could not be loaded", takeOpenSslErrors());
    }
    std::string sodiumFailure = sodium_init() < 0 ? "libsodium could not be initialised" : "";

    for (std::size_t i = 0; i < methodCount; ++i) {
      const MethodEntry& entry = methodEntries[i];
      if (!failure.empty()) {
        errors_[i] = failure;
      } else if (entry.engine == Engine::chacha20 || entry.engine == Engine::salsa20) {
        errors_[i] = sodiumFailure;
      } else if (entry.opensslName) {
        ciphers_[i] = EVP_CIPHER_fetch(ctx_, entry.opensslName, nullptr);
        std::string reason = takeOpenSslErrors();
        if (!ciphers_[i]) {
          errors_[i] = !legacyFailure.empty()
                           ? legacyFailure
                           : withReason(std::string("OpenSSL has no ") + entry.opensslName, reason);
        }
        // Without it the method still works, through its own (slower) CFB decryption.
        if (ciphers_[i] && entry.ecbName) {
          ecbCiphers_[i] = EVP_CIPHER_fetch(ctx_, entry.ecbName, nullptr);
          ERR_clear_error();
        }
      }
    }
  }

  OSSL_LIB_CTX* ctx_ = nullptr;
  EVP_MD* md5_ = nullptr;
  std::array<EVP_CIPHER*, methodCount> ciphers_{};
  std::array<EVP_CIPHER*, methodCount> ecbCiphers_{};
  std::array<std::string, methodCount> errors_;
};

using Md5Digest = std::array<unsigned char, 16>;

// MD5 of the pieces one after the other.
bool md5(std::initializer_list<std::span<const unsigned char>> pieces, Md5Digest& digest) {
  const EVP_MD* md = CipherLibrary::get().md5();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = md && ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
  for (auto piece : pieces) {
    ok = ok && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

std::span<const unsigned char> bytesOf(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The key as OpenSSL's EVP_BytesToKey makes it with MD5, no salt and one round:
// MD5(password), then MD5(previous digest || password), ... joined, cut to the key length.
// That is what a shadowsocks peer derives.
bool deriveKey(std::string_view password, std::span<unsigned char> key) {
  Md5Digest digest;
  std::size_t filled = 0;
  while (filled < key.size()) {
    bool ok = filled == 0 ? md5({bytesOf(password)}, digest)
                          : md5({std::span(digest), bytesOf(password)}, digest);
    if (!ok) return false;
    std::size_t take = std::min(digest.size(), key.size() - filled);
    std::memcpy(key.data() + filled, digest.data(), take);
    filled += take;
  }
  return true;
}

// The "table" method's substitution: start from the bytes in order and sort them 1023 times,
// stably, by a mod (x + i) for i = 1..1023, where a is the first eight bytes of MD5(password)
// as a little-endian number. Done naively that is a quarter of a million 64-bit divisions and
// a thousand sorts, about 20 ms; x + i takes only 1278 values and every sort key is below 1279,
// so the remainders are computed once and each sort is a counting sort.
std::shared_ptr<const ShadowTable> buildTable(std::uint64_t a) {
  constexpr std::size_t passes = 1023;
  constexpr std::size_t keyLimit = passes + 256;  // every a mod (x + i) is below this
  std::array<std::uint16_t, keyLimit> remainder{};
  for (std::size_t v = 1; v < keyLimit; ++v) remainder[v] = static_cast<std::uint16_t>(a % v);

  std::array<std::uint8_t, 256> order, sorted;
  std::iota(order.begin(), order.end(), 0);
  std::array<std::uint16_t, 256> sortKey;
  std::array<std::uint16_t, keyLimit + 1> start;
  for (std::size_t i = 1; i <= passes; ++i) {
    start.fill(0);
    for (std::size_t p = 0; p < 256; ++p) {
      sortKey[p] = remainder[order[p] + i];
      ++start[sortKey[p] + 1];
    }
    std::partial_sum(start.begin(), start.end(), start.begin());
    for (std::size_t p = 0; p < 256; ++p) sorted[start[sortKey[p]]++] = order[p];
    order = sorted;
  }

  auto table = std::make_shared<ShadowTable>();
  table->encrypt = order;
  for (std::size_t b = 0; b < 256; ++b) table->decrypt[order[b]] = static_cast<std::uint8_t>(b);
  return table;
}

// A connection makes its cipher afresh, but the tables depend on the password alone and cost
// milliseconds to build, so the last few are kept, by `a` rather than by the password.
std::shared_ptr<const ShadowTable> tableFor(std::uint64_t a) {
  static std::mutex mutex;
  static std::vector<std::pair<std::uint64_t, std::shared_ptr<const ShadowTable>>> recent;
  constexpr std::size_t keep = 16;
  // Moves a kept table to the front (most recently used first) and returns it.
  auto find = [a]() -> std::shared_ptr<const ShadowTable> {
    auto hit = std::find_if(recent.begin(), recent.end(), [a](auto& e) { return e.first == a; });
    if (hit == recent.end()) return nullptr;
    std::rotate(recent.begin(), hit, hit + 1);
    return recent.front().second;
  };
  {
    std::lock_guard lock(mutex);
    if (auto kept = find()) return kept;
  }
  // Built outside the lock, so that other passwords' connections do not wait for it.
  auto table = buildTable(a);
  std::lock_guard lock(mutex);
  if (auto kept = find()) return kept;  // another connection built it meanwhile
  if (recent.size() == keep) recent.pop_back();
  recent.emplace(recent.begin(), a, table);
  return table;
}

}  // namespace

const ShadowMethod* findShadowMethod(std::string_view name) {
  for (const MethodEntry& entry : methodEntries) {
    if (entry.method.name == name) return &entry.method;
  }
  return nullptr;
}

ShadowCipherResult ShadowCipher::make(std::string_view method, std::string_view password) {
  if (password.empty()) return {std::nullopt, "empty key"};
  const ShadowMethod* found = findShadowMethod(method.empty() ? "table" : method);
  if (!found) return {std::nullopt, "Unsupported encryption method: " + std::string(method)};
  std::size_t index = indexOf(*found);
  if (const std::string& why = CipherLibrary::get().unavailable(index); !why.empty()) {
    return {std::nullopt, std::string(found->name) + " is not available: " + why};
  }
  const MethodEntry& entry = methodEntries[index];

  ShadowCipher cipher;
  cipher.method_ = found;
  if (entry.engine == Engine::table) {
    Md5Digest digest;
    if (!md5({bytesOf(password)}, digest)) return {std::nullopt, "MD5 failed"};
    std::uint64_t a = 0;
    for (int i = 7; i >= 0; --i) a = a << 8 | digest[i];
    cipher.table_ = tableFor(a);
  } else if (!deriveKey(password, std::span(cipher.key_).first(found->keySize))) {
    return {std::nullopt, "MD5 failed"};
  }
  return {std::move(cipher), ""};
}

ShadowCrypterResult ShadowCipher::encryptor() const {
  std::array<std::byte, maxShadowIvSize> iv;
  auto ivBytes = std::span(iv).first(ivSize());
  if (!ivBytes.empty() &&
      RAND_bytes(reinterpret_cast<unsigned char*>(ivBytes.data()), int(ivBytes.size())) != 1) {
    return {std::nullopt, withReason("no random IV", takeOpenSslErrors())};
  }
  return crypter(ivBytes, true);
}

ShadowCrypterResult ShadowCipher::decryptor(std::span<const std::byte> iv) const {
  if (iv.size() != ivSize()) {
    return {std::nullopt, std::string(method_->name) + " takes an IV of " +
                              std::to_string(ivSize()) + " bytes, not " +
                              std::to_string(iv.size())};
  }
  return crypter(iv, false);
}

ShadowCrypterResult ShadowCipher::crypter(std::span<const std::byte> iv, bool encrypt) const {
  std::size_t index = indexOf(*method_);
  const MethodEntry& entry = methodEntries[index];
  auto ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
  switch (entry.engine) {
    case Engine::table:
      return {ShadowCrypter(ShadowCrypter::TableState{table_, encrypt}, iv), ""};
    case Engine::chacha20:
    case Engine::salsa20: {
      ShadowCrypter::SodiumState s{};
      s.salsa = entry.engine == Engine::salsa20;
      std::memcpy(s.key.data(), key_.data(), s.key.size());
      std::memcpy(s.nonce.data(), ivBytes, s.nonce.size());
      return {ShadowCrypter(s, iv), ""};
    }
    case Engine::openssl:
    case Engine::rc4md5:
      break;
  }

  if (!encrypt && entry.engine == Engine::openssl && !iv.empty()) {
    if (const EVP_CIPHER* ecb = CipherLibrary::get().ecbCipher(index)) {
      return cfbDecryptor(ecb, iv);
    }
  }

  const EVP_CIPHER* evp = CipherLibrary::get().cipher(index);
  // rc4-md5 is RC4 with a key of its own for every IV: MD5(key || IV).
  Md5Digest rc4Key;
  const unsigned char* key = key_.data();
  if (entry.engine == Engine::rc4md5) {
    if (!md5({std::span(key_).first(method_->keySize), std::span(ivBytes, iv.size())}, rc4Key)) {
      return {std::nullopt, "MD5 failed"};
    }
    key = rc4Key.data();
  }
  ShadowCrypter::OpenSslState state{
      std::unique_ptr<EVP_CIPHER_CTX, ShadowCrypter::FreeCipherContext>(EVP_CIPHER_CTX_new())};
  bool ok = evp && state.ctx &&
            EVP_CipherInit_ex2(state.ctx.get(), evp, key,
                               entry.engine == Engine::openssl && !iv.empty() ? ivBytes : nullptr,
                               encrypt ? 1 : 0, nullptr) == 1;
  if (!ok) {
    return {std::nullopt,
            withReason(std::string(method_->name) + " could not be set up", takeOpenSslErrors())};
  }
  return {ShadowCrypter(std::move(state), iv), ""};
}

ShadowCrypterResult ShadowCipher::cfbDecryptor(const EVP_CIPHER* ecb,
                                               std::span<const std::byte> iv) const {
  ShadowCrypter::CfbDecryptState state{
      std::unique_ptr<EVP_CIPHER_CTX, ShadowCrypter::FreeCipherContext>(EVP_CIPHER_CTX_new())};
  state.blockSize = iv.size();
  std::memcpy(state.feedback.data(), iv.data(), iv.size());
  bool ok =
      state.ctx &&
      EVP_CipherInit_ex2(state.ctx.get(), ecb, key_.data(), nullptr, 1, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(state.ctx.get(), 0) == 1 &&
      static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(state.ctx.get())) == state.blockSize;
  if (!ok) {
    return {std::nullopt,
            withReason(std::string(method_->name) + " could not be set up", takeOpenSslErrors())};
  }
  return {ShadowCrypter(std::move(state), iv), ""};
}

void ShadowCrypter::FreeCipherContext::operator()(EVP_CIPHER_CTX* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

ShadowCrypter::ShadowCrypter(State state, std::span<const std::byte> iv)
    : state_(std::move(state)), ivSize_(iv.size()) {
  std::copy(iv.begin(), iv.end(), iv_.begin());
}

ShadowCrypter::ShadowCrypter(ShadowCrypter&&) noexcept = default;
ShadowCrypter& ShadowCrypter::operator=(ShadowCrypter&&) noexcept = default;
ShadowCrypter::~ShadowCrypter() = default;

void ShadowCrypter::apply(std::span<std::byte> bytes) {
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  if (auto* table = std::get_if<TableState>(&state_)) {
    const auto& map = table->encrypt ? table->table->encrypt : table->table->decrypt;
    for (auto& b : std::span(data, bytes.size())) b = map[b];
  } else if (auto* sodium = std::get_if<SodiumState>(&state_)) {
    applySodium(*sodium, bytes);
  } else if (auto* cfb = std::get_if<CfbDecryptState>(&state_)) {
    applyCfbDecrypt(*cfb, bytes);
  } else {
    EVP_CIPHER_CTX* ctx = std::get<OpenSslState>(state_).ctx.get();
    std::size_t left = bytes.size();
    while (left > 0) {
      int chunk = static_cast<int>(std::min<std::size_t>(left, INT_MAX / 2));
      int written = 0;
      // CFB and RC4 are stream modes: in place, and every byte in gives one byte out.
      if (EVP_CipherUpdate(ctx, data, &written, data, chunk) != 1 || written != chunk) {
        ERR_clear_error();
        throw std::runtime_error("the shadowsocks stream cipher failed");
      }
      data += chunk;
      left -= chunk;
    }
  }
}

namespace {

void encryptBlocks(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                   std::size_t size) {
  int written = 0;
  if (EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(size)) != 1 ||
      static_cast<std::size_t>(written) != size) {
    ERR_clear_error();
    throw std::runtime_error("the shadowsocks block cipher failed");
  }
}

// A plain loop over distinct arrays, which the compiler turns into wide vector operations.
void xorInto(unsigned char* __restrict data, const unsigned char* __restrict keystream,
             std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) data[i] ^= keystream[i];
}

}  // namespace

// CFB decryption: plain block i = cipher block i XOR E(cipher block i - 1), the IV before the
// first. Every input of E is known up front, so whole runs of blocks go through ECB at once,
// which OpenSSL computes several blocks abreast; CFB's own decryption runs one block after the
// other. The same bytes come out.
void ShadowCrypter::applyCfbDecrypt(CfbDecryptState& s, std::span<std::byte> bytes) {
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  const std::size_t bs = s.blockSize;

  // The ciphertext bytes of a block in progress replace the feedback as they are used, so that
  // it holds the whole block once the block is done.
  auto finishPart = [&](std::size_t take) {
    for (std::size_t i = 0; i < take; ++i) {
      unsigned char c = data[i];
      data[i] = c ^ s.keystream[s.used + i];
      s.feedback[s.used + i] = c;
    }
    s.used = (s.used + take) % bs;
    data += take;
    left -= take;
  };

  if (s.used > 0) finishPart(std::min(left, bs - s.used));
  if (left == 0) return;

  // Whole blocks, a stretch at a time: the keystream of the stretch is E(feedback block)
  // followed by E(every cipher block of the stretch but the last).
  constexpr std::size_t stretch = 8192;
  alignas(16) unsigned char keystream[stretch];
  while (left >= bs) {
    const std::size_t size = std::min(left, stretch) / bs * bs;
    encryptBlocks(s.ctx.get(), keystream, s.feedback.data(), bs);
    if (size > bs) encryptBlocks(s.ctx.get(), keystream + bs, data, size - bs);
    std::memcpy(s.feedback.data(), data + size - bs, bs);
    xorInto(data, keystream, size);
    data += size;
    left -= size;
  }
  // A block begun here: its keystream is kept for the next call.
  if (left > 0) {
    encryptBlocks(s.ctx.get(), s.keystream.data(), s.feedback.data(), bs);
    finishPart(left);
  }
}

void ShadowCrypter::applySodium(SodiumState& s, std::span<std::byte> bytes) {
  auto xorStream = s.salsa ? crypto_stream_salsa20_xor_ic : crypto_stream_chacha20_xor_ic;
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  constexpr std::size_t blockSize = 64;

  // First the rest of a block that the last call began.
  if (s.used > 0) {
    std::size_t take = std::min(left, blockSize - s.used);
    for (std::size_t i = 0; i < take; ++i) data[i] ^= s.keystream[s.used + i];
    s.used += take;
    data += take;
    left -= take;
    if (s.used < blockSize) return;
    s.used = 0;
    ++s.block;
  }
  std::size_t whole = left / blockSize * blockSize;
  if (whole > 0) {
    xorStream(data, data, whole, s.nonce.data(), s.block, s.key.data());
    s.block += whole / blockSize;
    data += whole;
    left -= whole;
  }
  // A block begun here: keep its keystream for the next call.
  if (left > 0) {
    s.keystream.fill(0);
    xorStream(s.keystream.data(), s.keystream.data(), blockSize, s.nonce.data(), s.block,
              s.key.data());
    for (std::size_t i = 0; i < left; ++i) data[i] ^= s.keystream[i];
    s.used = left;
  }
}

}  // namespace skeinlet
