#pragma once

// The preview coordinator connection's settings and its dial address. The coordinator is
// reached at <base>/preview/<path identifier>/ws?device=<this device's id> over WebSocket, with
// the product account's access token as a bearer header (never in the URL, never logged).

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "util/kept_error.h"

namespace rovedizi::preview {

// Yields a bearer token, or the source's own error saying why none can be had (shown as the
// session's end).
using TokenSource =
    std::function<boost::asio::awaitable<std::expected<std::string, util::KeptError>>()>;

struct CoordinatorSettings {
  std::string base_url;         // the edge server's base URL
  std::string path_identifier;  // the profile's organization id
  TokenSource token_source;
};

// Why a base URL gives no coordinator address; `to_string` writes each text.
struct AddressError {
  enum class Case {
    NotUrl,      // the URL parser's error, as it reads
    NotWebBase,  // "invalid preview coordinator URL": another scheme, or no host
  };
  Case which;
  boost::system::error_code parse;  // NotUrl: the parser's refusal
};
std::string to_string(const AddressError& error);

// The WebSocket address of the coordinator: an "https" base becomes "wss", "http" becomes "ws",
// "ws" and "wss" stay; the base's path and query are replaced. Pure.
std::expected<std::string, AddressError> coordinator_address(std::string_view base_url,
                                                             std::string_view path_identifier,
                                                             std::string_view device_id);

}  // namespace rovedizi::preview
