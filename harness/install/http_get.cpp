/*
 * Runs one libcurl transfer per call on the calling thread and streams the reply body into a sink.
 * A Transfer on the stack of http_get_blocking is shared with the two libcurl callbacks: on_write
 * feeds the sink, on_progress watches for cancellation and silence, and both leave a flag there
 * before they abort. Those flags are read before libcurl's own result code, which shows an abort
 * only as a generic error. The text helpers build on that call, collecting the chunks in a string
 * and moving the work to the blocking pool.
 */
#include "harness/install/http_get.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "util/blocking.h"

namespace rovedizi::harness::install {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpSink* sink = nullptr;
  const HttpOptions* options = nullptr;
  CURL* curl = nullptr;
  bool started = false;
  bool refused = false;
  bool cancelled = false;
  // Starts at construction, so name lookup and connecting count as silence too: with a limit of 30
  // s, a request still without a body byte after 30 s is ended.
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  bool silent = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  t->last_byte = std::chrono::steady_clock::now();
  if (!t->started) {
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return bytes;  // the status failure is reported after the transfer
    // libcurl reports -1 for an unknown length, which becomes nullopt, so a sink can tell it from
    // a declared length of 0.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> declared;
    if (length >= 0) declared = static_cast<std::uint64_t>(length);
    if (t->sink->on_start && !t->sink->on_start(declared)) {
      t->refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->sink->on_chunk && !t->sink->on_chunk(std::string_view(data, bytes))) {
    t->refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// libcurl calls this about once a second even while no data flows, so a cancel or a silent server
// is noticed without a write. A nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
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

}  // namespace

std::expected<void, HttpFailure> http_get_blocking(const std::string& url,
                                                   const HttpOptions& options,
                                                   const HttpSink& sink) {
  global_init();
  CURL* curl = curl_easy_init();
  if (curl == nullptr)
    return std::unexpected(
        HttpFailure{HttpFailure::Kind::Transport, "could not start an HTTP client"});
  Transfer transfer;
  transfer.sink = &sink;
  transfer.options = &options;
  transfer.curl = curl;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // libcurl calls the progress callback only with this at 0; otherwise neither a cancel nor
  // silence would be noticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (options.connect_timeout)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout->count()));
  if (options.total_timeout)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  auto code = curl_easy_perform(curl);
  long status = 0;
  // Must come before the cleanup, which frees the handle the status is read from.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  using Kind = HttpFailure::Kind;
  if (transfer.cancelled) return std::unexpected(HttpFailure{Kind::Cancelled, "cancelled"});
  if (transfer.silent) return std::unexpected(HttpFailure{Kind::Silence, "no data"});
  if (transfer.refused) return std::unexpected(HttpFailure{Kind::Refused, "refused"});
  if (code == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(
        HttpFailure{Kind::Timeout, error_buffer[0] ? error_buffer : curl_easy_strerror(code)});
  if (code != CURLE_OK) {
    return std::unexpected(HttpFailure{
        Kind::Transport, error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code)});
  }
  // libcurl counts a delivered error page as success, so a 404 arrives here with CURLE_OK and is
  // turned into a failure by its status.
  if (status >= 400) {
    return std::unexpected(
        HttpFailure{Kind::Status, fmt::format("HTTP status {} for url ({})", status, url)});
  }
  // An empty body never reaches on_write, so the sink is told of a length of 0 here and can still
  // refuse.
  if (!transfer.started && sink.on_start && !sink.on_start(std::optional<std::uint64_t>(0))) {
    return std::unexpected(HttpFailure{Kind::Refused, "refused"});
  }
  return {};
}

std::expected<std::string, HttpFailure> http_get_text_blocking(const std::string& url,
                                                               const HttpOptions& options) {
  std::string body;
  HttpSink sink;
  sink.on_chunk = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto done = http_get_blocking(url, options, sink);
  if (!done) return std::unexpected(done.error());
  return body;
}

boost::asio::awaitable<std::expected<std::string, HttpFailure>> http_get_text(std::string url,
                                                                              HttpOptions options) {
  // The job holds its own copies of the address and options for the pool thread.
  auto job = [url, options] { return http_get_text_blocking(url, options); };
  auto running = util::run_blocking(job);
  co_return co_await std::move(running);
}

// Strips every trailing slash of the base, then adds one unless the path brings its own: "a//"
// with "v1" and "a" with "/v1" both give "a/v1". An empty path leaves "a/".
std::string join_url(std::string_view base, std::string_view path) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace rovedizi::harness::install
