#include "util/http/client.h"

#include <algorithm>

#include <curl/curl.h>
#include <boost/url/parse.hpp>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/blocking.h"
#include "util/http/curl_socket.h"
#include "util/utf8.h"

namespace rovedizi::util::http {

namespace {

std::string lower(std::string_view text) {
  std::string out = util::ascii_lower(text);
  return out;
}

bool has_authorization(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (lower(name) == "authorization") return true;
  }
  return false;
}

// One transfer's state, shared by libcurl's callbacks.
struct BlockingTransfer {
  const Options* options = nullptr;
  const Sink* sink = nullptr;    // streaming: chunks go here
  Response* response = nullptr;  // buffered: the body and headers go here
  Response head;                 // streaming: the reply's status and headers
  bool head_reported = false;
  std::uint64_t max_body_bytes = 0;
  bool fail_on_status = false;
  CURL* curl = nullptr;
  std::uint64_t received = 0;
  bool started = false;
  bool refused = false;
  bool too_large = false;
  bool cancelled = false;
  bool silent = false;
  // Our own redirect policy is on: a redirect reply's body is dropped.
  bool manual_redirects = false;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<BlockingTransfer*>(user);
  std::size_t bytes = size * count;
  t->last_byte = std::chrono::steady_clock::now();
  auto& headers = t->response != nullptr ? t->response->headers : t->head.headers;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or a 100 Continue): only the final one's headers count.
    headers.clear();
    return bytes;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  headers.emplace_back(lower(trim_ascii(line.substr(0, colon))),
                       std::string(trim_ascii(line.substr(colon + 1))));
  return bytes;
}

// Hands the streamed reply's head to the sink, once; false when the sink refuses it.
bool report_head(BlockingTransfer& t, long status) {
  if (t.head_reported) return true;
  t.head_reported = true;
  t.head.status = status;
  return !t.sink->on_head || t.sink->on_head(t.head);
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<BlockingTransfer*>(user);
  std::size_t bytes = size * count;
  t->last_byte = std::chrono::steady_clock::now();
  if (t->manual_redirects) {
    long hop_status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &hop_status);
    if (hop_status >= 300 && hop_status < 400) return bytes;
  }
  t->received += bytes;
  if (t->max_body_bytes != 0 && t->received > t->max_body_bytes) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->response != nullptr) {
    t->response->body.append(data, bytes);
    return bytes;
  }
  if (!t->started) {
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!report_head(*t, status)) {
      t->refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (status >= 400) return bytes;  // the status failure is reported after the transfer
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> declared;
    if (length >= 0) declared = static_cast<std::uint64_t>(length);
    if (t->sink->on_start && !t->sink->on_start(declared)) {
      t->refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return bytes;  // an error page is not handed to the sink
  if (t->sink->on_chunk && !t->sink->on_chunk(std::string_view(data, bytes))) {
    t->refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<BlockingTransfer*>(user);
  if (t->options->cancel.cancelled()) {
    t->cancelled = true;
    return 1;
  }
  if (t->options->silence_limit &&
      std::chrono::steady_clock::now() - t->last_byte > *t->options->silence_limit) {
    t->silent = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Each thread keeps one easy handle between its requests: libcurl keeps its cache of open
// connections (and of TLS sessions and names) with the handle, so the next request to the
// same server reuses a connection instead of a new TCP and TLS handshake. A request started
// while the thread's handle is in use (from inside another request's callback) gets a handle
// of its own.
struct ThreadHandle {
  std::unique_ptr<CURL, CurlDeleter> curl;
  bool busy = false;
};

class HandleLease {
 public:
  HandleLease() {
    thread_local ThreadHandle kept;
    if (!kept.busy) {
      if (!kept.curl) kept.curl.reset(curl_easy_init());
      if (kept.curl) {
        kept.busy = true;
        kept_ = &kept;
        return;
      }
    }
    own_.reset(curl_easy_init());
  }
  // Every option of the kept handle is reset at once (its connections stay): it must not
  // point at this request's buffers and callbacks while it waits for the next one.
  ~HandleLease() {
    if (kept_ == nullptr) return;
    curl_easy_reset(kept_->curl.get());
    kept_->busy = false;
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return kept_ != nullptr ? kept_->curl.get() : own_.get(); }

 private:
  ThreadHandle* kept_ = nullptr;
  std::unique_ptr<CURL, CurlDeleter> own_;
};

// Runs one exchange with `url`. `status` receives the reply's status; `redirect` the target of
// a redirect reply when libcurl does not follow it.
std::expected<void, Failure> perform_once(const Request& request, const std::string& url,
                                          std::optional<std::chrono::milliseconds> total_limit,
                                          const Options& options, BlockingTransfer& transfer,
                                          long& status, std::optional<std::string>& redirect) {
  using Kind = Failure::Kind;
  curl_global_setup();
  HandleLease curl;
  if (curl.get() == nullptr)
    return std::unexpected(Failure{Kind::Transport, "could not start an HTTP client"});
  transfer.options = &options;
  transfer.curl = curl.get();
  CURL* c = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  const std::string& agent = request.user_agent ? *request.user_agent : options.user_agent;
  if (!agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  bool follow =
      !transfer.manual_redirects && !has_authorization(request) && request.max_redirects > 0;
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  int socket_errno = 0;
  use_cloexec_sockets(c, &socket_errno);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0')
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  if (auto limit = request.connect_timeout ? request.connect_timeout : options.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit->count()));
  if (total_limit)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(total_limit->count())));
  if (request.no_proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
    }
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return std::unexpected(Failure{Kind::Transport, "out of memory"});
    (void)headers.release();
    headers.reset(grown);
  }
  // "Name:" with nothing after it takes libcurl's own header of that name out: a body goes
  // at once, without "Expect: 100-continue" (which libcurl adds past 1 MiB and then waits up to
  // a second for a server that may never answer it), and an untyped one without a form type.
  std::vector<const char*> removed;
  if (request.body) removed.push_back("Expect:");
  if (request.untyped_body) removed.push_back("Content-Type:");
  for (const char* line : removed) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown == nullptr) return std::unexpected(Failure{Kind::Transport, "out of memory"});
    (void)headers.release();
    headers.reset(grown);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  auto code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  redirect.reset();
  if (char* target = nullptr; code == CURLE_OK && transfer.manual_redirects &&
                              curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
                              target != nullptr)
    redirect = std::string(target);

  if (transfer.cancelled) return std::unexpected(Failure{Kind::Cancelled, "cancelled"});
  if (transfer.silent) return std::unexpected(Failure{Kind::Silence, "no data"});
  if (transfer.too_large)
    return std::unexpected(Failure{
        Kind::TooLarge, fmt::format("reply body exceeds {} bytes", request.max_body_bytes)});
  if (transfer.refused) return std::unexpected(Failure{Kind::Refused, "refused"});
  const int os_errno = transfer_os_errno(c, code, socket_errno);
  curl_off_t ready = 0;  // microseconds until the transfer could begin; 0 when it never could
  curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (code == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(Failure{Kind::Timeout,
                                   error_buffer[0] ? error_buffer : curl_easy_strerror(code),
                                   os_errno, ready == 0, status != 0});
  if (code != CURLE_OK) {
    return std::unexpected(Failure{
        Kind::Transport, error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code),
        os_errno, ready == 0, status != 0});
  }
  return {};
}

// Runs the request, following redirects through the options' policy when it has one.
std::expected<void, Failure> perform(const Request& request, const Options& options,
                                     BlockingTransfer& transfer, long& status) {
  using Clock = std::chrono::steady_clock;
  auto total = request.total_timeout ? request.total_timeout : options.total_timeout;
  transfer.manual_redirects = static_cast<bool>(options.redirect_policy);
  if (!transfer.manual_redirects) {
    std::optional<std::string> ignored;
    return perform_once(request, request.url, total, options, transfer, status, ignored);
  }
  const auto started = Clock::now();
  std::vector<std::string> requested{request.url};
  for (;;) {
    std::optional<std::chrono::milliseconds> left;
    if (total) {
      left = *total - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      if (left->count() <= 0)
        return std::unexpected(Failure{Failure::Kind::Timeout, "the request's time limit passed"});
    }
    std::optional<std::string> redirect;
    auto done = perform_once(request, requested.back(), left, options, transfer, status, redirect);
    if (!done || !redirect) return done;
    if (auto refused = options.redirect_policy(*redirect, requested))
      return std::unexpected(Failure{Failure::Kind::Refused, std::move(*refused)});
    requested.push_back(std::move(*redirect));
    if (transfer.response != nullptr) transfer.response->headers.clear();
  }
}

Failure status_failure(long status, const std::string& url) {
  return Failure{Failure::Kind::Status,
                 fmt::format("HTTP status {} for url ({})", status, loggable_url(url))};
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::chrono::seconds> Response::retry_after(
    std::chrono::system_clock::time_point now) const {
  auto value = header("retry-after");
  if (!value) return std::nullopt;
  // A value with a byte other than TAB or printable ASCII gives no delay.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  std::string_view text = trim_ascii(*value);
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
    long long seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  std::string date(text);
  time_t when = curl_getdate(date.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  auto delay = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::from_time_t(when) - now);
  return delay.count() < 0 ? std::chrono::seconds(0) : delay;
}

std::expected<Response, Failure> send_blocking(const Request& request, const Options& options) {
  Response response;
  BlockingTransfer transfer;
  transfer.response = &response;
  transfer.max_body_bytes = request.max_body_bytes;
  long status = 0;
  auto done = perform(request, options, transfer, status);
  if (!done) return std::unexpected(done.error());
  response.status = status;
  return response;
}

boost::asio::awaitable<std::expected<Response, Failure>> send(Request request, Options options) {
  auto job = [request = std::move(request), options = std::move(options)] {
    return send_blocking(request, options);
  };
  auto running = util::run_blocking(std::move(job));
  co_return co_await std::move(running);
}

std::expected<void, Failure> get_blocking(const std::string& url, const Options& options,
                                          const Sink& sink) {
  Request request;
  request.url = url;
  return stream_blocking(request, options, sink);
}

std::expected<void, Failure> stream_blocking(const Request& request, const Options& options,
                                             const Sink& sink) {
  BlockingTransfer transfer;
  transfer.sink = &sink;
  transfer.max_body_bytes = request.max_body_bytes;
  long status = 0;
  auto done = perform(request, options, transfer, status);
  if (!done) return std::unexpected(done.error());
  if (!report_head(transfer, status))
    return std::unexpected(Failure{Failure::Kind::Refused, "refused"});
  if (status >= 400) return std::unexpected(status_failure(status, request.url));
  if (!transfer.started && sink.on_start && !sink.on_start(std::optional<std::uint64_t>(0)))
    return std::unexpected(Failure{Failure::Kind::Refused, "refused"});
  return {};
}

boost::asio::awaitable<std::expected<void, Failure>> stream(Request request, Options options,
                                                            Sink sink) {
  auto job = [request = std::move(request), options = std::move(options), sink = std::move(sink)] {
    return stream_blocking(request, options, sink);
  };
  auto running = util::run_blocking(std::move(job));
  co_return co_await std::move(running);
}

std::expected<std::string, Failure> get_text_blocking(const std::string& url,
                                                      const Options& options) {
  Request request;
  request.url = url;
  auto reply = send_blocking(request, options);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status >= 400) return std::unexpected(status_failure(reply->status, url));
  return std::move(reply->body);
}

boost::asio::awaitable<std::expected<std::string, Failure>> get_text(std::string url,
                                                                     Options options) {
  auto job = [url = std::move(url), options = std::move(options)] {
    return get_text_blocking(url, options);
  };
  auto running = util::run_blocking(std::move(job));
  co_return co_await std::move(running);
}

std::optional<std::string_view> reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    default:
      return std::nullopt;
  }
}

std::string join_url(std::string_view base, std::string_view path) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

std::string loggable_url(std::string_view url) {
  if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto authority = scheme + 3;
  auto path = url.find('/', authority);
  auto at = url.rfind('@', path == std::string_view::npos ? url.size() : path);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  std::string out(url.substr(0, authority));
  out += url.substr(at + 1);
  return out;
}

std::optional<std::string> url_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  const std::string scheme(parsed->scheme());
  std::string out = scheme + "://" + std::string(parsed->encoded_host());
  if (parsed->has_port() && !parsed->port().empty()) {
    const auto port = parsed->port_number();
    const bool plain = scheme == "http" || scheme == "ws";
    const bool secure = scheme == "https" || scheme == "wss";
    const bool default_port = (plain && port == 80) || (secure && port == 443);
    if (!default_port) out += ":" + std::string(parsed->port());
  }
  return out;
}

std::string origin_only(std::string text, std::string_view url, std::string_view origin) {
  for (const std::string& form : {std::string(url), loggable_url(url)}) {
    if (form.empty() || form == origin) continue;
    for (auto at = text.find(form); at != std::string::npos;
         at = text.find(form, at + origin.size())) {
      text.replace(at, form.size(), origin);
    }
  }
  return text;
}

}  // namespace rovedizi::util::http
