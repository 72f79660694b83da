#include "internal/config/download.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/config/ascii_lower.h"
#include "internal/config/atomic_file.h"
#include "internal/config/config_limits.h"
#include "internal/config/redacted_url.h"
#include "internal/logs/logger.h"
#include "internal/logs/record_format.h"

namespace riskd::config {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/config";
using logs::LogLevel;
using Clock = std::chrono::steady_clock;

// The request that gets the tenth redirect answer does not follow it.
constexpr int kMaxRequests = 10;
constexpr char kFileName[] = "config.yaml";

// The one owner of a libcurl easy handle.
class CurlEasy {
 public:
  CurlEasy() {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global == CURLE_OK) handle_ = curl_easy_init();
  }
  ~CurlEasy() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && AsciiLower(text.substr(0, prefix.size())) == prefix;
}

// The scheme of an address as a URL parser reads it: letters first, then
// letters, digits, "+", "-" or "." up to a colon; none otherwise.
std::string SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') return AsciiLower(url.substr(0, i));
    break;
  }
  return "";
}

// The first of the environment variables that is set and not empty.
std::string Environment(const char* name, const char* other_name) {
  for (const char* n : {name, other_name}) {
    const char* value = std::getenv(n);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// NO_PROXY plus the loopback names, which are never proxied.
std::string NoProxyList() {
  const std::string listed = Environment("NO_PROXY", "no_proxy");
  if (listed == "*") return listed;
  return listed + (listed.empty() ? "" : ",") + "localhost,127.0.0.0/8,::1";
}

std::string ProxyFor(std::string_view scheme) {
  return scheme == "https" ? Environment("HTTPS_PROXY", "https_proxy")
                           : Environment("HTTP_PROXY", "http_proxy");
}

// The address is shown without its password: the text ends up on standard
// error and in whatever collects it.
Status RequestError(std::string_view url, std::string_view cause) {
  return Status::Error("Get " + logs::QuoteText(RedactedUrl(url)) + ": " + std::string(cause));
}

// "30 s", or "1500 ms" for a time that is not a whole number of seconds.
std::string DurationText(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
  return std::to_string(time.count()) + " ms";
}

Status StalledError(std::string_view url, const DownloadOptions& options) {
  return RequestError(url,
                      "stalled: less than 1 byte/s for " + DurationText(options.stall_timeout));
}

Status TooLongError(std::string_view url, const DownloadOptions& options) {
  return RequestError(url, "not finished within " + DurationText(options.total_timeout) +
                               ", the limit of a configuration download");
}

Status TooLargeError(std::string_view url) { return RequestError(url, "body " + TooLargeText()); }

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The sockets libcurl opened since the last Clear: a request watches its
// own to tell when its TLS handshake began, which libcurl times only
// together with the connect. Must outlive the easy handle, whose cached
// connections close their sockets through it.
class SocketWatch {
 public:
  void Attach(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &SocketWatch::Open);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &SocketWatch::Close);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
  }
  void Clear() { opened_.clear(); }
  bool AnyConnected() const {
    for (curl_socket_t fd : opened_) {
      sockaddr_storage peer;
      socklen_t size = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) return true;
    }
    return false;
  }

 private:
  static curl_socket_t Open(void* self, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    static_cast<SocketWatch*>(self)->opened_.push_back(fd);
    return fd;
  }
  static int Close(void* self, curl_socket_t fd) {
    std::erase(static_cast<SocketWatch*>(self)->opened_, fd);
    return ::close(fd);
  }

  std::vector<curl_socket_t> opened_;
};

// One GET of one address (no redirects followed), with the body streamed
// into config.yaml when the answer is 2xx.
class Request {
 public:
  Request(CURL* curl, SocketWatch& sockets, const std::string& folder,
          const DownloadOptions& options, Clock::time_point deadline)
      : curl_(curl), sockets_(sockets), folder_(folder), options_(options), deadline_(deadline) {}

  // The outcome of one request: failed, a redirect to follow, or the file.
  struct Outcome {
    Status error;
    std::optional<std::string> redirect_to;  // the address to follow
  };
  Outcome Run(const std::string& url);

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  bool HandshakeTooLong();
  // Counts `length` more bytes of body; false (and the failure set) once
  // they pass the limit of a configuration file.
  bool Receive(size_t length);
  // The error of a transfer that libcurl timed out.
  Status TimedOut(const char* curl_text) const;
  // Called when the final answer's headers are complete. False aborts.
  bool StartBody();

  CURL* const curl_;
  SocketWatch& sockets_;
  const std::string& folder_;
  const DownloadOptions& options_;
  const Clock::time_point deadline_;  // of the whole download

  std::string url_;
  bool https_ = false;
  std::optional<Clock::time_point> connected_at_;
  bool header_seen_ = false;
  bool headers_done_ = false;
  bool has_location_ = false;
  long status_ = 0;
  bool redirect_ = false;  // the final answer is a redirect to follow
  bool refused_ = false;   // the final answer is neither 2xx nor a redirect
  std::optional<AtomicFile> file_;
  // Of every answer, redirects included: a redirect's body could be endless
  // too. (libcurl bounds the headers itself, to 300 KiB.)
  size_t body_bytes_ = 0;
  Status failure_;  // why a callback stopped the transfer
};

bool Request::HandshakeTooLong() {
  curl_off_t handshake_done = 0;
  curl_easy_getinfo(curl_, CURLINFO_APPCONNECT_TIME_T, &handshake_done);
  if (!https_ || header_seen_ || handshake_done > 0) return false;
  if (!connected_at_) {
    if (sockets_.AnyConnected()) connected_at_ = Clock::now();
    return false;
  }
  return Clock::now() - *connected_at_ > options_.tls_handshake_timeout;
}

int Request::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Request& request = *static_cast<Request*>(self);
  if (!request.HandshakeTooLong()) return 0;
  request.failure_ = RequestError(request.url_, "net/http: TLS handshake timeout");
  return 1;
}

size_t Request::OnHeader(char* data, size_t size, size_t count, void* self) {
  Request& request = *static_cast<Request*>(self);
  const std::string_view line(data, size * count);
  request.header_seen_ = true;
  if (line.starts_with("HTTP/")) {  // a new answer: an interim one may precede the final
    request.headers_done_ = false;
    request.has_location_ = false;
  } else if (StartsWithNoCase(line, "location:")) {
    request.has_location_ = true;
  } else if ((line == "\r\n" || line == "\n") && !request.headers_done_) {
    curl_easy_getinfo(request.curl_, CURLINFO_RESPONSE_CODE, &request.status_);
    if (request.status_ >= 200) {
      request.headers_done_ = true;
      if (!request.StartBody()) return 0;
    }
  }
  return line.size();
}

bool Request::StartBody() {
  if (IsFollowedRedirect(status_) && has_location_) {
    redirect_ = true;  // its body is dropped
    return true;
  }
  // Any other answer but 2xx is refused before its body is read.
  if (status_ < 200 || status_ > 299) {
    refused_ = true;
    return false;
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced > static_cast<curl_off_t>(kMaxConfigBytes)) {
    failure_ = TooLargeError(url_);
    return false;
  }
  LOG_MESSAGE(LogLevel::kInfo, "Creating configuration file.");
  Result<AtomicFile> file = AtomicFile::Create(folder_, kFileName);
  if (!file.ok()) {
    failure_ = file.status();
    return false;
  }
  file_.emplace(std::move(file.value()));
  LOG_MESSAGE(LogLevel::kInfo, "Writing configuration file.");
  return true;
}

size_t Request::OnBody(char* data, size_t size, size_t count, void* self) {
  Request& request = *static_cast<Request*>(self);
  const size_t length = size * count;
  // An endless body must neither fill the disk nor keep start-up waiting.
  if (!request.Receive(length)) return 0;
  if (!request.file_) return length;  // a redirect's body
  Status written = request.file_->Write(std::string_view(data, length));
  if (written.ok()) return length;
  request.failure_ = std::move(written);
  return 0;
}

bool Request::Receive(size_t length) {
  if (length > kMaxConfigBytes - body_bytes_) {
    failure_ = TooLargeError(url_);
    return false;
  }
  body_bytes_ += length;
  return true;
}

Status Request::TimedOut(const char* curl_text) const {
  // libcurl's own clock may end the transfer a few milliseconds before ours
  // says the limit is reached ("timed out after 1998 milliseconds" of 2000).
  constexpr std::chrono::milliseconds kClockSlack(250);
  if (Clock::now() + kClockSlack >= deadline_) return TooLongError(url_, options_);
  // Connected, so not the connect time-out: libcurl's low-speed limit.
  curl_off_t connected = 0;
  curl_easy_getinfo(curl_, CURLINFO_CONNECT_TIME_T, &connected);
  if (connected > 0) return StalledError(url_, options_);
  return RequestError(url_, curl_text[0] != '\0' ? curl_text : "connection timed out");
}

Request::Outcome Request::Run(const std::string& url) {
  url_ = url;
  const std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") {
    return {RequestError(url, "unsupported protocol scheme " + logs::QuoteText(scheme)), {}};
  }
  https_ = scheme == "https";

  char error_text[CURL_ERROR_SIZE] = "";
  const std::string proxy = ProxyFor(scheme);
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_PROXY, proxy.c_str());  // "" means none
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Request::OnHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Request::OnBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Request::OnProgress);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  // What is left of the whole download's time; libcurl needs at least 1 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (left.count() <= 0) return {TooLongError(url, options_), {}};
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // Only sockets opened from here on can be in this request's handshake; a
  // reused connection has none.
  sockets_.Clear();

  const CURLcode code = curl_easy_perform(curl_);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);

  if (!failure_.ok()) return {std::move(failure_), {}};
  if (refused_) return {RequestError(url, "unexpected status code " + std::to_string(status_)), {}};
  if (code == CURLE_OPERATION_TIMEDOUT) return {TimedOut(error_text), {}};
  if (code != CURLE_OK) {
    return {RequestError(url, error_text[0] != '\0' ? error_text : curl_easy_strerror(code)), {}};
  }
  if (redirect_) {
    char* location = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr || *location == '\0') {
      return {RequestError(url, "unexpected status code " + std::to_string(status_)), {}};
    }
    return {Status(), location};
  }
  if (!file_) return {RequestError(url, "no answer"), {}};
  return {file_->Commit(), {}};
}

void SetCommonOptions(CURL* curl, const std::string& no_proxy, const DownloadOptions& options) {
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, one request at a time
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(
      curl, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::max<std::chrono::seconds::rep>(options.stall_timeout.count(), 1)));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "riskd");
}

}  // namespace

Status DownloadConfigFileTo(std::string_view url, const std::string& folder,
                            const DownloadOptions& options) {
  LOG_MESSAGE(LogLevel::kInfo, "Downloading configuration file.");
  const std::string no_proxy = NoProxyList();
  SocketWatch sockets;  // outlives `curl`
  CurlEasy curl;
  if (curl.get() == nullptr) return RequestError(url, "the HTTP client could not be initialised");
  SetCommonOptions(curl.get(), no_proxy, options);
  sockets.Attach(curl.get());

  const Clock::time_point deadline = Clock::now() + options.total_timeout;
  std::string next(url);
  for (int requests = 1;; ++requests) {
    Request request(curl.get(), sockets, folder, options, deadline);
    Request::Outcome outcome = request.Run(next);
    if (!outcome.error.ok() || !outcome.redirect_to) return std::move(outcome.error);
    if (requests == kMaxRequests) {
      return RequestError(*outcome.redirect_to, "stopped after 10 redirects");
    }
    next = std::move(*outcome.redirect_to);
  }
}

Status downloadConfigFile(std::string_view url) {
  return DownloadConfigFileTo(url, "./config", DownloadOptions{});
}

}  // namespace riskd::config
