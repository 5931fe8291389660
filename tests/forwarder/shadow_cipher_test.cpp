#include "transport/shadow_cipher.hpp"
#include "scripted_stream.hpp"
#include "transport/shadow_stream.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace skeinlet {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::byte>;

std::string hex(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::byte b : bytes) {
    text += digits[std::to_integer<int>(b) >> 4];
    text += digits[std::to_integer<int>(b) & 15];
  }
  return text;
}

std::string hex(std::string_view text) {
  return hex(std::as_bytes(std::span(text.data(), text.size())));
}

Bytes samplePlainText(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::byte((i * 167 + 13) & 0xff);
  return bytes;
}

// Sizes that start, end and straddle the 64-byte blocks of chacha20 and salsa20 and the 16-
// and 8-byte blocks of the CFB modes; used over and over until the bytes run out.
constexpr std::size_t awkwardChunks[] = {1, 63, 64, 65, 1, 127, 128, 129, 7, 200, 3, 64};
constexpr std::size_t otherChunks[] = {65, 1, 1, 62, 64, 300, 5};

void applyInChunks(ShadowCrypter& crypter, std::span<std::byte> bytes,
                   std::span<const std::size_t> sizes) {
  for (std::size_t done = 0, i = 0; done < bytes.size(); ++i) {
    std::size_t size = std::min(sizes[i % sizes.size()], bytes.size() - done);
    crypter.apply(bytes.subspan(done, size));
    done += size;
  }
}

// The bytes that an independent implementation (tests/forwarder/shadow_reference.py: hashlib,
// the openssl command and a few lines of Python) makes of `plain`.
Bytes referenceEncrypt(std::string_view method, std::string_view password,
                       std::span<const std::byte> iv, std::span<const std::byte> plain) {
  char inputPath[] = "/tmp/shadow-plain-XXXXXX";
  int fd = mkstemp(inputPath);
  if (fd < 0) return {};
  bool written = write(fd, plain.data(), plain.size()) == ssize_t(plain.size());
  close(fd);
  Bytes out;
  if (written) {
    std::string command =
        "/usr/bin/python3 " SKEIN_SOURCE_DIR "/tests/forwarder/shadow_reference.py '" +
        std::string(method) + "' '" + hex(password) + "' '" + hex(iv) + "' < " + inputPath;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        auto chunk = std::as_bytes(std::span(buffer, n));
        out.insert(out.end(), chunk.begin(), chunk.end());
      }
      int status = pclose(pipe);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
    }
  }
  unlink(inputPath);
  return out;
}

struct MethodCase {
  const char* method;
  const char* methodName;  // what the cipher reports
  std::size_t keySize;
  std::size_t ivSize;
};

void PrintTo(const MethodCase& c, std::ostream* out) {
  *out << '"' << c.method << '"';
}

class ShadowMethodTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(ShadowMethodTest, MatchesAnIndependentImplementationInChunksOfAnySize) {
  const MethodCase& c = GetParam();
  // A short password, and a long one with a NUL and a non-ASCII byte whose key takes more
  // than one MD5 round.
  const std::string passwords[] = {"k", "a \0longer p\xe4ssword than one digest"s};
  const Bytes plain = samplePlainText(1500);
  for (const std::string& password : passwords) {
    SCOPED_TRACE(hex(password));
    auto made = ShadowCipher::make(c.method, password);
    ASSERT_TRUE(made.cipher) << made.error;
    const ShadowCipher& cipher = *made.cipher;
    EXPECT_EQ(cipher.method().name, c.methodName);
    EXPECT_EQ(cipher.method().keySize, c.keySize);
    EXPECT_EQ(cipher.ivSize(), c.ivSize);

    auto encryptor = cipher.encryptor();
    ASSERT_TRUE(encryptor.crypter) << encryptor.error;
    ASSERT_EQ(encryptor.crypter->iv().size(), c.ivSize);
    Bytes sent = plain;
    applyInChunks(*encryptor.crypter, sent, awkwardChunks);
    Bytes expected = referenceEncrypt(c.method, password, encryptor.crypter->iv(), plain);
    ASSERT_EQ(expected.size(), plain.size()) << "the reference implementation failed";
    EXPECT_EQ(hex(sent), hex(expected));

    // The peer's side, made afresh from the IV that came in front of the bytes.
    auto peer = ShadowCipher::make(c.method, password);
    ASSERT_TRUE(peer.cipher) << peer.error;
    const std::size_t wholeAtOnce[] = {plain.size()};
    const std::span<const std::size_t> chunkings[] = {otherChunks, wholeAtOnce};
    for (auto chunks : chunkings) {
      auto decryptor = peer.cipher->decryptor(encryptor.crypter->iv());
      ASSERT_TRUE(decryptor.crypter) << decryptor.error;
      Bytes received = sent;
      applyInChunks(*decryptor.crypter, received, chunks);
      EXPECT_EQ(hex(received), hex(plain));
    }
  }
}

// The relay decrypts whole reads of tens of kilobytes at once, most of them starting and ending
// inside a cipher block; the decryptor gives back every byte the encryptor was given.
TEST_P(ShadowMethodTest, DecryptsLongRunsThatStartAndEndInsideABlock) {
  const MethodCase& c = GetParam();
  auto made = ShadowCipher::make(c.method, "k");
  ASSERT_TRUE(made.cipher) << made.error;
  const Bytes plain = samplePlainText(200000);
  auto encryptor = made.cipher->encryptor();
  ASSERT_TRUE(encryptor.crypter) << encryptor.error;
  Bytes sent = plain;
  applyInChunks(*encryptor.crypter, sent, awkwardChunks);
  auto decryptor = made.cipher->decryptor(encryptor.crypter->iv());
  ASSERT_TRUE(decryptor.crypter) << decryptor.error;
  constexpr std::size_t longRuns[] = {5, 65531, 3, 16, 8191, 8193, 100003};
  applyInChunks(*decryptor.crypter, sent, longRuns);
  EXPECT_TRUE(sent == plain) << "the decrypted bytes differ";
}

// A stream cipher must never run twice from the same IV; rc4 and table have none to send.
TEST_P(ShadowMethodTest, EveryEncryptorDrawsAFreshIv) {
  const MethodCase& c = GetParam();
  auto made = ShadowCipher::make(c.method, "k");
  ASSERT_TRUE(made.cipher) << made.error;
  auto first = made.cipher->encryptor();
  auto second = made.cipher->encryptor();
  ASSERT_TRUE(first.crypter && second.crypter);
  if (c.ivSize == 0) {
    EXPECT_TRUE(first.crypter->iv().empty() && second.crypter->iv().empty());
  } else {
    EXPECT_NE(hex(first.crypter->iv()), hex(second.crypter->iv()));
  }
}

// The cipher layer over a connection speaks what the independent implementation speaks: its
// IV, then the cipher stream of everything written, whichever way the bytes were written; and it
// reads the peer's IV and cipher stream however the connection cuts them up.
TEST_P(ShadowMethodTest, TheLayerSpeaksTheReferenceStreamBothWays) {
  const MethodCase& c = GetParam();
  const UserInfo user{.username = c.method, .password = "k", .passwordSet = true};
  const Bytes plain = samplePlainText(70000);
  auto text = [](std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };

  asio::io_context ctx;
  auto sent = std::make_unique<testing::ScriptedStream>(ctx.get_executor(), "");
  testing::ScriptedStream& wire = *sent;
  auto layer = layShadow(StreamPtr(std::move(sent)), user);
  ASSERT_TRUE(layer) << layer.error().message();
  auto writeAllWays = [&]() -> awaitable<error_code> {
    // A copying write, the relay's in-place write of its own buffer (larger than a pooled
    // buffer), then a copying write again.
    if (auto ec = co_await writeAll(**layer, asio::buffer(plain.data(), 100))) co_return ec;
    Bytes relayed(plain.begin() + 100, plain.begin() + 40000);
    if (auto ec = co_await (*layer)->writeAllInPlace(asio::buffer(relayed))) co_return ec;
    co_return co_await writeAll(**layer, asio::buffer(plain.data() + 40000, plain.size() - 40000));
  };
  auto written = testing::runFor(ctx, writeAllWays());
  ASSERT_TRUE(written && !*written) << (written ? written->message() : "no end");
  std::string onWire;
  for (const auto& w : wire.writes()) onWire += w;
  ASSERT_EQ(onWire.size(), c.ivSize + plain.size());
  const auto wireBytes = std::as_bytes(std::span(onWire.data(), onWire.size()));
  const auto iv = wireBytes.first(c.ivSize);
  Bytes expected = referenceEncrypt(c.method, "k", iv, plain);
  ASSERT_EQ(expected.size(), plain.size()) << "the reference implementation failed";
  EXPECT_TRUE(hex(wireBytes.subspan(c.ivSize)) == hex(expected)) << "the cipher streams differ";

  // The peer's side: an IV of its own, then the reference cipher text of its bytes.
  Bytes peerIv(c.ivSize);
  for (std::size_t i = 0; i < peerIv.size(); ++i) peerIv[i] = std::byte(0xA0 + i);
  Bytes peerCipher = referenceEncrypt(c.method, "k", peerIv, plain);
  ASSERT_EQ(peerCipher.size(), plain.size()) << "the reference implementation failed";
  for (std::size_t piece : {std::size_t{3}, std::size_t{5000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    auto received = std::make_unique<testing::ScriptedStream>(
        ctx.get_executor(), text(peerIv) + text(peerCipher), piece);
    auto reader = layShadow(StreamPtr(std::move(received)), user);
    ASSERT_TRUE(reader) << reader.error().message();
    auto readAll = [&]() -> awaitable<std::string> {
      std::string got;
      std::array<char, 4096> buffer;
      for (;;) {
        auto [ec, n] = co_await (*reader)->async_read_some(asio::buffer(buffer), use_nothrow);
        got.append(buffer.data(), n);
        if (ec) co_return got;
      }
    };
    auto got = testing::runFor(ctx, readAll());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == text(plain)) << "read " << got->size() << " of " << plain.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, ShadowMethodTest,
                         ::testing::Values(MethodCase{"rc4", "rc4", 16, 0},
                                           MethodCase{"table", "table", 16, 0},
                                           MethodCase{"", "table", 16, 0},
                                           MethodCase{"aes-128-cfb", "aes-128-cfb", 16, 16},
                                           MethodCase{"aes-192-cfb", "aes-192-cfb", 24, 16},
                                           MethodCase{"aes-256-cfb", "aes-256-cfb", 32, 16},
                                           MethodCase{"des-cfb", "des-cfb", 8, 8},
                                           MethodCase{"bf-cfb", "bf-cfb", 16, 8},
                                           MethodCase{"cast5-cfb", "cast5-cfb", 16, 8},
                                           MethodCase{"rc4-md5", "rc4-md5", 16, 16},
                                           MethodCase{"chacha20", "chacha20", 32, 8},
                                           MethodCase{"salsa20", "salsa20", 32, 8}),
                         [](const auto& info) {
                           std::string name = *info.param.method ? info.param.method : "empty";
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

struct RefusalCase {
  const char* method;
  const char* password;
  const char* error;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << '"' << c.method << "\" with \"" << c.password << '"';
}

class ShadowRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ShadowRefusalTest, RefusesWithItsMessage) {
  const RefusalCase& c = GetParam();
  auto made = ShadowCipher::make(c.method, c.password);
  EXPECT_FALSE(made.cipher);
  EXPECT_EQ(made.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ShadowRefusalTest,
    ::testing::Values(RefusalCase{"aes-256-cfb", "", "empty key"}, RefusalCase{"", "", "empty key"},
                      RefusalCase{"no-such-method", "", "empty key"},
                      RefusalCase{"AES-256-CFB", "k", "Unsupported encryption method: AES-256-CFB"},
                      RefusalCase{"aes-256-cfb ", "k",
                                  "Unsupported encryption method: aes-256-cfb "},
                      RefusalCase{"aes-256-gcm", "k", "Unsupported encryption method: aes-256-gcm"},
                      RefusalCase{"Table", "k", "Unsupported encryption method: Table"}));

TEST(ShadowCipherTest, DecryptorRefusesAnIvOfTheWrongSize) {
  auto made = ShadowCipher::make("aes-128-cfb", "k");
  ASSERT_TRUE(made.cipher) << made.error;
  const std::byte iv[8] = {};
  auto decryptor = made.cipher->decryptor(iv);
  EXPECT_FALSE(decryptor.crypter);
  EXPECT_EQ(decryptor.error, "aes-128-cfb takes an IV of 16 bytes, not 8");
}

// des, bf, cast5 and rc4 come from OpenSSL's legacy provider, a module that an installation
// may lack. In a process of its own that finds no modules, those methods are refused with the
// reason and the others still work.
TEST(ShadowCipherDeathTest, WithoutTheLegacyProviderItsMethodsAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("OPENSSL_MODULES", "/nonexistent-openssl-modules", 1);
        auto legacy = ShadowCipher::make("cast5-cfb", "k");
        auto rc4 = ShadowCipher::make("rc4-md5", "k");
        auto aes = ShadowCipher::make("aes-256-cfb", "k");
        std::fprintf(stderr, "%s\n", legacy.error.c_str());
        bool usable = aes.cipher && aes.cipher->encryptor().crypter;
        std::exit(!legacy.cipher && !rc4.cipher && usable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "cast5-cfb is not available: OpenSSL's legacy provider could not be loaded");
}

}  // namespace
}  // namespace skeinlet
