/*
 * Asks npm, GitHub, Homebrew and the ACP registry for the latest version of something and reads it
 * out of their JSON replies. Each fetch coroutine joins a base from FeedEndpoints with a path,
 * gets the text through get_body and passes it to the matching reader. The readers do no I/O, so
 * they also work on text obtained elsewhere. They parse, walk to a value, check its type and then
 * its form as a version. Failures travel as FeedError values, which to_string turns into messages.
 */
#include "harness/install/feeds.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "harness/install/versions.h"
#include "util/ascii.h"
#include "util/json_read.h"
#include "util/semver.h"
#include "util/utf8.h"

namespace rovedizi::harness::install {

namespace json = boost::json;

namespace {

using Feed = FeedError::Feed;
using Kind = FeedError::Kind;

// For failures that have no underlying cause to attach; the others build a FeedError with its
// cause or version directly.
std::unexpected<FeedError> failed(Feed feed, Kind kind) {
  return std::unexpected(FeedError::of(feed, kind));
}

std::expected<json::value, FeedError> parse_body(std::string_view body, Feed feed) {
  util::JsonReadOptions options;
  // A reply that repeats a key is still read rather than refused as invalid.
  options.reject_duplicate_keys = false;
  options.max_depth = 256;
  auto parsed = util::json_parse(body, options);
  if (!parsed)
    return std::unexpected(FeedError{feed, Kind::Invalid, std::move(parsed.error()), {}});
  return std::move(*parsed);
}

std::string_view feed_name(Feed feed) {
  switch (feed) {
    case Feed::LatestVersion:
      return "latest-version";
    case Feed::Homebrew:
      return "Homebrew version";
    case Feed::AntigravityRelease:
      return "Antigravity ACP release";
  }
  // Reached only by a value that the switch does not name.
  return "latest-version";
}

// Walks object keys from the root; the index, when given, is applied once, to the array under the
// first key. Keys formulae, versions, stable with index 0 reach root.formulae[0].versions.stable.
// A missing key, a non-object on the way or a too short array gives null. The type of the value
// found is left to the caller, and the pointer is valid only as long as `root` lives.
const json::value* pointer(const json::value& root, std::initializer_list<std::string_view> keys,
                           std::optional<std::size_t> index_after_first = std::nullopt) {
  const json::value* at = &root;
  bool first = true;
  for (auto key : keys) {
    if (!at->is_object()) return nullptr;
    at = at->as_object().if_contains(key);
    if (at == nullptr) return nullptr;
    if (first && index_after_first) {
      if (!at->is_array() || at->as_array().size() <= *index_after_first) return nullptr;
      at = &at->as_array()[*index_after_first];
    }
    first = false;
  }
  return at;
}

}  // namespace

std::string to_string(const FeedError& error) {
  const std::string_view feed = feed_name(error.feed);
  switch (error.kind) {
    case Kind::Unreachable: {
      // The cause is a variant; when it holds something else the message simply ends after the
      // colon.
      const auto* failure = std::get_if<util::http::Failure>(&error.cause);
      return fmt::format("{} check failed: {}", feed, failure ? failure->message : "");
    }
    case Kind::Invalid: {
      const auto* json = std::get_if<util::JsonReadError>(&error.cause);
      return fmt::format("{} response was invalid: {}", feed, json ? json->message : "");
    }
    case Kind::NoVersion:
      return fmt::format("{} response contained no {}version", feed,
                         error.feed == Feed::AntigravityRelease ? "valid " : "");
    // The feed name is fixed because read_homebrew_version is what produces this kind here.
    case Kind::NotComparable:
      return fmt::format("Homebrew version {} is not comparable", error.version);
  }
  return fmt::format("{} check failed", feed);
}

// The slash of a scoped package is escaped so that scope and name stay one path segment:
// "@cursor/sdk" with "latest" gives "/@cursor%2fsdk/latest". Other characters, and the tag, go in
// unchanged.
std::string npm_path(std::string_view package, std::string_view dist_tag) {
  std::string escaped;
  for (char c : package) {
    if (c == '/') {
      escaped += "%2f";
    } else {
      escaped += c;
    }
  }
  return "/" + escaped + "/" + std::string(dist_tag);
}

// Percent-encodes each byte outside letters, digits and "-._~", so "node@22" as a formula becomes
// "/api/formula/node%4022.json".
std::string homebrew_path(std::string_view name, bool cask) {
  std::string encoded;
  for (char c : name) {
    // Where char is signed, a byte such as 0xC3 would be negative and print as "-3D"; unsigned it
    // prints as "C3".
    auto u = static_cast<unsigned char>(c);
    bool keep = util::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", u);
    }
  }
  return fmt::format("/api/{}/{}.json", cask ? "cask" : "formula", encoded);
}

std::expected<std::string, FeedError> read_npm_reply(std::string_view body) {
  auto parsed = parse_body(body, Feed::LatestVersion);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto* version = pointer(*parsed, {"version"});
  // The order matters: as_string throws on a value that is not a string, so the type is tested
  // first.
  if (version == nullptr || !version->is_string() || !numeric_core(version->as_string()))
    return failed(Feed::LatestVersion, Kind::NoVersion);
  return std::string(version->as_string());
}

// Returns the tag without its prefix: with prefix "v", the tag "v1.4.0" gives "1.4.0". A tag
// lacking the prefix, or whose rest has no numeric core, counts as no version. An empty prefix
// matches every tag.
std::expected<std::string, FeedError> read_github_reply(std::string_view body,
                                                        std::string_view tag_prefix) {
  auto parsed = parse_body(body, Feed::LatestVersion);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto* tag = pointer(*parsed, {"tag_name"});
  if (tag == nullptr || !tag->is_string()) return failed(Feed::LatestVersion, Kind::NoVersion);
  std::string_view text = tag->as_string();
  if (!text.starts_with(tag_prefix)) return failed(Feed::LatestVersion, Kind::NoVersion);
  // In range because the prefix was just matched.
  auto rest = text.substr(tag_prefix.size());
  if (!numeric_core(rest)) return failed(Feed::LatestVersion, Kind::NoVersion);
  return std::string(rest);
}

// Accepts two shapes: the version at the top level, or inside the first entry of a "formulae" or
// "casks" array. The second is tried when the first is missing or not a string.
std::expected<std::string, FeedError> read_homebrew_version(std::string_view json_text, bool cask) {
  auto parsed = parse_body(json_text, Feed::Homebrew);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json::value* found = nullptr;
  if (!cask) {
    found = pointer(*parsed, {"versions", "stable"});
    if (found == nullptr || !found->is_string())
      found = pointer(*parsed, {"formulae", "versions", "stable"}, 0);
  } else {
    found = pointer(*parsed, {"version"});
    if (found == nullptr || !found->is_string()) found = pointer(*parsed, {"casks", "version"}, 0);
  }
  if (found == nullptr || !found->is_string()) return failed(Feed::Homebrew, Kind::NoVersion);
  std::string_view text = util::trim(std::string_view(found->as_string()));
  // Only the part before the first comma is kept: "1.2.3,456" gives "1.2.3".
  if (auto comma = text.find(','); comma != std::string_view::npos) text = text.substr(0, comma);
  // Trimmed again because the cut can expose a blank, as in "1.2.3 ,456".
  text = util::trim(text);
  // Unlike the other readers, this one reports the text it could not use, so the message can name
  // it.
  if (!numeric_core(text))
    return std::unexpected(FeedError{Feed::Homebrew, Kind::NotComparable, {}, std::string(text)});
  return std::string(text);
}

// The id and a valid semantic version are required. The archive is optional: when the target,
// command or URL does not match, the release is still returned with its version and an empty
// `archive`.
std::expected<AntigravityRelease, FeedError> read_acp_registry_reply(
    std::string_view body, std::string_view download_host) {
  auto parsed = parse_body(body, Feed::AntigravityRelease);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto* id = pointer(*parsed, {"id"});
  const auto* version = pointer(*parsed, {"version"});
  if (id == nullptr || !id->is_string() || id->as_string() != "antigravity-acp" ||
      version == nullptr || !version->is_string() || !util::parse_semver(version->as_string())) {
    return failed(Feed::AntigravityRelease, Kind::NoVersion);
  }
  AntigravityRelease release{std::string(version->as_string()), std::nullopt};
  const auto* target = pointer(*parsed, {"distribution", "binary", "darwin-aarch64"});
  if (target != nullptr && target->is_object()) {
    const auto* cmd = target->as_object().if_contains("cmd");
    const auto* archive = target->as_object().if_contains("archive");
    bool cmd_ok =
        cmd != nullptr && cmd->is_string() &&
        (cmd->as_string() == "agy_acp_server.par" || cmd->as_string() == "./agy_acp_server.par");
    if (cmd_ok && archive != nullptr && archive->is_string()) {
      // An absolute URI has no fragment, so an archive address with "#" does not parse and is left
      // out.
      auto url = boost::urls::parse_absolute_uri(std::string_view(archive->as_string()));
      // The host must equal `download_host` exactly, and even an explicit ":443" is refused. The
      // prefix is compared with the still encoded path, so an escaped slash does not match a plain
      // one.
      if (url && url->scheme() == "https" && url->host() == download_host && !url->has_port() &&
          !url->has_userinfo() &&
          std::string_view(url->encoded_path()).starts_with("/agy-extensions/releases/")) {
        release.archive = std::string(archive->as_string());
      }
    }
  }
  return release;
}

namespace {

// Turns a failed request into Unreachable for the given feed, keeping the HTTP failure as the
// cause. Parameters are taken by value so that the coroutine frame owns them while it is
// suspended.
boost::asio::awaitable<std::expected<std::string, FeedError>> get_body(std::string url,
                                                                       util::http::Options http,
                                                                       Feed feed) {
  auto request = util::http::get_text(std::move(url), std::move(http));
  auto body = co_await std::move(request);
  if (!body)
    co_return std::unexpected(FeedError{feed, Kind::Unreachable, std::move(body.error()), {}});
  co_return std::move(*body);
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, FeedError>> fetch_npm_latest(
    FeedEndpoints endpoints, util::http::Options http, std::string package, std::string dist_tag) {
  auto url = util::http::join_url(endpoints.npm_registry, npm_path(package, dist_tag));
  auto request = get_body(url, std::move(http), Feed::LatestVersion);
  auto body = co_await std::move(request);
  if (!body) co_return std::unexpected(body.error());
  co_return read_npm_reply(*body);
}

// `repository` goes into the path as it is, so its slash separates owner and name.
boost::asio::awaitable<std::expected<std::string, FeedError>> fetch_github_latest(
    FeedEndpoints endpoints, util::http::Options http, std::string repository,
    std::string tag_prefix) {
  auto url =
      util::http::join_url(endpoints.github_api, "/repos/" + repository + "/releases/latest");
  auto request = get_body(url, std::move(http), Feed::LatestVersion);
  auto body = co_await std::move(request);
  if (!body) co_return std::unexpected(body.error());
  co_return read_github_reply(*body, tag_prefix);
}

// `cask` picks both the request path and the fields read from the reply, so the two calls must get
// the same value.
boost::asio::awaitable<std::expected<std::string, FeedError>> fetch_homebrew_api(
    FeedEndpoints endpoints, util::http::Options http, std::string name, bool cask) {
  auto url = util::http::join_url(endpoints.homebrew_api, homebrew_path(name, cask));
  auto request = get_body(url, std::move(http), Feed::Homebrew);
  auto body = co_await std::move(request);
  if (!body) co_return std::unexpected(body.error());
  co_return read_homebrew_version(*body, cask);
}

boost::asio::awaitable<std::expected<AntigravityRelease, FeedError>> fetch_acp_registry_release(
    FeedEndpoints endpoints, util::http::Options http) {
  auto url = util::http::join_url(endpoints.acp_registry_raw,
                                  "/agentclientprotocol/registry/main/antigravity-acp/agent.json");
  auto request = get_body(url, std::move(http), Feed::AntigravityRelease);
  auto body = co_await std::move(request);
  if (!body) co_return std::unexpected(body.error());
  // The permitted download host comes from the endpoints, apart from the registry's own base, so
  // replacing one does not change the other.
  co_return read_acp_registry_reply(*body, endpoints.antigravity_download_host);
}

}  // namespace rovedizi::harness::install
