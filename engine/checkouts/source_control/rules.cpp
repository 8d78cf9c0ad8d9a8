/*
 * Holds the text and JSON rules that the GitHub code shares: which URLs, names, cursors and commit
 * ids are accepted, how gh's error output maps to an error kind, and how a JSON answer is walked.
 * Nothing here runs a command or keeps state. Names and URLs are checked by splitting on "/" and
 * testing each segment, and canonical_pr_url first brings its input to the form a browser would
 * read, so that the checks see the path that would really be requested.
 */
#include "engine/checkouts/source_control/rules.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "util/ascii.h"
#include "util/decimal.h"
#include "util/utf8.h"

namespace rovedizi::source_control {

namespace json = boost::json;

namespace {

// "%" and "/" are not among these, so an escaped character in an owner or repository name is
// refused rather than decoded.
bool is_name_char(char c) {
  return util::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.';
}

// Keeps empty parts and gives at least one: "a//b" yields "a", "", "b", and "" yields one empty
// part. The parts are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

bool is_default_https_port(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  // A number that fails to parse gives an empty optional, which is not equal to 443, so it counts
  // as a different port.
  return util::parse_unsigned_decimal(port) == 443u;
}

// Browsers treat an escaped dot like a plain one, so both spellings must be caught here and below.
bool is_dot_segment(std::string_view segment) {
  return segment == "." || ascii_lower(segment) == "%2e";
}

bool is_double_dot_segment(std::string_view segment) {
  const std::string lowered = ascii_lower(segment);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The path as a web browser reads it: "." segments dropped and each ".." taking the segment
// before it away, so that no "." or ".." ever reaches a repository name or an API path.
std::string resolve_dot_segments(std::string_view path) {
  // The leading slash goes first; otherwise split would give an empty first segment that a ".."
  // could take away.
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> kept;
  auto segments = split(path, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (is_double_dot_segment(segments[i])) {
      // A ".." with nothing before it is ignored, so the path cannot climb above its root.
      if (!kept.empty()) kept.pop_back();
      // A dot segment at the end leaves a trailing slash: "/a/b/.." keeps "a" and an empty
      // segment, giving "/a/".
      if (last) kept.emplace_back();
    } else if (is_dot_segment(segments[i])) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segments[i]);
    }
  }
  std::string out;
  for (auto segment : kept) {
    out += '/';
    out += segment;
  }
  return out;
}

// The input as a web browser's URL parser takes it: C0 controls and spaces at either end
// dropped, every tab and line break inside removed.
std::string browser_url_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// Returns a pointer into root, valid only while root lives unchanged. It is nullptr when a step is
// missing or not an object; a member that is present but null gives a pointer to that null.
const json::value* json_at(const json::value& root, std::initializer_list<std::string_view> path) {
  const json::value* current = &root;
  for (auto key : path) {
    const auto* object = current->if_object();
    if (!object) return nullptr;
    auto it = object->find(key);
    if (it == object->end()) return nullptr;
    current = &it->value();
  }
  return current;
}

// Copies each piece, so the result may outlive the URL.
std::vector<std::string> url_pieces(const std::string& canonical) {
  std::vector<std::string> pieces;
  for (auto piece : split(canonical, '/')) pieces.emplace_back(piece);
  return pieces;
}

// The text must already be in lower case, as the phrases are matched as they stand.
bool is_diff_too_large_message(std::string_view lowered) {
  static constexpr std::string_view kTooLarge[] = {"diff too large", "maximum number of files",
                                                   "maximum number of lines", "diff exceeded"};
  return util::contains_any(lowered, kTooLarge);
}

GithubErrorKind classify_gh_failure(std::string_view stderr_bytes) {
  const std::string text = ascii_lower(util::utf8_lossy(stderr_bytes));
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  // Tested before the sign-in words, because a rate-limit message may also mention authenticated
  // requests; the other order would report it as NotAuthenticated.
  if (has("rate limit") || has("secondary rate")) return GithubErrorKind::RateLimited;
  if (has("not logged") || has("authentication") || has("authenticate") || has("gh auth login") ||
      has("bad credentials"))
    return GithubErrorKind::NotAuthenticated;
  if (is_diff_too_large_message(text)) return GithubErrorKind::InvalidResponse;
  return GithubErrorKind::RequestFailed;
}

// Matches the raw bytes with case, unlike classify_gh_failure.
bool refuses_json_field(std::string_view stderr_bytes, std::string_view field) {
  return stderr_bytes.find("Unknown JSON field") != std::string_view::npos &&
         stderr_bytes.find(field) != std::string_view::npos;
}

// Looks at characters only: an empty segment, "." and ".." all pass, so callers must deal with
// these themselves.
bool valid_name_segments(const std::vector<std::string_view>& segments) {
  for (auto segment : segments) {
    for (char c : segment) {
      if (!is_name_char(c)) return false;
    }
  }
  return true;
}

std::expected<std::string, GithubErrorKind> canonical_pr_url(std::string_view url) {
  const auto unavailable = std::unexpected(GithubErrorKind::Unavailable);
  const std::string input = browser_url_input(url);
  // parsed is a view into input, which is why the tidied text is kept in a variable of its own.
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) return unavailable;
  if (ascii_lower(parsed->scheme()) != "https") return unavailable;
  if (ascii_lower(parsed->encoded_host()) != kGithubHost) return unavailable;
  // An empty user name and an empty password are no user information at all.
  if (!parsed->encoded_user().empty() || !parsed->encoded_password().empty()) return unavailable;
  // A port that is the scheme's default is no port at all; any other is refused.
  if (parsed->has_port() && !parsed->port().empty() && !is_default_https_port(parsed->port()))
    return unavailable;
  // Dots are resolved before segments are counted: "/octo/app/files/../pull/7/" becomes octo, app,
  // pull, 7 and is accepted, while "/octo/app/pull/7/files" has five segments and is refused.
  std::string path = resolve_dot_segments(parsed->encoded_path());
  while (path.starts_with('/')) path.erase(0, 1);
  while (path.ends_with('/')) path.pop_back();
  auto segments = split(path, '/');
  if (segments.size() != 4 || segments[2] != "pull") return unavailable;
  if (segments[0].empty() || segments[1].empty()) return unavailable;
  if (!valid_name_segments({segments[0], segments[1]})) return unavailable;
  auto number = util::parse_unsigned_decimal(segments[3]);
  if (!number || *number == 0) return unavailable;
  // Built afresh from the checked parts, so a port, query or fragment of the input does not reach
  // the result.
  std::string out = "https://";
  out += kGithubHost;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    out += '/';
    out += segments[i];
  }
  return out;
}

std::optional<std::string> web_address(std::string_view text) {
  auto parsed = boost::urls::parse_uri(util::trim(text));
  if (!parsed) return std::nullopt;
  // An owning copy, since the parsed view cannot be normalized in place.
  boost::urls::url normal(*parsed);
  normal.normalize_scheme();
  const bool https = normal.scheme() == "https";
  if (!https && normal.scheme() != "http") return std::nullopt;
  if (!normal.has_authority() || normal.encoded_host().empty()) return std::nullopt;
  normal.normalize_authority();
  // Written out by hand: Boost.URL's own path setter turns an empty path into "/./".
  std::string out(normal.scheme());
  out += "://";
  if (normal.has_userinfo()) {
    out += normal.encoded_userinfo();
    out += '@';
  }
  out += normal.encoded_host();
  if (normal.has_port()) {
    std::string_view port = normal.port();
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    // Leading zeros are gone by now, so "http" with port "080" compares as "80" and drops it. Port
    // 80 under https is kept, as it is not that scheme's default.
    if (!port.empty() && port != (https ? "443" : "80")) {
      out += ':';
      out += port;
    }
  }
  const std::string_view path = normal.encoded_path();
  out += path.empty() ? std::string_view("/") : path;
  // Asks whether a query exists, not whether it has text, so a bare "?" at the end survives; the
  // fragment is handled alike.
  if (normal.has_query()) {
    out += '?';
    out += normal.encoded_query();
  }
  if (normal.has_fragment()) {
    out += '#';
    out += normal.encoded_fragment();
  }
  return out;
}

// Applied to cursors taken from an answer before they are sent back in the next request.
bool is_cursor_token(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    bool ok =
        util::is_ascii_alnum(c) || std::string_view("+/=_-:").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool parse_owner_repo(std::string_view text) {
  auto parts = split(text, '/');
  if (parts.size() != 2) return false;
  for (auto part : parts) {
    // The dot names need their own test because dots are allowed characters: "octo/.." would
    // otherwise pass. "octo/" fails on its empty part.
    if (part.empty() || part == "." || part == "..") return false;
  }
  return valid_name_segments(parts);
}

bool is_commit_id(std::string_view text) {
  // Full ids only: an abbreviated id or a longer hash is refused.
  if (text.size() != 40) return false;
  for (char c : text) {
    bool hex = util::is_ascii_hex_digit(c);
    if (!hex) return false;
  }
  return true;
}

void strip_nulls(json::value& value) {
  if (auto* object = value.if_object()) {
    // Rebuilt rather than erased in place: erasing moves the last member into the gap.
    json::object kept(object->storage());
    // kept shares the object's storage, so the final assignment can take over its contents instead
    // of copying them.
    kept.reserve(object->size());
    for (auto& member : *object) {
      if (member.value().is_null()) continue;
      // Cleans the member before moving it, so nested objects lose their nulls too.
      strip_nulls(member.value());
      kept.emplace(member.key(), std::move(member.value()));
    }
    *object = std::move(kept);
  } else if (auto* array = value.if_array()) {
    // Null elements of an array stay, which keeps positions: {"a":null,"b":[null,1]} becomes
    // {"b":[null,1]}.
    for (auto& element : *array) strip_nulls(element);
  }
}

}  // namespace rovedizi::source_control
