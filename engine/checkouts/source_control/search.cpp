/*
 * Searches a repository's pull requests on GitHub through a `gh` child and turns the JSON answer
 * into one sorted board page. `fetch_board_page` is the outer step: it awaits
 * `search_pull_requests`, which builds the arguments, runs the command and hands the output to
 * `read_search_reply`. That in turn has `decode_reply` check the JSON's shape and
 * `board_item_from_node` build each row, then applies the rules that depend on the filters.
 * Reading is strict: one malformed or rejected node fails the page instead of being dropped from
 * it. The functions share no mutable state, and the time is passed in by the caller.
 */
#include "engine/checkouts/source_control/search.h"

#include <algorithm>

#include <boost/json/array.hpp>

#include "engine/checkouts/source_control/board_records.h"
#include "engine/checkouts/source_control/checks.h"
#include "engine/checkouts/source_control/rules.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::source_control {

namespace json = boost::json;
namespace fields = util::json_fields;
using namespace rpc_types;

namespace {

// Asks for the repository's own name beside the search, so one answer shows both the matches and
// the name GitHub now gives the repository. `$after` is nullable, so the first page leaves it out.
// A member that `decode_reply` requires must stay in this selection, or each non-null node would
// fail to decode.
constexpr std::string_view kSearchQuery =
    "query($search: String!, $owner: String!, $name: String!, $after: String) { "
    "repository(owner: $owner, name: $name) { nameWithOwner } search(query: $search, type: "
    "ISSUE, first: 50, after: $after) { issueCount pageInfo { hasNextPage endCursor } nodes { "
    "... on PullRequest { author { login } headRefOid viewerDidAuthor viewerLatestReviewRequest "
    "{ id } reviewRequests(first: 100) { nodes { id } pageInfo { hasNextPage } } "
    "statusCheckRollup { commit { oid } state contexts { totalCount checkRunCountsByState { "
    "state count } statusContextCountsByState { state count } } } number title url state "
    "isDraft mergeable reviewDecision createdAt updatedAt additions deletions repository { "
    "nameWithOwner } } } } }";

// Must match `first: 50` in the query: a smaller value here would cut rows that the next page's
// cursor has already passed.
constexpr std::size_t kPageSize = 50;

// Every run of White_Space (Unicode's, as trimming uses) as one blank, none at either end.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    if (auto space = util::whitespace_length(text, i)) {
      // A gap counts only once something has been written, which drops leading blanks; a trailing
      // gap is never followed by text, so it is never written. For example, "  Fix \t bug " gives
      // "Fix bug".
      gap = !out.empty();
      i += space;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    // Advances by a whole code point, so the white-space test above never starts in the middle of
    // a multi-byte character.
    const auto decoded = util::decode_at(text, i);
    out.append(text.substr(i, decoded.length));
    i += decoded.length;
  }
  return out;
}

// Boost.JSON parses an integer that fits in int64 as int64 and uses uint64 only above that, so
// both kinds must be accepted. An absent member, a negative number, or a double such as 3.0 gives
// nothing.
std::optional<std::uint64_t> unsigned_member(const json::object& o, std::string_view key) {
  const auto* v = fields::find(o, key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// What a reply holds once it read.
struct SearchReply {
  std::optional<std::string> repository;  // data.repository.nameWithOwner
  bool has_errors = false;
  std::optional<std::uint64_t> issue_count;
  bool has_next_page = false;
  // Kept as received; `next_page_cursor` decides whether it can be used.
  std::optional<std::string> end_cursor;
  bool page_info = false;
  std::vector<ChangeRequestListItem> items;
  bool rejected = false;  // a node was rejected
};

// There are two grades of failure. A wrong shape returns nothing, while a well-formed node whose
// values cannot make a row only sets `rejected`. They differ when the run itself failed:
// `read_search_reply` then classifies the first from standard error, but can report the second as
// InvalidResponse.
std::optional<SearchReply> decode_reply(std::string_view text) {
  auto parsed = util::json_parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& top = parsed->as_object();
  SearchReply out;
  // Absent and empty `errors` both mean no errors. Any other type, including an explicit null,
  // fails the decoding.
  if (auto it = top.find("errors"); it != top.end()) {
    if (!it->value().is_array()) return std::nullopt;
    out.has_errors = !it->value().as_array().empty();
  }
  const auto* data = fields::find(top, "data");
  if (!data || !data->is_object()) return std::nullopt;
  const auto& d = data->as_object();
  // A missing repository is not a fault at this point; `read_search_reply` weighs it against the
  // exit status.
  if (const auto* repo = fields::find(d, "repository")) {
    if (!repo->is_object()) return std::nullopt;
    auto name = fields::string_if_present(repo->as_object(), "nameWithOwner");
    if (!name) return std::nullopt;
    out.repository = std::move(name);
  }
  const auto* search = fields::find(d, "search");
  if (!search || !search->is_object()) return std::nullopt;
  const auto& s = search->as_object();
  // The total of matching pull requests across all pages; a page holds at most 50 of them.
  if (fields::find(s, "issueCount")) {
    auto n = unsigned_member(s, "issueCount");
    if (!n) return std::nullopt;
    out.issue_count = n;
  }
  if (const auto* info = fields::find(s, "pageInfo")) {
    if (!info->is_object()) return std::nullopt;
    const auto* next = fields::find(info->as_object(), "hasNextPage");
    if (!next || !next->is_bool()) return std::nullopt;
    out.page_info = true;
    out.has_next_page = next->as_bool();
    if (const auto* end = fields::find(info->as_object(), "endCursor")) {
      if (!end->is_string()) return std::nullopt;
      out.end_cursor = std::string(end->as_string());
    }
  }
  const auto* nodes = fields::find(s, "nodes");
  if (!nodes || !nodes->is_array()) return std::nullopt;
  for (const auto& node : nodes->as_array()) {
    // A null entry is skipped without marking the reply as rejected, so the other rows survive.
    if (node.is_null()) continue;
    if (!node.is_object()) return std::nullopt;
    const auto& n = node.as_object();
    // Required members and their types; a fault here fails the decoding.
    for (std::string_view key : {"title", "url", "state", "mergeable", "createdAt", "updatedAt"}) {
      // A node that is not a pull request matches no fragment in the query and arrives as an empty
      // object, so it fails here.
      if (!fields::string_if_present(n, key)) return std::nullopt;
    }
    for (std::string_view key : {"number", "additions", "deletions"}) {
      if (!unsigned_member(n, key)) return std::nullopt;
    }
    const auto* draft = fields::find(n, "isDraft");
    if (!draft || !draft->is_bool()) return std::nullopt;
    const auto* repo = fields::find(n, "repository");
    if (!repo || !repo->is_object() ||
        !fields::string_if_present(repo->as_object(), "nameWithOwner"))
      return std::nullopt;
    // The author, and the login within it, may be missing; only a wrong type is a fault.
    if (const auto* author = fields::find(n, "author")) {
      if (!author->is_object()) return std::nullopt;
      if (const auto* login = fields::find(author->as_object(), "login");
          login && !login->is_string())
        return std::nullopt;
    }
    // The dereferences here and below rely on the loop above having shown that these keys hold
    // strings.
    auto state = *fields::string_if_present(n, "state");
    // An unfamiliar word fails the decoding here, because `board_item_from_node` would quietly
    // read it as open.
    if (state != "OPEN" && state != "CLOSED" && state != "MERGED") return std::nullopt;
    auto mergeable = *fields::string_if_present(n, "mergeable");
    if (mergeable != "MERGEABLE" && mergeable != "CONFLICTING" && mergeable != "UNKNOWN")
      return std::nullopt;
    if (const auto* decision = fields::find(n, "reviewDecision")) {
      if (!decision->is_string()) return std::nullopt;
      std::string_view word = decision->as_string();
      if (word != "APPROVED" && word != "CHANGES_REQUESTED" && word != "REVIEW_REQUIRED")
        return std::nullopt;
    }
    if (!util::parse_rfc3339(*fields::string_if_present(n, "createdAt")) ||
        !util::parse_rfc3339(*fields::string_if_present(n, "updatedAt")))
      return std::nullopt;
    // Checked here so that bad metadata fails the decoding; found only inside
    // `board_item_from_node`, it would merely mark the reply as rejected.
    if (!read_pr_metadata(n)) return std::nullopt;
    auto item = board_item_from_node(n);
    if (!item) {
      out.rejected = true;
      // The remaining nodes are still decoded, so a malformed one later on still turns the whole
      // result into nothing.
      continue;
    }
    out.items.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

// Open and authored for "acme/tool" gives "is:pr is:open author:@me repo:acme/tool
// sort:updated-desc". Other filter or state values add no qualifier.
std::string search_text(const std::string& repository, ChangeRequestFilter filter,
                        ChangeRequestStateFilter state) {
  std::string text = "is:pr ";
  if (state == ChangeRequestStateFilter::open) text += "is:open ";
  if (state == ChangeRequestStateFilter::closed) text += "is:closed ";
  if (filter == ChangeRequestFilter::authored) text += "author:@me ";
  if (filter == ChangeRequestFilter::reviewing) text += "review-requested:@me ";
  text += "repo:" + repository + " sort:updated-desc";
  return text;
}

std::vector<std::string> search_args(const std::string& repository,
                                     const std::optional<std::string>& after,
                                     ChangeRequestFilter filter, ChangeRequestStateFilter state) {
  // The caller must have made sure there is a slash: without one, `slash + 1` wraps to 0 and the
  // whole text becomes both owner and name.
  auto slash = repository.find('/');
  // With `-f`, gh passes each value as a plain string; `-F` would convert values such as "123" or
  // "true", which do not fit the query's String variables.
  std::vector<std::string> args = {"api", "graphql",
                                   "-f",  "query=" + std::string(kSearchQuery),
                                   "-f",  "owner=" + repository.substr(0, slash),
                                   "-f",  "name=" + repository.substr(slash + 1),
                                   "-f",  "search=" + search_text(repository, filter, state)};
  if (after) {
    args.emplace_back("-f");
    args.push_back("after=" + *after);
  }
  return args;
}

// Does not rely on the checks in `decode_reply`: a missing optional value gets a default, and a
// missing essential one gives nothing.
std::optional<ChangeRequestListItem> board_item_from_node(const json::object& n) {
  ChangeRequestListItem item;
  item.provider = "github";
  if (const auto* author = fields::find(n, "author"); author && author->is_object())
    item.author.login = fields::string_if_present(author->as_object(), "login").value_or("");
  const auto* repo = fields::find(n, "repository");
  if (!repo || !repo->is_object()) return std::nullopt;
  auto name = fields::string_if_present(repo->as_object(), "nameWithOwner");
  if (!name) return std::nullopt;
  std::string repository(util::trim(*name));
  auto slash = repository.find('/');
  // Exactly one slash with text on both sides: "acme/tool" passes, while "/tool", "acme/" and
  // "a/b/c" are refused.
  if (slash == std::string::npos || slash == 0 || slash + 1 == repository.size() ||
      repository.find('/', slash + 1) != std::string::npos)
    return std::nullopt;
  // Trimming removed only the outer blanks; this refuses inner ones, Unicode white space included,
  // as in "ac me/tool".
  for (std::size_t i = 0; i < repository.size();) {
    auto decoded = util::decode_at(repository, i);
    if (util::is_whitespace(decoded.code_point)) return std::nullopt;
    i += decoded.length;
  }
  item.repository = repository;
  if (auto metadata = read_pr_metadata(n)) {
    auto summary = summarize_pr_metadata(*metadata);
    item.headRefOid = summary.headRefOid;
    item.ci = summary.ci;
    item.viewerDidAuthor = summary.viewerDidAuthor;
    item.viewerReviewRequested = summary.viewerReviewRequested;
  } else {
    return std::nullopt;
  }
  item.number = unsigned_member(n, "number").value_or(0);
  // Zero stands for both an absent number and a literal 0, and neither can identify a pull
  // request.
  if (item.number == 0) return std::nullopt;
  item.title = collapse_spaces(fields::string_if_present(n, "title").value_or(""));
  // A title made only of white space has collapsed to nothing and is refused as well.
  if (item.title.empty()) return std::nullopt;
  auto url = web_address(fields::string_if_present(n, "url").value_or(""));
  if (!url) return std::nullopt;
  item.url = std::move(*url);
  auto state = fields::string_if_present(n, "state").value_or("");
  item.state = state == "MERGED"   ? ChangeRequestState::merged
               : state == "CLOSED" ? ChangeRequestState::closed
                                   : ChangeRequestState::open;
  auto mergeable = fields::string_if_present(n, "mergeable").value_or("");
  item.mergeability = mergeable == "MERGEABLE"     ? Mergeability::mergeable
                      : mergeable == "CONFLICTING" ? Mergeability::conflicting
                                                   : Mergeability::unknown;
  auto decision = fields::string_if_present(n, "reviewDecision").value_or("");
  item.reviewDecision = decision == "APPROVED"            ? ReviewDecision::approved
                        : decision == "CHANGES_REQUESTED" ? ReviewDecision::changesRequested
                        : decision == "REVIEW_REQUIRED"   ? ReviewDecision::reviewRequired
                                                          : ReviewDecision::unknown;
  if (const auto* draft = fields::find(n, "isDraft"); draft && draft->is_bool())
    item.isDraft = draft->as_bool();
  item.additions = unsigned_member(n, "additions").value_or(0);
  item.deletions = unsigned_member(n, "deletions").value_or(0);
  auto created = util::parse_rfc3339(fields::string_if_present(n, "createdAt").value_or(""));
  auto updated = util::parse_rfc3339(fields::string_if_present(n, "updatedAt").value_or(""));
  if (!created || !updated) return std::nullopt;
  item.createdAt = *created;
  item.updatedAt = *updated;
  return item;
}

// A cursor that fails the token check ends the paging instead of failing the page already read.
std::optional<std::string> next_page_cursor(const std::optional<std::string>& cursor) {
  if (!cursor || !is_cursor_token(*cursor)) return std::nullopt;
  return cursor;
}

// Newest update first; ties go by repository name, then by lower number. Numbers 12 and 7 of one
// repository, updated at the same instant, come out as 7, 12.
void sort_board_items(std::vector<ChangeRequestListItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const ChangeRequestListItem& a, const ChangeRequestListItem& b) {
                     if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
                     if (a.repository != b.repository) return a.repository < b.repository;
                     return a.number < b.number;
                   });
}

std::expected<PullRequestSearchResult, GithubErrorKind> read_search_reply(
    const CommandOutput& output, ChangeRequestFilter filter, ChangeRequestStateFilter state,
    std::chrono::system_clock::time_point now) {
  // When gh itself failed, its standard error explains more than the unreadable output does, so
  // the failure kind is taken from there.
  auto unreadable = [&]() -> GithubErrorKind {
    return output.success ? GithubErrorKind::InvalidResponse
                          : classify_gh_failure(output.stderr_bytes);
  };
  // Cut output is refused before parsing, since the end of the JSON is gone.
  if (output.truncated) return std::unexpected(unreadable());
  auto decoded = decode_reply(output.stdout_bytes);
  if (!decoded) return std::unexpected(unreadable());
  // gh exits unsuccessfully when a GraphQL answer carries errors, even if it also holds data. Such
  // a partial answer is still used, provided it names the repository.
  if (!output.success && !decoded->repository)
    return std::unexpected(classify_gh_failure(output.stderr_bytes));
  // `fetch_board_page` may search again under this name, so it has to be a proper owner and name.
  if (decoded->repository && !parse_owner_repo(*decoded->repository))
    return std::unexpected(GithubErrorKind::InvalidResponse);
  if (decoded->rejected) return std::unexpected(GithubErrorKind::InvalidResponse);
  auto& items = decoded->items;
  for (const auto& item : items) {
    if (state == ChangeRequestStateFilter::open &&
        item.state != rpc_types::ChangeRequestState::open)
      return std::unexpected(GithubErrorKind::InvalidResponse);
    // Merged pull requests belong to the closed filter too, so only an open one contradicts it.
    if (state == ChangeRequestStateFilter::closed &&
        item.state == rpc_types::ChangeRequestState::open)
      return std::unexpected(GithubErrorKind::InvalidResponse);
  }
  for (auto& item : items) {
    // With errors reported, these values may be incomplete, so they become unknown. This must come
    // before the filter lines below, which restore what the search qualifier itself establishes.
    if (decoded->has_errors) {
      item.ci = {CiState::unknown, 0};
      item.viewerDidAuthor.reset();
      item.viewerReviewRequested.reset();
    }
    if (filter == ChangeRequestFilter::authored) item.viewerDidAuthor = true;
    if (filter == ChangeRequestFilter::reviewing) item.viewerReviewRequested = true;
  }
  // Cutting before sorting keeps the first 50 in the order the reply gave them.
  if (items.size() > kPageSize) items.resize(kPageSize);
  sort_board_items(items);
  PullRequestSearchResult result;
  // An empty page never offers a cursor, even when the reply claims that more follows.
  if (!items.empty() && decoded->page_info && decoded->has_next_page)
    result.page.nextCursor = next_page_cursor(decoded->end_cursor);
  if (decoded->issue_count) result.page.totalCount = *decoded->issue_count;
  result.page.fetchedAt = now;
  result.page.items = std::move(items);
  result.reportedRepository = decoded->repository;
  return result;
}

// The runner is held by reference and must outlive the coroutine; `fetch_board_page` keeps it
// alive through its own shared pointer.
boost::asio::awaitable<std::expected<PullRequestSearchResult, GithubErrorKind>>
search_pull_requests(CommandRunner& runner, std::string repository,
                     std::optional<std::string> after, ChangeRequestFilter filter,
                     ChangeRequestStateFilter state, std::chrono::system_clock::time_point now) {
  // Answered without starting a child, because `search_args` needs the slash.
  if (repository.find('/') == std::string::npos)
    co_return std::unexpected(GithubErrorKind::Unavailable);
  auto spec = gh_command();
  spec.args = search_args(repository, after, filter, state);
  auto running = runner.run(std::move(spec));
  auto ran = co_await std::move(running);
  // Only a run that did not complete ends here. An unsuccessful exit goes on to
  // `read_search_reply`, as its output may still be usable.
  if (!ran) co_return std::unexpected(run_error_kind(ran.error()));
  co_return read_search_reply(*ran, filter, state, now);
}

boost::asio::awaitable<Answer> fetch_board_page(
    RunnerPtr runner, std::string repository, std::optional<std::string> after,
    ChangeRequestFilter filter, ChangeRequestStateFilter state,
    std::function<std::chrono::system_clock::time_point()> wall_now) {
  auto searching = search_pull_requests(*runner, repository, after, filter, state, wall_now());
  auto result = co_await std::move(searching);
  // Handles a repository that answers under another name: a search for "acme/old" finds nothing
  // while the lookup reports "acme/new", so the search is repeated once under the reported name. A
  // difference in ASCII case alone does not count, and a request with a cursor is never
  // redirected.
  if (result && !after && result->page.items.empty() && result->reportedRepository &&
      ascii_lower(*result->reportedRepository) != ascii_lower(repository)) {
    // The name is copied into the coroutine's by-value parameter here, before the assignment below
    // replaces the `result` it came from.
    auto again = search_pull_requests(*runner, *result->reportedRepository, std::nullopt, filter,
                                      state, wall_now());
    result = co_await std::move(again);
  }
  if (!result) co_return std::unexpected(result.error());
  co_return json::value(write_page(result->page));
}

}  // namespace rovedizi::source_control
