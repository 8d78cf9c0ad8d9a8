#pragma once

// The checks every GitHub request shares: the classification of gh's error output, the canonical
// pull-request address, page cursors, owner/name texts, commit ids and the removal of JSON nulls
// from gh's answers. Pure and thread-safe.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/checkouts/source_control/github_error.h"
#include "util/ascii.h"

namespace rovedizi::source_control {

// The host of GitHub's web site: the one host this code talks to.
inline constexpr std::string_view kGithubHost = "github.com";

// The kind of a gh run that exited unsuccessfully, by plain substring tests on its lower-cased
// standard error: rate limits first, then sign-in words, then an oversized diff.
GithubErrorKind classify_gh_failure(std::string_view stderr_bytes);
// Whether gh refused a `--json` field list because it does not know `field` (older gh releases
// lack some fields).
bool refuses_json_field(std::string_view stderr_bytes, std::string_view field);
// "diff too large", "maximum number of files", "maximum number of lines" or "diff exceeded" in
// an already lower-cased text.
bool is_diff_too_large_message(std::string_view lowered);

// "https://github.com/<owner>/<repo>/pull/<number>" for an https address on GitHub's host
// without user, password or port whose path is exactly those four segments (a trailing "/"
// allowed); Unavailable otherwise. Query and fragment are dropped.
std::expected<std::string, GithubErrorKind> canonical_pr_url(std::string_view url);
// An http or https address with a host (white space around it ignored), written back as a web
// browser writes it: scheme and host in lower case, a default port left out, an empty path as
// "/"; none for anything else.
std::optional<std::string> web_address(std::string_view text);
// Every character of every segment an ASCII letter, digit, "-", "_" or ".".
bool valid_name_segments(const std::vector<std::string_view>& segments);

// 1 to 256 bytes, each an ASCII letter, digit or one of "+/=_-:".
bool is_cursor_token(std::string_view text);
// Exactly two non-empty "/"-separated parts, neither "." nor "..", made of ASCII letters,
// digits, "-", "_" and ".".
bool parse_owner_repo(std::string_view text);
// 40 hexadecimal digits, either case.
bool is_commit_id(std::string_view text);

// Removes every null member of every object (recursively, member order kept); arrays keep their
// null elements and a null at the top stays.
void strip_nulls(boost::json::value& value);

// The value at `path` of nested objects; null when a step is missing or not an object.
const boost::json::value* json_at(const boost::json::value& root,
                                  std::initializer_list<std::string_view> path);
// The "/"-separated pieces of a canonical pull-request URL: "https:", "", host, owner,
// repository, "pull", number.
std::vector<std::string> url_pieces(const std::string& canonical);

// ASCII lower case, for this module's callers.
using util::ascii_lower;

}  // namespace rovedizi::source_control
