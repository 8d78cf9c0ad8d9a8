// The read side of the release feed: where it is, the client every update request uses, the
// bounded metadata fetch and the resolution of the latest release from `manifest.json`, with
// `latest.txt` as the fallback. Nothing is cached; every call builds its own client.
//
// The blocking forms run on the blocking pool (`resolve_latest` awaits them there).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/error.h"
#include "util/cancel_token.h"
#include "util/env.h"
#include "util/http/client.h"

namespace rovedizi::update {

inline constexpr std::size_t kMetadataLimit = 1048576;

struct FileMeta {
  std::optional<std::string> sha256;
};

struct Manifest {
  std::string version;  // exactly as published
  std::map<std::string, FileMeta> files;
};

// `ROVEDIZI_RELEASES_URL` when it names a feed (https, a host, no credentials, query or
// fragment; trailing "/" removed), else `base` + "/releases" (which must be https too).
std::expected<std::string, UpdateError> feed_url(std::string_view base, const util::EnvLookup& env);

// The redirect rule of every update request: refuses after 9 followed redirects and any step
// from https to another scheme.
std::optional<std::string> follow_redirects(std::string_view target,
                                            const std::vector<std::string>& requested);

// The client settings of every update request: user agent, 15 s connect limit, 30 s of
// silence per read, our redirect rule, and the updater's cancel token.
util::http::Options http_options(util::CancelToken cancel = {});

struct MetadataResponse {
  long status = 0;
  std::string body;  // empty for a status outside 200-299
};

// One GET of a metadata file: no-cache, at most kMetadataLimit bytes, 60 s in all.
std::expected<MetadataResponse, UpdateError> fetch_metadata_blocking(
    const std::string& url, const util::http::Options& options);

// `manifest.json`: {version: non-blank string, files?: {name: {sha256?: string|null}}}.
std::expected<Manifest, UpdateError> parse_manifest(std::string_view text);

// The latest release: the manifest, or the version of `latest.txt` (no digests) when the
// manifest cannot be fetched or is not published.
std::expected<Manifest, UpdateError> resolve_latest_blocking(std::string_view base,
                                                             const util::EnvLookup& env,
                                                             util::CancelToken cancel = {});
boost::asio::awaitable<std::expected<Manifest, UpdateError>> resolve_latest(
    std::string base, util::EnvLookup env, util::CancelToken cancel);

}  // namespace rovedizi::update
