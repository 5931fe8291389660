// Option values, the option parser, node URLs, keep-alive and the two-way relay.
#pragma once

#include "core/stream.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skeinlet {

inline constexpr const char* programVersion = "2.1";
inline constexpr std::chrono::seconds keepAlivePeriod{180};
inline constexpr std::chrono::seconds chainDialTimeout{90};
inline constexpr std::size_t relayBufferSize = 32768;
inline constexpr std::size_t httpReaderSize = 4096;
// How long a client may take from connecting to its first complete request: the HTTP request
// head, or the SOCKS5 method offer, user/password step and request (for the listeners still to
// come, the shadowsocks header or the websocket upgrade). Generous, as in common proxies: it
// only ends connections that hold resources and never get to the point.
inline constexpr std::chrono::minutes clientHandshakeTimeout{5};

// ---------------------------------------------------------------------------------------------
// Option values and the option parser.

// A repeatable option: every use appends its text.
struct strSlice {
  std::vector<std::string> values;
  std::string text() const;
};

class OptionSet {
 public:
  // Returns an empty text on success, else why the value was refused.
  using Setter = std::function<std::string(const std::string& value)>;

  struct Option {
    std::string name;
    std::string valueWord;  // empty for a boolean option
    std::string help;
    std::string defaultText;  // as shown in the listing; empty when it is the zero value
    bool quoteDefault = false;
    bool isBool = false;
    Setter set;
  };

  void add(Option option);
  void addStrings(const std::string& name, strSlice* target, const std::string& help);
  void addBool(const std::string& name, bool* target, const std::string& help);

  enum class Outcome { parsed, help, failed };
  struct Result {
    Outcome outcome = Outcome::parsed;
    std::string message;  // the parser's message on failure
    std::vector<std::string> rest;  // arguments after the options
  };
  Result parse(const std::vector<std::string>& args);

  // How many distinct options the last parse set.
  std::size_t setCount() const { return setNames_.size(); }
  // Every option in byte order of its name, in the usual two-line layout.
  std::string listing() const;

 private:
  const Option* find(std::string_view name) const;
  std::vector<Option> options_;
  std::vector<std::string> setNames_;
};

// Parses a boolean as the option parser accepts it (1, t, T, TRUE, true, True and the false forms).
std::optional<bool> parseBool(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Nodes.

struct UserInfo {
  std::string username;
  std::string password;
  bool passwordSet = false;

  // The user information in URL text form: name, and ":" and password when one was given,
  // every byte other than a letter, a digit or - _ . ~ $ & + , ; = written as %XX.
  std::string urlText() const;
};

struct TlsCertificate;

struct Args {
  std::string Addr;
  std::string Protocol;
  std::string Transport;
  std::string Remote;
  std::optional<UserInfo> User;
  std::shared_ptr<const TlsCertificate> Cert;
};

// The parts of a URL in the generic syntax that nodes use.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::optional<UserInfo> user;
  std::string host;  // host and port, percent-decoded
  std::string rawPath;
  std::string rawQuery;
  bool hasQuery = false;  // a "?" was there, even with nothing after it
};

// Parses a URL; on failure the text is the reason (without the URL itself).
struct UrlResult {
  std::optional<ParsedUrl> url;
  std::string error;
};
UrlResult parseUrl(std::string_view text);

// One node from its text, or the reason it was refused.
struct NodeResult {
  std::optional<Args> node;
  std::string error;
};
NodeResult parseNode(std::string_view text, std::shared_ptr<const TlsCertificate> cert);

// The nodes of the texts that parse, in order; the others are logged at verbosity 2.
std::vector<Args> parseArgs(const std::vector<std::string>& texts,
                            std::shared_ptr<const TlsCertificate> cert);

// ---------------------------------------------------------------------------------------------
// Connections.

// Switches TCP keep-alive on with the given period; "Not a TCP connection" for other layers.
error_code setKeepAlive(Stream& stream, std::chrono::seconds period);
error_code setKeepAlive(tcp::socket& socket, std::chrono::seconds period);

// Relays both ways until one direction fails, or both have ended. A clean end of one direction
// is passed on as a half-close where the other stream can take it; where it cannot, the relay
// ends. Closes neither stream.
awaitable<error_code> Transport(Stream& a, Stream& b);

// For a relay that carries a request `b` has to answer: when nothing at all has come from `b`
// within `limit`, the relay ends with timed_out and `a` receives `fallback` before it closes.
struct AnswerDeadline {
  std::chrono::steady_clock::duration limit;
  std::string_view fallback;
};

// The same relay on tasks of its own that own both streams: it returns at once, and the
// streams close when the relay has ended, after `onEnd` has run with the relay's result.
void startRelay(StreamPtr a, StreamPtr b, std::function<void(error_code)> onEnd,
                std::optional<AnswerDeadline> deadline = std::nullopt);

// Error values of the forwarder's own (texts reach the log lines).
enum class Errc {
  notTcp = 1,
  transportUnsupported,
  hopUnsupported,
  serviceUnavailable,
  handshakeTimedOut,
};
const boost::system::error_category& forwarderCategory();
inline error_code make_error_code(Errc e) { return {static_cast<int>(e), forwarderCategory()}; }

// The refusal of an upstream HTTP proxy: its text is the status code and the reason as the
// proxy sent it ("407 Go Away Now").
error_code httpStatusError(unsigned status, std::string_view reason);

}  // namespace skeinlet

template <>
struct boost::system::is_error_code_enum<skeinlet::Errc> : std::true_type {};
