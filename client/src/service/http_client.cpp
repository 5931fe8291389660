/*
 * Runs blocking GET and POST requests through one common path that checks the headers and URL,
 * sets up a libcurl handle, performs the transfer and returns decoded text or a TransportError.
 * While curl_easy_perform runs, the header, body and progress callbacks share one Transfer: the
 * header callback follows the reply heads and moves the deadline from head to body, the body
 * callback collects bytes up to the bound, and the progress callback aborts once the deadline has
 * passed. The outcome is read from that Transfer first and from libcurl's result code second.
 */
#include "service/http_client.hpp"

#include "platform/text.hpp"
#include "service/form_encoding.hpp"
#include "service/proxy_lookup.hpp"
#include "service/text_decoding.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace ambrell {
namespace {

using Clock = std::chrono::steady_clock;

// Guards currentLimits, which a request may read on one thread while another replaces it.
std::mutex limitsMutex;
RequestLimits currentLimits;

// Returns a copy, so a request keeps the limits it started with even if they are replaced while it
// runs.
RequestLimits requestLimits() {
  std::lock_guard lock(limitsMutex);
  return currentLimits;
}

// Owns one libcurl easy handle and the lists it points at.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Strings handed out by curl_url_get must be released with curl_free, not delete.
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// The state of one request as the callbacks see it.
struct Transfer {
  RequestLimits limits;
  Clock::time_point deadline;
  // False while the head's limit applies; it also selects the wording of the timeout error.
  bool bodyPhase = false;
  bool timedOut = false;
  bool bodyTooLarge = false;
  long status = 0;
  bool hasLocation = false;
  std::string contentType;
  std::string body;
};

// End of one reply head: a redirect that will be followed stays in the head's time, the
// final reply starts the body's.
void onHeadEnd(Transfer& transfer) {
  // Another head follows an interim reply such as 100, so the head's deadline keeps running.
  if (transfer.status >= 100 && transfer.status < 200) return;  // interim reply
  // A 302 with a Location leads to a further request; a 3xx without one has nowhere to go and
  // counts as the final reply.
  if (transfer.status >= 300 && transfer.status < 400 && transfer.hasLocation) return;
  transfer.bodyPhase = true;
  // The body gets its full limit from here, however long the head took: with 30 s each, a head
  // that ends after 20 s moves the deadline from 30 s to 50 s.
  transfer.deadline = Clock::now() + transfer.limits.body;
  transfer.body.clear();
}

// libcurl passes one complete header line per call, for each reply of a redirect chain. Returning
// anything but the full length would abort the transfer.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto blank = line.find(' ');
    // In "HTTP/1.1 302 Found" the blank is at index 8, so the number is read from index 9 and
    // gives 302.
    transfer.status = blank == std::string_view::npos ? 0 : std::atol(line.data() + blank + 1);
    // A status line starts a new head, so a Location or Content-Type from the reply before it must
    // not carry over.
    transfer.hasLocation = false;
    transfer.contentType.clear();
  } else if (trim_ascii_whitespace(line).empty()) {
    onHeadEnd(transfer);
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string name = ascii_lower_case(trim_ascii_whitespace(line.substr(0, colon)));
    if (name == "location") transfer.hasLocation = true;
    if (name == "content-type")
      transfer.contentType = trim_ascii_whitespace(line.substr(colon + 1));
  }
  return size * count;
}

// Returning less than the length offered makes libcurl fail the transfer with a write error.
size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // The body never exceeds the bound, so the subtraction cannot wrap. With 16777000 of the
  // 16777216 bytes held, a chunk of 216 still fits and one of 217 is refused.
  if (length > maxReplyBodyBytes - transfer.body.size()) {
    transfer.bodyTooLarge = true;
    return 0;  // aborts the transfer before the body grows past the bound
  }
  transfer.body.append(data, length);
  return length;
}

std::string bodyTooLargeDescription() {
  return "The reply body is larger than " + std::to_string(maxReplyBodyBytes / (1024 * 1024)) +
         " MiB";
}

// libcurl also calls this regularly while no data moves, which is how a stalled peer runs into the
// deadline.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (Clock::now() <= transfer.deadline) return 0;
  transfer.timedOut = true;
  return 1;  // aborts the transfer
}

// Header names are tokens; values may hold a tab but no other control character, so a value
// can never end the header and start another.
std::optional<std::string> headerProblem(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of(" \t\r\n:;") != std::string::npos) {
      return "invalid header name \"" + name + "\"";
    }
    // The name is included so that control characters the test above does not list are refused
    // there too.
    for (const char c : name + value) {
      // Without the cast, UTF-8 bytes from 0x80 up could be negative and pass for control
      // characters.
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        return "the value of header " + name + " holds a control character";
      }
    }
  }
  return std::nullopt;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Returns none when the URL cannot be parsed and puts the reason in `problem`. That stays empty if
// libcurl gave no handle, and perform then uses a general text.
std::optional<UrlParts> splitUrl(const std::string& url, std::string& problem) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  // With no flags set, a URL without a scheme is refused rather than completed with a guessed one.
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0)) {
    problem = std::string("URL rejected: ") + curl_url_strerror(rc);
    return std::nullopt;
  }
  UrlParts parts;
  for (auto [part, target] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), part, &raw, 0) == CURLUE_OK) {
      std::unique_ptr<char, CurlFree> text(raw);
      *target = text.get();
    }
  }
  // "[::1]" becomes "::1", so that bypass entries written without brackets can match it.
  if (parts.host.size() > 2 && parts.host.front() == '[') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

// Global set-up has to happen before any handle is made; call_once lets concurrent first requests
// wait for it. The result is never null, because a failure to create the handle ends the process.
CURL* newClient() {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* handle = curl_easy_init();
  if (!handle) {
    std::cerr << "Failed to set up the HTTP client\n";
    std::exit(EXIT_FAILURE);
  }
  return handle;
}

// A null form means GET. The strings, lists and Transfer that libcurl is pointed at live in this
// frame, so they last until curl_easy_perform has returned.
RequestResult perform(std::string_view urlText, const FormMap* form,
                      const std::optional<HeaderMap>& headers,
                      const std::optional<std::string>& proxy) {
  const std::string url(urlText);
  // Tested before any handle exists, so a bad header fails without network traffic.
  if (headers) {
    if (auto problem = headerProblem(*headers)) return TransportError{*problem};
  }
  std::string problem;
  const auto parts = splitUrl(url, problem);
  if (!parts) return TransportError{problem.empty() ? "URL rejected" : problem};

  std::unique_ptr<CURL, CurlDeleter> client(newClient());
  CURL* curl = client.get();
  char errorText[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.limits = requestLimits();
  transfer.deadline = Clock::now() + transfer.limits.head;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  // Keeps libcurl from using signals for timeouts, which do not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Holds redirects to the same two schemes, so a reply cannot lead to a file: URL.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trusted roots are the system's, or those the standard OpenSSL variables name.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  }
  if (const char* folder = std::getenv("SSL_CERT_DIR"); folder && *folder) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, folder);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Despite its name this switches the progress callback on; by default libcurl does not call it.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // A backstop in case the progress callback is not reached.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((transfer.limits.head + transfer.limits.body).count() + 1000));
  // Otherwise a proxy's 200 reply to CONNECT would reach onHeaderLine and start the body's time
  // before the service has answered.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A reply that announces a body above the bound is refused before any of it is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReplyBodyBytes));

  std::string proxyText;
  // A given proxy replaces the system lookup even when it is empty, so an empty one forces a
  // direct connection.
  if (proxy) {
    proxyText = *proxy;
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");  // every host, whatever NO_PROXY says
  } else if (auto system = system_proxy_for(parts->scheme, parts->host)) {
    proxyText = *system;
  }
  // Set even when empty, because libcurl reads the proxy variables itself if the option is left
  // alone.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxyText.c_str());  // "" is a direct connection

  curl_slist* rawHeaders = nullptr;
  auto addHeader = [&rawHeaders](const std::string& line) {
    // The list keeps its own copy of the line, so callers may pass temporaries.
    rawHeaders = curl_slist_append(rawHeaders, line.c_str());
  };
  bool acceptGiven = false;
  if (headers) {
    for (const auto& [name, value] : *headers) {
      const std::string lowerName = ascii_lower_case(name);
      if (form && lowerName == "content-type") continue;  // the form's own replaces it
      acceptGiven = acceptGiven || lowerName == "accept";
      // "Name;" is libcurl's way to send a header with an empty value.
      addHeader(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  if (!acceptGiven) addHeader("Accept: */*");
  // libcurl does not copy CURLOPT_POSTFIELDS, so the body is declared outside the block and
  // outlives the transfer.
  std::string formBody;
  if (form) {
    formBody = form_urlencode(*form);
    addHeader("Content-Type: application/x-www-form-urlencoded");
    // A name with nothing after the colon removes libcurl's own header, so a large form is sent
    // without waiting for a 100 reply.
    addHeader("Expect:");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(formBody.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, formBody.c_str());
  }
  // Takes ownership once the list is complete and frees it on each return below.
  std::unique_ptr<curl_slist, SlistDeleter> headerList(rawHeaders);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());

  const CURLcode rc = curl_easy_perform(curl);
  // An abort by a callback reaches rc only as a general code, so the flags are tested first to
  // give the precise reason.
  if (transfer.timedOut) {
    return TransportError{transfer.bodyPhase ? "Operation timed out while reading the body"
                                             : "Operation timed out waiting for the reply"};
  }
  // The flag covers bodies that outgrow the bound while arriving, the code those whose announced
  // length is already above it.
  if (transfer.bodyTooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return TransportError{bodyTooLargeDescription()};
  }
  if (rc != CURLE_OK) {
    // The buffer starts zeroed, so an empty one means libcurl wrote no details.
    std::string description = errorText[0] ? errorText : curl_easy_strerror(rc);
    while (!description.empty() && description.back() == '\n') description.pop_back();
    return TransportError{description};
  }
  // libcurl is not told to fail on HTTP errors, so the body of a 404 or 500 also ends up here.
  return RequestResult(boost::system::in_place_value,
                       decode_body(transfer.body, transfer.contentType));
}

}  // namespace

// Calling value() on a failed result therefore throws a std::runtime_error; the source location is
// dropped.
void throw_exception_from_error(const TransportError& error, const boost::source_location&) {
  throw std::runtime_error(error.description);
}

void set_request_limits_for_testing(RequestLimits limits) {
  std::lock_guard lock(limitsMutex);
  currentLimits = limits;
}

RequestResult http_get(std::string_view url, const std::optional<HeaderMap>& headers,
                       const std::optional<std::string>& proxy) {
  return perform(url, nullptr, headers, proxy);
}

RequestResult http_post(std::string_view url, const FormMap& form,
                        const std::optional<HeaderMap>& headers,
                        const std::optional<std::string>& proxy) {
  return perform(url, &form, headers, proxy);
}

}  // namespace ambrell
