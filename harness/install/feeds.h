#pragma once

// The upstream version feeds the update check asks: the npm registry, GitHub's latest release,
// Homebrew's formula API and `brew info` JSON, and the ACP agent registry. Each makes one GET
// with the updater's HTTP settings against a base address that is a setting, and answers a
// version text or a `FeedError`. The readers of the replies are pure and tested apart.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "util/http/client.h"
#include "util/http/types.h"
#include "util/json_read.h"

namespace rovedizi::harness::install {

// Where the feeds are; every address is a setting so tests serve them from 127.0.0.1.
struct FeedEndpoints {
  std::string npm_registry = "https://registry.npmjs.org";
  std::string github_api = "https://api.github.com";
  // The web host standalone Codex release downloads must come from.
  std::string github_web = "https://github.com";
  std::string homebrew_api = "https://formulae.brew.sh";
  std::string acp_registry_raw = "https://raw.githubusercontent.com";
  // The only host an Antigravity archive may come from.
  std::string antigravity_download_host = "edgedl.me.gvt1.com";
};

// The release the ACP registry names, with its archive when that passed the host rule.
struct AntigravityRelease {
  std::string version;
  std::optional<std::string> archive;
  bool operator==(const AntigravityRelease&) const = default;
};

// Why a feed gave no version. The lower failure is kept whole: the HTTP client's or the JSON
// reader's.
struct FeedError {
  // Which feed failed, named in its texts as "latest-version" (npm and GitHub), "Homebrew
  // version" (the formula API and `brew info`), "Antigravity ACP release".
  enum class Feed { LatestVersion, Homebrew, AntigravityRelease };
  enum class Kind {
    Unreachable,    // "<feed> check failed: <the HTTP client's text>"
    Invalid,        // "<feed> response was invalid: <the JSON reader's text>"
    NoVersion,      // "<feed> response contained no version" (Antigravity: "no valid version")
    NotComparable,  // "Homebrew version <version> is not comparable"
  };
  using Cause = std::variant<std::monostate, util::http::Failure, util::JsonReadError>;

  Feed feed = Feed::LatestVersion;
  Kind kind = Kind::NoVersion;
  Cause cause = {};     // Unreachable: the HTTP failure; Invalid: the reader's error
  std::string version;  // NotComparable: the version text the feed gave

  static FeedError of(Feed feed, Kind kind) { return FeedError{feed, kind, {}, {}}; }
};

std::string to_string(const FeedError& error);

// Reply readers.
std::expected<std::string, FeedError> read_npm_reply(std::string_view body);
std::expected<std::string, FeedError> read_github_reply(std::string_view body,
                                                        std::string_view tag_prefix);
std::expected<std::string, FeedError> read_homebrew_version(std::string_view json_text, bool cask);
std::expected<AntigravityRelease, FeedError> read_acp_registry_reply(
    std::string_view body, std::string_view download_host);

// Request paths.
std::string npm_path(std::string_view package, std::string_view dist_tag);
std::string homebrew_path(std::string_view name, bool cask);

boost::asio::awaitable<std::expected<std::string, FeedError>> fetch_npm_latest(
    FeedEndpoints endpoints, util::http::Options http, std::string package, std::string dist_tag);
boost::asio::awaitable<std::expected<std::string, FeedError>> fetch_github_latest(
    FeedEndpoints endpoints, util::http::Options http, std::string repository,
    std::string tag_prefix);
boost::asio::awaitable<std::expected<std::string, FeedError>> fetch_homebrew_api(
    FeedEndpoints endpoints, util::http::Options http, std::string name, bool cask);
boost::asio::awaitable<std::expected<AntigravityRelease, FeedError>> fetch_acp_registry_release(
    FeedEndpoints endpoints, util::http::Options http);

}  // namespace rovedizi::harness::install
