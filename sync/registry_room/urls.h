#pragma once

// The registry room's addresses: the room's WebSocket URL (built from the edge base URL, the
// scope id and the session token) and the HTTP push and pull URLs derived from it. Ids come
// from the registry, which other devices write, so every path segment and query value is
// percent-encoded (unreserved characters kept): an id holding "/", "?", "&" or ".." cannot
// retarget a request that carries the account's token. Pure.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace rovedizi::sync::registry_room {

// Percent-encodes everything but the unreserved characters; a segment of dots only ("." or
// "..") has its dots encoded too, so it never names a relative path step.
std::string encode_component(std::string_view value);

// The edge base URL with "http" turned into "ws" and trailing "/" removed, then
// "/registry/<scope>/ws?token=<token>".
std::string room_ws_url(std::string_view edge_base, std::string_view scope_id,
                        std::string_view token);

// Why a room URL gives no HTTP address; `to_string` writes every text.
struct RegistryUrlError {
  enum class Case {
    BadUrl,   // "bad ws url: <the URL parser's message>"
    NoWsLeaf  // "ws url without /ws leaf"
  };
  Case which = Case::NoWsLeaf;
  boost::system::error_code parse_error;  // BadUrl: the URL parser's error

  bool operator==(const RegistryUrlError&) const = default;
};

std::string to_string(const RegistryUrlError& error);

// One HTTP request of the registry fallback: its URL (no token in it) and the bearer token.
struct HttpTarget {
  std::string url;
  std::optional<std::string> bearer;
};

// The room URL with "ws"/"wss" made "http"/"https", the last path segment "ws" replaced by
// `leaf` ("push" or "rows"), the "token" query parameter moved into the bearer, and `extra`
// query pairs appended after the kept ones. Fails with BadUrl or NoWsLeaf.
std::expected<HttpTarget, RegistryUrlError> registry_http_url(
    std::string_view ws_url, std::string_view leaf,
    const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace rovedizi::sync::registry_room
