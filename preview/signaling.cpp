/*
 * Builds the WebSocket address for dialling the coordinator: the base URL is parsed, its scheme
 * mapped to ws or wss, and its path, query and fragment dropped for the preview ones, with a
 * refusal returned as a value that to_string puts into words.
 */
#include "preview/signaling.h"

#include <fmt/format.h>
#include <boost/url.hpp>

#include "util/ascii.h"
#include "util/percent_encode.h"

namespace rovedizi::preview {

std::string to_string(const AddressError& error) {
  switch (error.which) {
    case AddressError::Case::NotUrl:
      return error.parse.message();
    case AddressError::Case::NotWebBase:
      return "invalid preview coordinator URL";
  }
  return {};
}

std::expected<std::string, AddressError> coordinator_address(std::string_view base_url,
                                                             std::string_view path_identifier,
                                                             std::string_view device_id) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return std::unexpected(AddressError{AddressError::Case::NotUrl, parsed.error()});
  boost::urls::url url = *parsed;
  // Schemes compare without regard to case, so "HTTPS" has to match here as "https" does.
  const std::string scheme = util::ascii_lower(url.scheme());
  if (scheme == "https" || scheme == "wss") {
    url.set_scheme("wss");
  } else if (scheme == "http" || scheme == "ws") {
    url.set_scheme("ws");
  } else {
    return std::unexpected(AddressError{AddressError::Case::NotWebBase, {}});
  }
  // A web scheme alone is not enough: "http:/x" parses but names no host to dial.
  if (!url.has_authority() || url.host().empty()) {
    return std::unexpected(AddressError{AddressError::Case::NotWebBase, {}});
  }
  // set_path encodes what a path may not hold, as a path setter does.
  url.set_path(fmt::format("/preview/{}/ws", path_identifier));
  url.remove_fragment();
  // Form encoding keeps the id one query value: "a b&c" becomes device=a+b%26c, where a bare &
  // would start a second parameter.
  url.set_encoded_query("device=" + util::form_encode(device_id));
  return std::string(url.buffer());
}

}  // namespace rovedizi::preview
