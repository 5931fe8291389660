#include "config/node.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <mutex>

namespace skeinlet {

// ---------------------------------------------------------------------------------------------
// Option values and the option parser.

std::string strSlice::text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += values[i];
  }
  return out + "]";
}

std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), text) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), text) != std::end(no)) return false;
  return std::nullopt;
}

void OptionSet::add(Option option) { options_.push_back(std::move(option)); }

void OptionSet::addStrings(const std::string& name, strSlice* target, const std::string& help) {
  add({.name = name,
       .valueWord = "value",
       .help = help,
       .set = [target](const std::string& v) {
         target->values.push_back(v);
         return std::string();
       }});
}

void OptionSet::addBool(const std::string& name, bool* target, const std::string& help) {
  add({.name = name, .help = help, .isBool = true, .set = [target](const std::string& v) {
         auto b = parseBool(v);
         if (!b) return std::string("parse error");
         *target = *b;
         return std::string();
       }});
}

const OptionSet::Option* OptionSet::find(std::string_view name) const {
  for (const auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

OptionSet::Result OptionSet::parse(const std::vector<std::string>& args) {
  Result result;
  setNames_.clear();
  std::size_t i = 0;
  auto fail = [&](std::string message) {
    result.outcome = Outcome::failed;
    result.message = std::move(message);
    return result;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* option = find(name);
    if (!option) {
      if (name == "help" || name == "h") {
        result.outcome = Outcome::help;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (option->isBool) {
      std::string error = option->set(value.value_or("true"));
      if (!error.empty()) {
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: {}", *value, name, error));
      }
    } else {
      if (!value) {
        if (i >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[i++];
      }
      std::string error = option->set(*value);
      if (!error.empty()) {
        return fail(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, error));
      }
    }
    if (std::find(setNames_.begin(), setNames_.end(), name) == setNames_.end()) {
      setNames_.push_back(name);
    }
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string OptionSet::listing() const {
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out;
  for (const Option* o : sorted) {
    std::string line = "  -" + o->name;
    if (!o->valueWord.empty()) line += " " + o->valueWord;
    // A one-letter option without a value keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o->help;
    if (!o->defaultText.empty()) {
      line += o->quoteDefault ? fmt::format(" (default \"{}\")", o->defaultText)
                              : fmt::format(" (default {})", o->defaultText);
    }
    out += line + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// URLs.

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Part { host, userinfo, path };

// Characters that a host may hold as they are.
bool hostByteAllowed(char c) {
  if (isAlnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

struct Decoded {
  std::string text;
  std::string error;
};

Decoded percentDecode(std::string_view s, Part part) {
  Decoded out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        std::string bad(s.substr(i, std::min<std::size_t>(3, s.size() - i)));
        out.error = fmt::format("invalid URL escape \"{}\"", bad);
        return out;
      }
      // In a host an escape may only stand for a byte outside ASCII, or for "%" itself.
      if (part == Part::host && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        out.error = fmt::format("invalid URL escape \"{}\"", std::string(s.substr(i, 3)));
        return out;
      }
      out.text += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (part == Part::host && static_cast<unsigned char>(c) < 0x80 && !hostByteAllowed(c)) {
      out.error = fmt::format("invalid character \"{}\" in host name", std::string(1, c));
      return out;
    }
    out.text += c;
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

std::string parseHost(std::string_view host, std::string& error) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) {
      error = "missing ']' in host";
      return {};
    }
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      error = fmt::format("invalid port \"{}\" after host", std::string(colonPort));
      return {};
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      error = fmt::format("invalid port \"{}\" after host", std::string(colonPort));
      return {};
    }
  }
  auto decoded = percentDecode(host, Part::host);
  error = decoded.error;
  return decoded.text;
}

}  // namespace

UrlResult parseUrl(std::string_view text) {
  UrlResult result;
  auto fail = [&](std::string error) {
    result.error = std::move(error);
    return result;
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  // The fragment and the query are accepted and ignored.
  text = text.substr(0, text.find('#'));

  ParsedUrl url;
  std::string_view rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      url.scheme = std::string(text.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = text.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    url.hasQuery = true;
    rest = rest.substr(0, q);
  }

  if (url.scheme.empty() && !rest.starts_with('/')) {
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    auto authorityEnd = rest.find('/', 2);
    std::string_view authority = rest.substr(2, authorityEnd == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : authorityEnd - 2);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    std::string_view hostPart = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostPart = authority.substr(at + 1);
      if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
      UserInfo user;
      auto colon = userinfo.find(':');
      auto name = percentDecode(userinfo.substr(0, colon), Part::userinfo);
      if (!name.error.empty()) return fail(name.error);
      user.username = name.text;
      if (colon != std::string_view::npos) {
        auto pass = percentDecode(userinfo.substr(colon + 1), Part::userinfo);
        if (!pass.error.empty()) return fail(pass.error);
        user.password = pass.text;
        user.passwordSet = true;
      }
      url.user = user;
    }
    std::string error;
    url.host = parseHost(hostPart, error);
    if (!error.empty()) return fail(error);
  }
  auto path = percentDecode(rest, Part::path);
  if (!path.error.empty()) return fail(path.error);
  url.rawPath = std::string(rest);
  result.url = std::move(url);
  return result;
}

std::string UserInfo::urlText() const {
  auto escape = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (isAlnum(static_cast<char>(c)) ||
          std::string_view("-_.~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string out = escape(username);
  if (passwordSet) out += ":" + escape(password);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Nodes.

namespace {

std::vector<std::string> splitPlus(const std::string& scheme) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = scheme.find('+', start);
    parts.push_back(scheme.substr(start, plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return parts;
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

NodeResult parseNode(std::string_view text, std::shared_ptr<const TlsCertificate> cert) {
  NodeResult result;
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "auto://" + full;
  auto parsed = parseUrl(full);
  if (!parsed.url) {
    result.error = parsed.error;
    return result;
  }
  Args node;
  node.Addr = parsed.url->host;
  node.User = parsed.url->user;
  node.Cert = std::move(cert);

  auto parts = splitPlus(parsed.url->scheme);
  if (parts.size() == 1) {
    node.Protocol = node.Transport = parts[0];
  } else if (parts.size() == 2) {
    node.Protocol = parts[0];
    node.Transport = parts[1];
  }

  if (node.Protocol == "https") {
    node.Protocol = "http";
    node.Transport = "tls";
  } else if (node.Protocol != "http" && node.Protocol != "socks" && node.Protocol != "socks5" &&
             node.Protocol != "ss") {
    node.Protocol.clear();
  }

  const std::string& t = node.Transport;
  if (t == "ws" || t == "wss" || t == "tls") {
    // kept
  } else if (t == "https") {
    node.Protocol = "http";
    node.Transport = "tls";
  } else if (t == "tcp" || t == "udp" || t == "rtcp" || t == "rudp") {
    node.Remote = trimSlashes(parsed.url->rawPath);
  } else {
    node.Transport.clear();
  }
  result.node = std::move(node);
  return result;
}

std::vector<Args> parseArgs(const std::vector<std::string>& texts,
                            std::shared_ptr<const TlsCertificate> cert) {
  std::vector<Args> nodes;
  for (const auto& text : texts) {
    auto parsed = parseNode(text, cert);
    if (!parsed.node) {
      VLOG(2) << parsed.error;
      continue;
    }
    nodes.push_back(std::move(*parsed.node));
  }
  return nodes;
}

// ---------------------------------------------------------------------------------------------
// Connections.

namespace {
class ForwarderCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "skeinlet"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::notTcp:
        return "Not a TCP connection";
      case Errc::transportUnsupported:
        return "this listener transport is not supported by this build";
      case Errc::hopUnsupported:
        return "websocket and shadowsocks hops are not supported by this build";
      case Errc::serviceUnavailable:
        return "Service unavailable";
      case Errc::handshakeTimedOut:
        return "no complete request in time";
    }
    return "unknown error";
  }
};
}  // namespace

namespace {
// An error value names a status line kept in a table, so that its text outlives the reply it
// came from. The table keeps each distinct line once and is bounded, since every hop can send
// lines of its own: past the bound, and for a reason too long to keep, the error carries the
// code alone and its text has the standard reason.
class HttpStatusCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http-status"; }

  std::string message(int ev) const override {
    if (ev >= firstKept) {
      std::lock_guard lock(mutex_);
      auto index = static_cast<std::size_t>(ev - firstKept);
      if (index < lines_.size()) return lines_[index];
    }
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(ev));
    return fmt::format("{} {}", ev, std::string_view(reason.data(), reason.size()));
  }

  int value(unsigned status, std::string_view reason) {
    if (reason.size() > maxReason) return static_cast<int>(status);
    std::string line = fmt::format("{} {}", status, reason);
    std::lock_guard lock(mutex_);
    auto found = std::find(lines_.begin(), lines_.end(), line);
    if (found == lines_.end()) {
      if (lines_.size() == maxLines) return static_cast<int>(status);
      found = lines_.insert(lines_.end(), std::move(line));
    }
    return firstKept + static_cast<int>(found - lines_.begin());
  }

 private:
  // Above every status code (three digits).
  static constexpr int firstKept = 1000;
  static constexpr std::size_t maxLines = 256;
  static constexpr std::size_t maxReason = 256;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

HttpStatusCategory& httpStatusCategory() {
  static HttpStatusCategory category;
  return category;
}
}  // namespace

error_code httpStatusError(unsigned status, std::string_view reason) {
  auto& category = httpStatusCategory();
  return {category.value(status, reason), category};
}

const boost::system::error_category& forwarderCategory() {
  static const ForwarderCategory category;
  return category;
}

error_code setKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return ec;
  int secs = static_cast<int>(period.count());
  auto fd = socket.native_handle();
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return error_code(errno, boost::system::system_category());
  }
  return {};
}

error_code setKeepAlive(Stream& stream, std::chrono::seconds period) {
  tcp::socket* socket = stream.tcpSocket();
  if (!socket) return Errc::notTcp;
  return setKeepAlive(*socket, period);
}

}  // namespace skeinlet
