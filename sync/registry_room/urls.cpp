/*
 * Builds the room's WebSocket address and, from such an address, the HTTP request that stands in
 * for it. Both directions work on text that is already percent-encoded: outside values pass
 * through encode_component once, while parts taken from a parsed URL are copied in their encoded
 * form.
 */
#include "sync/registry_room/urls.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "util/percent_encode.h"

namespace rovedizi::sync::registry_room {

std::string encode_component(std::string_view value) {
  return util::percent_encode_segment(value);
}

std::string room_ws_url(std::string_view edge_base, std::string_view scope_id,
                        std::string_view token) {
  std::string base(edge_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.starts_with("http")) base = "ws" + base.substr(4);
  return base + "/registry/" + encode_component(scope_id) + "/ws?token=" + encode_component(token);
}

std::string to_string(const RegistryUrlError& error) {
  switch (error.which) {
    case RegistryUrlError::Case::BadUrl:
      return "bad ws url: " + error.parse_error.message();
    case RegistryUrlError::Case::NoWsLeaf:
      return "ws url without /ws leaf";
  }
  return {};
}

std::expected<HttpTarget, RegistryUrlError> registry_http_url(
    std::string_view ws_url, std::string_view leaf,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  auto parsed = boost::urls::parse_uri(ws_url);
  if (!parsed)
    return std::unexpected(RegistryUrlError{RegistryUrlError::Case::BadUrl, parsed.error()});
  boost::urls::url url(*parsed);
  std::string path(url.encoded_path());
  if (!path.ends_with("/ws"))
    return std::unexpected(RegistryUrlError{RegistryUrlError::Case::NoWsLeaf, {}});
  // Drops "ws" but keeps its slash: "/registry/org/ws" becomes "/registry/org/". The leaf is added
  // as it stands, so it must already be valid in an encoded path.
  path.resize(path.size() - 2);
  path += leaf;
  url.set_encoded_path(path);
  url.set_scheme(url.scheme() == "wss" ? "https" : "http");
  HttpTarget target;
  std::string query;
  for (const auto& param : url.encoded_params()) {
    if (param.key == "token") {
      // The first token wins, decoded because the bearer is no URL text: "t%2Fk" gives "t/k".
      if (!target.bearer) target.bearer = boost::urls::pct_string_view(param.value).decode();
      continue;
    }
    if (!query.empty()) query += '&';
    query += std::string(param.key);
    if (param.has_value) query += "=" + std::string(param.value);
  }
  for (const auto& [key, value] : extra) {
    if (!query.empty()) query += '&';
    query += encode_component(key) + "=" + encode_component(value);
  }
  // Setting an empty query would leave a bare "?" at the end.
  if (query.empty()) {
    url.remove_query();
  } else {
    url.set_encoded_query(query);
  }
  target.url = std::string(url.buffer());
  return target;
}

}  // namespace rovedizi::sync::registry_room
