#include "update/feed.h"

#include <spdlog/spdlog.h>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "update/version.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/json_error.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/utf8.h"

namespace rovedizi::update {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(15);
constexpr auto kReadLimit = std::chrono::seconds(30);
constexpr auto kMetadataDeadline = std::chrono::seconds(60);
constexpr std::size_t kMaxRequested = 9;

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string_view scheme_of(std::string_view url) {
  auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

bool is_https(std::string_view url) {
  std::string scheme = util::ascii_lower(scheme_of(url));
  return scheme == "https";
}

std::expected<std::string, UpdateError> checked_base(std::string_view base) {
  std::string feed = strip_trailing_slashes(std::string(util::trim(base))) + "/releases";
  auto parsed = boost::urls::parse_uri(feed);
  if (!parsed || !is_https(feed) || parsed->encoded_host().empty())
    return std::unexpected(UpdateError("update feed must use HTTPS"));
  return feed;
}

// The first field that a manifest gives twice: `version` or `files` in the manifest, `sha256` in
// one of its files. Any other key may repeat, a file's name included: its last value counts.
std::optional<std::string> repeated_field(std::string_view text) {
  for (const auto& repeat : util::json_repeated_keys(text, util::JsonReadOptions{}.max_depth)) {
    const auto& path = repeat.path;
    if (path.empty() && (repeat.key == "version" || repeat.key == "files")) return repeat.key;
    const bool in_a_file = path.size() == 2 && path[0] == util::JsonStep(std::string("files")) &&
                           std::holds_alternative<std::string>(path[1]);
    if (in_a_file && repeat.key == "sha256") return repeat.key;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, UpdateError> feed_url(std::string_view base,
                                                 const util::EnvLookup& env) {
  auto named = util::env_trimmed(env, "ROVEDIZI_RELEASES_URL");
  if (!named) return checked_base(base);
  auto parsed = boost::urls::parse_uri(*named);
  if (!parsed)
    return std::unexpected(UpdateError("invalid update feed URL", std::error_code(parsed.error())));
  boost::urls::url url(*parsed);
  url.normalize();
  if (url.scheme() != "https" || !url.has_authority() || url.encoded_host().empty())
    return std::unexpected(UpdateError("update feed must use HTTPS"));
  if (!url.encoded_user().empty() || url.has_password() || url.has_query() || url.has_fragment())
    return std::unexpected(
        UpdateError("update feed must be a base URL without credentials, query, or fragment"));
  return strip_trailing_slashes(std::string(url.buffer()));
}

std::optional<std::string> follow_redirects(std::string_view target,
                                            const std::vector<std::string>& requested) {
  if (requested.size() > kMaxRequested) return "too many update redirects";
  for (const auto& url : requested) {
    if (!is_https(url)) continue;
    if (!is_https(target)) return "update redirect would downgrade HTTPS";
    break;
  }
  return std::nullopt;
}

util::http::Options http_options(util::CancelToken cancel) {
  util::http::Options options;
  options.user_agent = "rovedizi/" + std::string(kRunningVersion);
  options.connect_timeout = kConnectLimit;
  options.silence_limit = kReadLimit;
  options.cancel = std::move(cancel);
  options.redirect_policy = follow_redirects;
  return options;
}

std::expected<MetadataResponse, UpdateError> fetch_metadata_blocking(
    const std::string& url, const util::http::Options& options) {
  using Kind = util::http::Failure::Kind;
  util::http::Request request;
  request.url = url;
  request.headers = {{"Cache-Control", "no-cache"}};
  request.total_timeout = kMetadataDeadline;
  request.max_body_bytes = kMetadataLimit;
  MetadataResponse out;
  bool reading_body = false;
  bool declared_too_large = false;
  util::http::Sink sink;
  sink.on_head = [&](const util::http::Response& head) {
    out.status = head.status;
    return true;
  };
  sink.on_start = [&](std::optional<std::uint64_t> declared) {
    reading_body = true;
    declared_too_large = declared && *declared > kMetadataLimit;
    return !declared_too_large;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    if (out.status >= 200 && out.status < 300) out.body.append(chunk);
    return true;
  };
  const std::string shown = util::http::loggable_url(url);
  const auto started = std::chrono::steady_clock::now();
  auto fetched = util::http::stream_blocking(request, options, sink);
  if (!fetched) {
    const auto& failure = fetched.error();
    // A status of 400 and above is an answer here, not a failure.
    if (failure.kind == Kind::Status) return MetadataResponse{out.status, std::string()};
    // The client's time-outs are one kind: only the one that ended the whole fetch is the
    // deadline; a connect that timed out first is a failed request like any other.
    const bool deadline = std::chrono::steady_clock::now() - started >= kMetadataDeadline;
    if (failure.kind == Kind::Timeout && deadline)
      return std::unexpected(UpdateError("fetching " + shown + " exceeded the metadata deadline"));
    if (failure.kind == Kind::TooLarge || declared_too_large)
      return std::unexpected(
          UpdateError("release metadata exceeds " + std::to_string(kMetadataLimit) + " bytes"));
    if (reading_body)
      return std::unexpected(UpdateError("reading release metadata", UpdateError::Cause(failure)));
    return std::unexpected(UpdateError("fetching " + shown, UpdateError::Cause(failure)));
  }
  if (out.status < 200 || out.status >= 300) out.body.clear();
  return out;
}

std::expected<Manifest, UpdateError> parse_manifest(std::string_view text) {
  util::JsonReadOptions options;
  options.reject_duplicate_keys = false;
  auto value = util::json_parse(text, options);
  if (!value)
    return std::unexpected(UpdateError("parsing manifest.json", UpdateError::Cause(value.error())));
  if (auto field = repeated_field(text))
    return std::unexpected(
        UpdateError("parsing manifest.json", util::duplicate_field(*field).message));
  if (!value->is_object())
    return std::unexpected(UpdateError("parsing manifest.json", "expected struct Manifest"));
  const auto& object = value->get_object();
  Manifest manifest;
  const auto* version = object.if_contains("version");
  if (version == nullptr)
    return std::unexpected(UpdateError("parsing manifest.json", "missing field `version`"));
  if (!version->is_string())
    return std::unexpected(UpdateError("parsing manifest.json", "`version` must be a string"));
  manifest.version = std::string(version->get_string());
  if (const auto* files = object.if_contains("files"); files != nullptr && !files->is_null()) {
    if (!files->is_object())
      return std::unexpected(UpdateError("parsing manifest.json", "`files` must be an object"));
    for (const auto& [name, meta] : files->get_object()) {
      if (!meta.is_object())
        return std::unexpected(UpdateError(
            "parsing manifest.json", "expected struct FileMeta for `" + std::string(name) + "`"));
      FileMeta entry;
      if (const auto* sha = meta.get_object().if_contains("sha256");
          sha != nullptr && !sha->is_null()) {
        if (!sha->is_string())
          return std::unexpected(
              UpdateError("parsing manifest.json", "`sha256` must be a string or null"));
        entry.sha256 = std::string(sha->get_string());
      }
      manifest.files[std::string(name)] = std::move(entry);
    }
  }
  if (util::trim(manifest.version).empty())
    return std::unexpected(UpdateError("manifest.json has an empty version"));
  return manifest;
}

std::expected<Manifest, UpdateError> resolve_latest_blocking(std::string_view base,
                                                             const util::EnvLookup& env,
                                                             util::CancelToken cancel) {
  auto feed = feed_url(base, env);
  if (!feed) return std::unexpected(feed.error());
  const auto options = http_options(std::move(cancel));
  auto manifest = fetch_metadata_blocking(*feed + "/manifest.json", options);
  if (!manifest) {
    spdlog::debug("update: manifest.json fetch failed; trying latest.txt error={}",
                  manifest.error().text());
  } else if (manifest->status < 200 || manifest->status >= 300) {
    spdlog::debug("update: manifest.json unavailable; trying latest.txt status={}",
                  manifest->status);
  } else {
    return parse_manifest(manifest->body);
  }
  auto latest = fetch_metadata_blocking(*feed + "/latest.txt", options);
  if (!latest) return std::unexpected(latest.error().wrapped("fetching latest.txt"));
  if (latest->status < 200 || latest->status >= 300)
    return std::unexpected(UpdateError(
        "fetching latest.txt: HTTP " + std::to_string(latest->status) + " " +
        std::string(util::http::reason_phrase(latest->status).value_or("<unknown status code>"))));
  if (!util::is_valid_utf8(latest->body))
    return std::unexpected(UpdateError("reading latest.txt as UTF-8", "invalid utf-8 sequence"));
  auto version = util::trim(latest->body);
  if (version.empty()) return std::unexpected(UpdateError("latest.txt is empty"));
  Manifest release;
  release.version = std::string(version);
  return release;
}

boost::asio::awaitable<std::expected<Manifest, UpdateError>> resolve_latest(
    std::string base, util::EnvLookup env, util::CancelToken cancel) {
  auto job = [base = std::move(base), env = std::move(env), cancel = std::move(cancel)] {
    return resolve_latest_blocking(base, env, cancel);
  };
  auto running = util::run_blocking(std::move(job));
  co_return co_await std::move(running);
}

}  // namespace rovedizi::update
