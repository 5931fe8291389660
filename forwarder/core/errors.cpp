/*
 * Gives the forwarder's own error values a category and texts, so that they travel as ordinary
 * error codes beside those of the system and Asio.
 */
#include "core/errors.hpp"

#include <string>

namespace skeinlet {

namespace {
class ForwarderCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "skeinlet"; }
  std::string message(int ev) const override {
    // There is no default case, so compilers can warn about an enumerator without a text; unlisted
    // numbers fall through to "unknown error".
    switch (static_cast<Errc>(ev)) {
      case Errc::notTcp:
        return "Not a TCP connection";
      case Errc::transportUnsupported:
        return "this listener transport is not supported by this build";
      case Errc::serviceUnavailable:
        return "Service unavailable";
      case Errc::handshakeTimedOut:
        return "no complete request in time";
      case Errc::udpAssociateRefused:
        return "udp associate error";
      case Errc::udpTunnelRefused:
        return "failure";
      case Errc::truncated:
        return "connection cut short";
    }
    return "unknown error";
  }
};
}  // namespace

const boost::system::error_category& forwarderCategory() {
  // One shared instance, because categories without an id compare by address.
  static const ForwarderCategory category;
  return category;
}

}  // namespace skeinlet
