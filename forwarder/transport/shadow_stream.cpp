#include "transport/shadow_stream.hpp"

#include "core/pool.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace skeinlet {

namespace {

class ShadowErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "shadowsocks"; }
  std::string message(int value) const override {
    std::lock_guard lock(mutex_);
    if (value < 1 || static_cast<std::size_t>(value) > texts_.size()) return "shadowsocks error";
    return texts_[value - 1];
  }
  int valueOf(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto known = std::find(texts_.begin(), texts_.end(), text);
    if (known == texts_.end()) known = texts_.insert(texts_.end(), std::string(text));
    return static_cast<int>(known - texts_.begin()) + 1;  // 0 is success
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
};

ShadowErrorCategory& shadowCategory() {
  static ShadowErrorCategory category;
  return category;
}

std::span<std::byte> bytesOf(asio::mutable_buffer buffer) {
  return {static_cast<std::byte*>(buffer.data()), buffer.size()};
}

}  // namespace

error_code shadowError(std::string_view text) {
  return error_code(shadowCategory().valueOf(text), shadowCategory());
}

result<StreamPtr> layShadow(StreamPtr conn, const UserInfo& user) {
  auto made = ShadowCipher::make(user.username, user.password);
  if (!made.cipher) return shadowError(made.error);
  auto encryptor = made.cipher->encryptor();
  if (!encryptor.crypter) return shadowError(encryptor.error);
  return StreamPtr(std::make_unique<ShadowStream>(std::move(conn), std::move(*made.cipher),
                                                  std::move(*encryptor.crypter)));
}

ShadowStream::ShadowStream(StreamPtr lower, ShadowCipher cipher, ShadowCrypter encryptor)
    : lower_(std::move(lower)), cipher_(std::move(cipher)), encryptor_(std::move(encryptor)) {}

void ShadowStream::fail(IoHandler handler, error_code ec) {
  asio::post(get_executor(), asio::append(std::move(handler), ec, std::size_t{0}));
}

error_code ShadowStream::startDecrypting() {
  auto made = cipher_.decryptor(std::span(peerIv_).first(peerIvHave_));
  if (!made.crypter) return shadowError(made.error);
  decryptor_.emplace(std::move(*made.crypter));
  return {};
}

namespace {

// The cipher facility reports a failure by throwing; here it becomes the operation's error, as
// the stream cannot go on once its cipher has stopped.
error_code applyCrypter(ShadowCrypter& crypter, std::span<std::byte> bytes) {
  try {
    crypter.apply(bytes);
    return {};
  } catch (const std::exception& e) {
    return shadowError(e.what());
  }
}

}  // namespace

error_code ShadowStream::decrypt(std::span<std::byte> bytes) {
  return applyCrypter(*decryptor_, bytes);
}

error_code ShadowStream::encrypt(std::span<std::byte> bytes) {
  return applyCrypter(encryptor_, bytes);
}

void ShadowStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (!decryptor_) return readPeerIv(buffer, std::move(handler));
  // Decrypted where it landed. Completions after close run with nothing read: only a read that
  // brought bytes, on a stream that is still there, touches the decryptor.
  lower_->async_read_some(
      buffer, continueWith(std::move(handler),
                           [this, buffer](IoHandler handler, error_code ec, std::size_t n) mutable {
                             if (n > 0) {
                               if (auto fault = decrypt(bytesOf(buffer).first(n)))
                                 return std::move(handler)(fault, 0);
                             }
                             std::move(handler)(ec, n);
                           }));
}

// The peer's IV comes in front of its first byte, in as many pieces as the lower stream hands
// out. It is read into the reader's own buffer, so that the bytes behind it in the same read
// are handed out at once.
void ShadowStream::readPeerIv(asio::mutable_buffer buffer, IoHandler handler) {
  if (peerIvHave_ == cipher_.ivSize()) {
    if (auto ec = startDecrypting()) return fail(std::move(handler), ec);
    return readSome(buffer, std::move(handler));
  }
  if (buffer.size() == 0) return lower_->async_read_some(buffer, std::move(handler));
  lower_->async_read_some(
      buffer, continueWith(std::move(handler),
                           [this, buffer](IoHandler handler, error_code ec, std::size_t n) mutable {
                             // A read that brought nothing may complete after the stream has gone:
                             // leave it alone.
                             if (n == 0)
                               return std::move(handler)(ec ? ec : error_code(asio::error::eof), 0);
                             auto bytes = bytesOf(buffer).first(n);
                             const std::size_t take = std::min(n, cipher_.ivSize() - peerIvHave_);
                             std::copy_n(bytes.begin(), take, peerIv_.begin() + peerIvHave_);
                             peerIvHave_ += take;
                             const std::size_t behind = n - take;
                             if (behind > 0) {
                               if (auto fault = startDecrypting())
                                 return std::move(handler)(fault, 0);
                               std::memmove(bytes.data(), bytes.data() + take, behind);
                               if (auto fault = decrypt(bytes.first(behind)))
                                 return std::move(handler)(fault, 0);
                               return std::move(handler)(ec, behind);
                             }
                             if (ec) return std::move(handler)(ec, 0);
                             readPeerIv(buffer, std::move(handler));
                           }));
}

// Encrypts a copy in a pooled buffer, the IV in front of the first one, and writes all of it
// before it completes: once encrypted, bytes must go out, as the cipher stream has moved on.
void ShadowStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  auto scratch = tcpPool().take();
  std::span<const std::byte> iv;
  if (!ivSent_) iv = encryptor_.iv();
  ivSent_ = true;
  const std::size_t take = std::min(buffer.size(), scratch.size() - iv.size());
  auto out = bytesOf(scratch.buffer());
  std::copy(iv.begin(), iv.end(), out.begin());
  std::memcpy(out.data() + iv.size(), buffer.data(), take);
  if (auto fault = encrypt(out.subspan(iv.size(), take))) return fail(std::move(handler), fault);
  const auto whole = asio::buffer(scratch.data(), iv.size() + take);
  asio::async_write(
      *lower_, whole,
      continueWith(std::move(handler),
                   [ivSize = iv.size(), take, scratch = std::move(scratch)](
                       IoHandler handler, error_code ec, std::size_t written) mutable {
                     scratch.release();
                     std::size_t done = written > ivSize ? std::min(written - ivSize, take) : 0;
                     std::move(handler)(ec, done);
                   }));
}

awaitable<error_code> ShadowStream::writeAllInPlace(asio::mutable_buffer buffer) {
  if (!ivSent_) {
    // The first write carries the IV in front: that one goes through a copy.
    auto [ec, n] = co_await async_write_some(buffer, use_nothrow);
    if (ec) co_return ec;
    buffer += n;
    if (buffer.size() == 0) co_return error_code{};
  }
  if (auto fault = encrypt(bytesOf(buffer))) co_return fault;
  co_return co_await lower_->writeAllInPlace(buffer);
}

}  // namespace skeinlet
