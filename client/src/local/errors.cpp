/*
 * Supplies the texts behind client_errc: make_error_code pairs a value with the category defined
 * here, and printing the error's message() ends in its switch.
 */
#include "local/errors.hpp"

namespace ambrell {
namespace {

class ClientCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ambrell"; }
  std::string message(int value) const override {
    switch (static_cast<client_errc>(value)) {
      case client_errc::no_free_port:
        return "No free port found";
      case client_errc::address_refused:
        return "upstream address refused";
      case client_errc::exiting:
        return "the client is exiting";
    }
    return "unknown client error";
  }
};

}  // namespace

const boost::system::error_category& client_category() noexcept {
  // One shared instance, because Boost tells categories without an id apart by address.
  static const ClientCategory category;
  return category;
}

}  // namespace ambrell
