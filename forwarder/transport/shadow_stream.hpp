// The shadowsocks cipher layer: a Stream over any lower stream whose bytes travel encrypted
// with one of the stream methods of shadow_cipher.hpp.
#pragma once

#include "config/url.hpp"
#include "core/stream.hpp"
#include "transport/shadow_cipher.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace skeinlet {

using boost::system::result;

// What goes down is this side's IV followed by everything written, encrypted; what comes up is
// the peer's IV followed by everything it wrote, encrypted. The IV goes out with the first
// write, and the peer's IV is read by the first read before it hands anything out.
//
// A write through async_write_some encrypts a copy and leaves the caller's bytes alone; the
// relay's writeAllInPlace encrypts its own buffer where it lies. Reads decrypt in place in the
// reader's buffer. Each direction ends on its own: shutdownSend passes the end below.
class ShadowStream final : public Stream {
 public:
  ShadowStream(StreamPtr lower, ShadowCipher cipher, ShadowCrypter encryptor);

  executor_type get_executor() override { return lower_->get_executor(); }
  void close() override { lower_->close(); }
  void abort() override { lower_->abort(); }
  void cancel() override { lower_->cancel(); }
  awaitable<error_code> shutdownSend() override { return lower_->shutdownSend(); }
  awaitable<error_code> writeAllInPlace(asio::mutable_buffer buffer) override;
  tcp::endpoint localEndpoint() const override { return lower_->localEndpoint(); }
  tcp::endpoint remoteEndpoint() const override { return lower_->remoteEndpoint(); }
  // This layer keeps nothing back: every byte that arrives below is handed out by the next read.
  tcp::socket* readinessSocket() override { return lower_->readinessSocket(); }
  bool prefersLargeSpans() const override { return true; }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  void readPeerIv(asio::mutable_buffer buffer, IoHandler handler);
  // Makes the decryptor once the peer's IV is complete.
  error_code startDecrypting();
  void fail(IoHandler handler, error_code ec);
  // Decrypts or encrypts where the bytes lie; an error instead of the cipher's exception.
  error_code decrypt(std::span<std::byte> bytes);
  error_code encrypt(std::span<std::byte> bytes);

  StreamPtr lower_;
  ShadowCipher cipher_;
  ShadowCrypter encryptor_;
  bool ivSent_ = false;
  std::optional<ShadowCrypter> decryptor_;
  std::array<std::byte, maxShadowIvSize> peerIv_{};
  std::size_t peerIvHave_ = 0;
};

// Lays the cipher layer of a node or hop over `conn`: the user name names the method, the
// password is the key (empty when none was given). The cipher, and so the key, is made afresh
// each time. The error is the cipher facility's refusal, such as "empty key" or
// "Unsupported encryption method: NAME"; `conn` is closed then.
result<StreamPtr> layShadow(StreamPtr conn, const UserInfo& user);

// An error whose text is one the cipher facility gave. The texts come from the node options
// and a few fixed reasons, so the few distinct ones are kept for the life of the process.
error_code shadowError(std::string_view text);

}  // namespace skeinlet
