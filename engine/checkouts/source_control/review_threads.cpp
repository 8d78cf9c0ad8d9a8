/*
 * Reads a pull request's review threads by paging through GitHub's GraphQL API with gh.
 * fetch_review_threads runs two nested loops: the outer one over pages of threads, the inner one
 * over the comment pages of the thread at hand. Both send their requests through run_graphql,
 * which draws on one shared byte budget, and both step forward with next_cursor, which also ends
 * them. The first comment page arrives inside the thread page; only further ones need the second
 * query.
 */
#include "engine/checkouts/source_control/review_threads.h"

#include <boost/json/array.hpp>

#include "engine/checkouts/source_control/rules.h"
#include "util/decimal.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::source_control {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Both queries must ask for these two members on every connection, since next_cursor treats a
// missing hasNextPage as an invalid response.
constexpr std::string_view kPageInfo = "pageInfo { hasNextPage endCursor }";
// Shared by both queries, so that read_comment_list meets the same shape on the first comment page
// and on later ones.
constexpr std::string_view kCommentFields =
    "id url body createdAt author { login } viewerDidAuthor replyTo { id }";

std::string thread_query() {
  std::string q =
      "query($owner:String!,$name:String!,$number:Int!,$after:String) { "
      "repository(owner:$owner,name:$name) { pullRequest(number:$number) { "
      "reviewThreads(first:100,after:$after) { ";
  q += kPageInfo;
  q += " nodes { id isResolved isOutdated path line startLine originalLine originalStartLine "
       "diffSide startDiffSide comments(first:100) { ";
  q += kPageInfo;
  q += " nodes { ";
  q += kCommentFields;
  q += " } } } } } } }";
  return q;
}

// Fetches further comments of a single thread by its id, without asking for the threads again.
std::string comment_query() {
  std::string q =
      "query($id:ID!,$after:String) { node(id:$id) { ... on PullRequestReviewThread { "
      "comments(first:100,after:$after) { ";
  q += kPageInfo;
  q += " nodes { ";
  q += kCommentFields;
  q += " } } } } }";
  return q;
}

// Takes the place of a comments connection that is absent: json_at finds no "nodes" in it, so the
// fetch ends with InvalidResponse.
const json::value kNull;

}  // namespace

// budget and runner are references held by the coroutine, so the caller must keep both alive until
// the result has been awaited. budget goes down with each answer and must be the same variable for
// all requests of one fetch.
asio::awaitable<std::expected<json::value, GithubErrorKind>> run_graphql(std::string query,
                                                                         json::object variables,
                                                                         std::size_t& budget,
                                                                         CommandRunner& runner) {
  json::object body;
  body["query"] = std::move(query);
  body["variables"] = std::move(variables);
  auto spec = gh_command();
  spec.args = arg_list("api", "graphql", "--input", "-");
  spec.stdin_bytes = util::json_compact(body);
  auto running = runner.run(std::move(spec));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(run_error_kind(ran.error()));
  if (!ran->success) co_return std::unexpected(classify_gh_failure(ran->stderr_bytes));
  // Compared before subtracting, so the unsigned budget cannot wrap. Of 8 MiB, a 3 MiB answer
  // leaves 5 MiB, and a following answer of 6 MiB fails.
  if (ran->stdout_bytes.size() > budget)
    co_return std::unexpected(GithubErrorKind::InvalidResponse);
  budget -= ran->stdout_bytes.size();
  if (ran->truncated) co_return std::unexpected(GithubErrorKind::InvalidResponse);
  auto parsed = util::json_parse(ran->stdout_bytes);
  if (!parsed) co_return std::unexpected(GithubErrorKind::InvalidResponse);
  // GraphQL may send "errors" next to partial data; such an answer is refused whole.
  if (const auto* object = parsed->if_object(); object && object->contains("errors"))
    co_return std::unexpected(GithubErrorKind::InvalidResponse);
  // From here on a null member and a missing one look the same to json_at and to the readers.
  strip_nulls(*parsed);
  co_return std::move(*parsed);
}

std::expected<std::optional<std::string>, GithubErrorKind> next_cursor(
    const json::value& connection, std::set<std::string>& seen) {
  const auto* next = json_at(connection, {"pageInfo", "hasNextPage"});
  // Tested before endCursor, which may be null on the last page and was then removed by
  // strip_nulls.
  if (next && next->is_bool() && !next->as_bool()) return std::nullopt;
  if (!next || !next->is_bool()) return std::unexpected(GithubErrorKind::InvalidResponse);
  const auto* end = json_at(connection, {"pageInfo", "endCursor"});
  if (!end || !end->is_string()) return std::unexpected(GithubErrorKind::InvalidResponse);
  std::string cursor(end->as_string());
  // A cursor seen before would fetch the same page again and could loop forever, so it is an
  // error. The caller keeps one set for each connection it walks.
  if (!is_cursor_token(cursor) || seen.contains(cursor))
    return std::unexpected(GithubErrorKind::InvalidResponse);
  seen.insert(cursor);
  return cursor;
}

asio::awaitable<std::expected<std::vector<ChangeRequestReviewThread>, GithubErrorKind>>
fetch_review_threads(std::string canonical_url, CommandRunner& runner) {
  const auto invalid = std::unexpected(GithubErrorKind::InvalidResponse);
  auto pieces = url_pieces(canonical_url);
  if (pieces.size() < 7) co_return invalid;
  auto number = util::parse_unsigned_decimal(pieces[6]);
  if (!number) co_return invalid;
  const std::string threads_text = thread_query();
  const std::string comments_text = comment_query();
  std::vector<ChangeRequestReviewThread> threads;
  std::optional<std::string> after;
  std::set<std::string> seen_threads;
  std::size_t budget = kReviewThreadBudget;
  for (;;) {
    json::object variables;
    variables["owner"] = pieces[3];
    variables["name"] = pieces[4];
    variables["number"] = *number;
    variables["after"] = after ? json::value(*after) : json::value(nullptr);
    auto paging = run_graphql(threads_text, std::move(variables), budget, runner);
    auto page = co_await std::move(paging);
    if (!page) co_return std::unexpected(page.error());
    const auto* connection = json_at(*page, {"data", "repository", "pullRequest", "reviewThreads"});
    if (!connection) co_return invalid;
    const auto* nodes = json_at(*connection, {"nodes"});
    if (!nodes || !nodes->is_array()) co_return invalid;
    for (const auto& node : nodes->as_array()) {
      // The first comment page is taken out and an empty array left in its place, so read_thread
      // sees no comments and the loop below reads every page in the same way.
      json::value copy = node;
      json::value comments = kNull;
      if (auto* object = copy.if_object()) {
        if (auto it = object->find("comments"); it != object->end()) comments = it->value();
        (*object)["comments"] = json::array();
      }
      auto thread = read_thread(copy);
      if (!thread) co_return invalid;
      // Starts empty for each thread, because a cursor must be unique only within its own
      // connection.
      std::set<std::string> seen_comments;
      for (;;) {
        const auto* list = json_at(comments, {"nodes"});
        if (!list) co_return invalid;
        auto read = read_comment_list(*list);
        if (!read) co_return invalid;
        for (auto& comment : *read) thread->comments.push_back(std::move(comment));
        auto cursor = next_cursor(comments, seen_comments);
        // A failed page drops all threads read so far, which keeps the result complete or absent.
        if (!cursor) co_return std::unexpected(cursor.error());
        if (!*cursor) break;
        json::object more;
        more["id"] = thread->id;
        more["after"] = **cursor;
        auto fetching = run_graphql(comments_text, std::move(more), budget, runner);
        auto answer = co_await std::move(fetching);
        if (!answer) co_return std::unexpected(answer.error());
        // next points into answer, which dies at the end of this round; the assignment copies the
        // connection out first.
        const auto* next = json_at(*answer, {"data", "node", "comments"});
        comments = next ? *next : kNull;
      }
      threads.push_back(std::move(*thread));
    }
    auto cursor = next_cursor(*connection, seen_threads);
    if (!cursor) co_return std::unexpected(cursor.error());
    // The only successful way out: the last page of threads said that no page follows.
    if (!*cursor) co_return threads;
    after = std::move(*cursor);
  }
}

}  // namespace rovedizi::source_control
