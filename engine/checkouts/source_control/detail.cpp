/*
 * Turns gh's output into JSON answers for one pull request. A cached lookup starts in
 * get_change_request, which checks its input, builds the cache key and hands the cache a closure
 * over download_pr_diff. That picks the compare route or falls back to fetch_pr_detail, which
 * reads gh's view into a ChangeRequestDetail, lets apply_metadata and the review threads complete
 * it, and then writes it. The view must read or the whole answer fails, while metadata and threads
 * may fail and leave their members unset. Posting a comment bypasses the cache but drops the
 * cached details whose key prefix it shares.
 */
#include "engine/checkouts/source_control/detail.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/checkouts/source_control/checks.h"
#include "engine/checkouts/source_control/comments.h"
#include "engine/checkouts/source_control/review_threads.h"
#include "engine/checkouts/source_control/rules.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::source_control {

namespace asio = boost::asio;
namespace json = boost::json;
using rpc_types::CiState;

namespace {

// The head commit is asked for again here so that apply_metadata can tell whether the answer
// describes the same commit as the view. Check runs and status contexts carry different members,
// hence the two inline fragments. The contexts list stops at 100, while the total and the counts
// by state are separate members.
constexpr std::string_view kMetadataQuery =
    "query($owner: String!, $name: String!, $number: Int!) { viewer { login } "
    "repository(owner: $owner, name: $name) { pullRequest(number: $number) { headRefOid "
    "viewerDidAuthor viewerLatestReviewRequest { id } reviewRequests(first: 100) { nodes { id } "
    "pageInfo { hasNextPage } } statusCheckRollup { commit { oid } state contexts(first: 100) { "
    "nodes { ... on CheckRun { name status conclusion detailsUrl } ... on StatusContext { "
    "context state targetUrl } } totalCount checkRunCountsByState { state count } "
    "statusContextCountsByState { state count } } } } }";

// Compared with a byte count, so a character that takes several bytes in UTF-8 uses up several of
// them. The limit itself is allowed: 60000 passes and 60001 is refused.
constexpr std::size_t kMaxComment = 60000;

// A member missing from gh's answer keeps the default given here.
struct ChangeRequestFile {
  std::string path;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
};

// Plain members fall back to their defaults when gh leaves them out. The optional ones keep "not
// known" apart from a real value, and write_detail shows that either as null or by leaving the
// member out.
struct ChangeRequestDetail {
  std::string title, body, url;
  std::uint64_t number = 0;
  std::string author;
  std::string baseRefName, baseRefOid, headRefName, headRefOid;
  // Stays unknown with 0 checks when the view has no statusCheckRollup member and no metadata
  // applies.
  rpc_types::ChangeRequestCi ci{CiState::unknown, 0};
  // Filled by apply_metadata alone, and there only when the metadata describes the same head
  // commit.
  std::optional<bool> viewerDidAuthor, viewerReviewRequested;
  std::string state;
  bool isDraft = false;
  std::string reviewDecision, mergeable;
  std::uint64_t additions = 0, deletions = 0;
  std::optional<std::uint64_t> changedFiles;
  std::vector<ChangeRequestComment> comments, reviews;
  // None means the threads could not be fetched; an empty list means there are none.
  std::optional<std::vector<ChangeRequestReviewThread>> reviewThreads;
  std::vector<ChangeRequestFile> files;
  std::vector<ChangeRequestCheck> statusCheckRollup;
  std::optional<std::string> viewerLogin;
};

// A missing key counts as success and leaves out as it was. A null would fail the string test,
// which is why fetch_pr_detail strips nulls before reading.
bool take_string(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}

// Follows the same rule as take_string: missing is fine, a value that does not convert is an
// error.
bool take_unsigned(const json::object& o, std::string_view key, std::uint64_t& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  auto n = util::json_fields::as_u64(it->value());
  if (!n) return false;
  out = *n;
  return true;
}

// The detail of gh's (null-stripped) view answer; none when a member has the wrong type.
std::optional<ChangeRequestDetail> read_detail(const json::value& value) {
  const auto* o = value.if_object();
  if (!o) return std::nullopt;
  ChangeRequestDetail d;
  // The first pair is spelled out to fix the element type of the braced list. The targets are
  // pointers, so each loop step writes straight into d.
  for (auto [key, target] : {std::pair{"title", &d.title},
                             {"body", &d.body},
                             {"url", &d.url},
                             {"baseRefName", &d.baseRefName},
                             {"baseRefOid", &d.baseRefOid},
                             {"headRefName", &d.headRefName},
                             {"headRefOid", &d.headRefOid},
                             {"state", &d.state},
                             {"reviewDecision", &d.reviewDecision},
                             {"mergeable", &d.mergeable}}) {
    if (!take_string(*o, key, *target)) return std::nullopt;
  }
  if (!take_unsigned(*o, "number", d.number) || !take_unsigned(*o, "additions", d.additions) ||
      !take_unsigned(*o, "deletions", d.deletions))
    return std::nullopt;
  // Presence is tested separately because take_unsigned also succeeds on a missing key. Without
  // the test an absent count would be stored as 0 instead of staying none.
  if (o->contains("changedFiles")) {
    std::uint64_t files = 0;
    if (!take_unsigned(*o, "changedFiles", files)) return std::nullopt;
    d.changedFiles = files;
  }
  if (auto it = o->find("isDraft"); it != o->end()) {
    if (!it->value().is_bool()) return std::nullopt;
    d.isDraft = it->value().as_bool();
  }
  if (auto it = o->find("author"); it != o->end()) {
    auto login = read_actor(it->value());
    if (!login) return std::nullopt;
    d.author = std::move(*login);
  }
  // Reviews are read as the same record as comments, with state and submittedAt filled where gh
  // gives them.
  for (auto [key, target] : {std::pair{"comments", &d.comments}, {"reviews", &d.reviews}}) {
    auto it = o->find(key);
    if (it == o->end()) continue;
    auto list = read_comment_list(it->value());
    if (!list) return std::nullopt;
    *target = std::move(*list);
  }
  if (auto it = o->find("files"); it != o->end()) {
    const auto* list = it->value().if_array();
    if (!list) return std::nullopt;
    for (const auto& element : *list) {
      const auto* f = element.if_object();
      if (!f) return std::nullopt;
      ChangeRequestFile file;
      if (!take_string(*f, "path", file.path) || !take_unsigned(*f, "additions", file.additions) ||
          !take_unsigned(*f, "deletions", file.deletions))
        return std::nullopt;
      d.files.push_back(std::move(file));
    }
  }
  // One record serves both kinds of check. A status context with context "lint" leaves name,
  // status and conclusion at "". The summary in d.ci is not set here; the caller works it out from
  // this list.
  if (auto it = o->find("statusCheckRollup"); it != o->end()) {
    const auto* list = it->value().if_array();
    if (!list) return std::nullopt;
    for (const auto& element : *list) {
      const auto* c = element.if_object();
      if (!c) return std::nullopt;
      ChangeRequestCheck check;
      for (auto [key, target] : {std::pair{"name", &check.name},
                                 {"context", &check.context},
                                 {"status", &check.status},
                                 {"conclusion", &check.conclusion},
                                 {"state", &check.state},
                                 {"detailsUrl", &check.detailsUrl},
                                 {"targetUrl", &check.targetUrl}}) {
        if (!take_string(*c, key, *target)) return std::nullopt;
      }
      d.statusCheckRollup.push_back(std::move(check));
    }
  }
  return d;
}

// None becomes a JSON null, so the member is present even when the relation is unknown.
json::value flag(const std::optional<bool>& value) {
  if (!value) return nullptr;
  return *value;
}

// A JSON object keeps its members in insertion order, so the order of these assignments is the
// order on the wire. Moving a line changes the output.
json::object write_detail(const ChangeRequestDetail& d) {
  json::object out;
  out["title"] = d.title;
  out["body"] = d.body;
  out["url"] = d.url;
  out["number"] = d.number;
  out["author"] = json::object{{"login", d.author}};
  out["baseRefName"] = d.baseRefName;
  out["baseRefOid"] = d.baseRefOid;
  out["headRefName"] = d.headRefName;
  out["headRefOid"] = d.headRefOid;
  json::object ci;
  ci["state"] = rpc_types::word_of(d.ci.state);
  ci["totalCount"] = d.ci.totalCount;
  out["ci"] = std::move(ci);
  out["viewerDidAuthor"] = flag(d.viewerDidAuthor);
  out["viewerReviewRequested"] = flag(d.viewerReviewRequested);
  out["state"] = d.state;
  out["isDraft"] = d.isDraft;
  out["reviewDecision"] = d.reviewDecision;
  out["mergeable"] = d.mergeable;
  out["additions"] = d.additions;
  out["deletions"] = d.deletions;
  if (d.changedFiles) out["changedFiles"] = *d.changedFiles;
  json::array comments, reviews, files, checks;
  for (const auto& c : d.comments) comments.push_back(write_comment(c));
  for (const auto& r : d.reviews) reviews.push_back(write_comment(r));
  out["comments"] = std::move(comments);
  out["reviews"] = std::move(reviews);
  // Null tells the client that the fetch failed, whereas a pull request without threads gets an
  // empty array.
  if (d.reviewThreads) {
    json::array threads;
    for (const auto& t : *d.reviewThreads) threads.push_back(write_thread(t));
    out["reviewThreads"] = std::move(threads);
  } else {
    out["reviewThreads"] = nullptr;
  }
  for (const auto& f : d.files)
    files.push_back(
        json::object{{"path", f.path}, {"additions", f.additions}, {"deletions", f.deletions}});
  out["files"] = std::move(files);
  for (const auto& c : d.statusCheckRollup) checks.push_back(write_check(c));
  out["statusCheckRollup"] = std::move(checks);
  // Left out when unknown, unlike the two viewer flags, which are written as null.
  if (d.viewerLogin) out["viewerLogin"] = *d.viewerLogin;
  return out;
}

// The metadata step: replaces ci, the checks and the viewer flags when GitHub's answer reads;
// every failure leaves the detail as it was.
asio::awaitable<void> apply_metadata(ChangeRequestDetail& d, const std::string& canonical,
                                     CommandRunner& runner) {
  auto pieces = url_pieces(canonical);
  auto spec = gh_command();
  // The flag -f sends its value as a string, while -F turns 7 into a number, which the query's
  // Int! variable needs.
  spec.args =
      arg_list("api", "graphql", "-f", "query=" + std::string(kMetadataQuery), "-f",
               "owner=" + pieces[3], "-f", "name=" + pieces[4], "-F", "number=" + pieces[6]);
  auto running = runner.run(std::move(spec));
  auto ran = co_await std::move(running);
  if (failed_run_kind(ran)) co_return;
  auto parsed = util::json_parse(ran->stdout_bytes);
  if (!parsed) co_return;
  // GraphQL can return partial data beside its errors, so a non-empty list rejects the answer even
  // when data is there. An empty list is accepted.
  if (const auto* errors = json_at(*parsed, {"errors"});
      errors && errors->is_array() && !errors->as_array().empty())
    co_return;
  const auto* pr = json_at(*parsed, {"data", "repository", "pullRequest"});
  if (!pr || !pr->is_object()) co_return;
  auto metadata = read_pr_metadata(pr->as_object());
  if (!metadata) co_return;
  // The login does not depend on the commit, so it is set before the heads are compared and is
  // kept even for a pull request that has moved.
  const auto* login = json_at(*parsed, {"data", "viewer", "login"});
  if (login && login->is_string() && !login->as_string().empty()) {
    d.viewerLogin = std::string(login->as_string());
  } else {
    d.viewerLogin.reset();
  }
  auto summary = summarize_pr_metadata(*metadata);
  // The view and this query are separate requests, so a push between them can leave them
  // describing different commits.
  if (summary.headRefOid == d.headRefOid) {
    // Without a usable list the view's checks stay, provided both sources agree on the state. If
    // they differ, the old checks would contradict the new summary and are cleared. This
    // comparison needs the old d.ci, so it has to come before the assignment below.
    if (auto checks = check_list(*metadata)) {
      d.statusCheckRollup = std::move(*checks);
    } else if (summary.ci.state != d.ci.state) {
      d.statusCheckRollup.clear();
    }
    d.ci = summary.ci;
    d.viewerDidAuthor = summary.viewerDidAuthor;
    d.viewerReviewRequested = summary.viewerReviewRequested;
  } else {
    // The view's checks belong to a head that is no longer current, so they are dropped rather
    // than shown. The viewer flags are not touched and stay none.
    d.ci = {CiState::unknown, 0};
    d.statusCheckRollup.clear();
  }
}

// gh 2.23 does not know the view field baseRefOid and refuses the whole view for it.
bool refuses_base_ref_oid(const RunResult& ran) {
  // Needs a run that finished unsuccessfully and whose stderr refuses this very field; any other
  // failure goes to the normal error path.
  return ran && !ran->success && refuses_json_field(ran->stderr_bytes, "baseRefOid");
}

// Turns "headRefOid,baseRefOid,state" into "headRefOid,state". The leading comma goes with the
// name so that no empty field remains. The name must stay in kViewFields behind another field,
// because erase throws when find has no match.
std::string without_base_ref_oid() {
  std::string fields(kViewFields);
  auto at = fields.find(",baseRefOid");
  fields.erase(at, std::string_view(",baseRefOid").size());
  return fields;
}

}  // namespace

asio::awaitable<Answer> fetch_pr_detail(std::string url, bool diff, RunnerPtr runner) {
  auto canonical = canonical_pr_url(url);
  if (!canonical) co_return std::unexpected(canonical.error());
  auto spec = gh_command();
  if (diff) {
    // Colour codes would otherwise end up inside the diff text.
    spec.args = arg_list("pr", "diff", *canonical, "--color=never");
    auto running = runner->run(std::move(spec));
    auto ran = co_await std::move(running);
    if (auto kind = failed_run_kind(ran)) co_return std::unexpected(*kind);
    // A diff can hold bytes of any encoding, while a JSON string has to be valid UTF-8, so the
    // conversion is lossy.
    co_return json::value(util::utf8_lossy(ran->stdout_bytes));
  }
  spec.args = arg_list("pr", "view", *canonical, "--json", std::string(kViewFields));
  // Copied before spec is moved into the first run, since the retry needs the same command.
  auto retry = spec;
  auto running = runner->run(std::move(spec));
  auto ran = co_await std::move(running);
  if (refuses_base_ref_oid(ran)) {
    // The field list must remain the last argument for this replacement to hit it. The retry
    // happens once, and its result is judged like a first run.
    retry.args.back() = without_base_ref_oid();
    auto rerunning = runner->run(std::move(retry));
    ran = co_await std::move(rerunning);
  }
  if (auto kind = failed_run_kind(ran)) co_return std::unexpected(*kind);
  auto parsed = util::json_parse(ran->stdout_bytes);
  if (!parsed || !parsed->is_object()) co_return std::unexpected(GithubErrorKind::InvalidResponse);
  // Has to be read before the nulls are stripped. A statusCheckRollup of null would vanish there,
  // yet it counts as present: ci is then summarised from an empty list instead of staying unknown.
  const bool has_rollup = parsed->as_object().contains("statusCheckRollup");
  strip_nulls(*parsed);
  auto detail = read_detail(*parsed);
  if (!detail) co_return std::unexpected(GithubErrorKind::InvalidResponse);
  if (has_rollup) detail->ci = summarize_check_list(detail->statusCheckRollup);
  // A head id that is not a full commit id cannot be matched against the metadata, so the query is
  // not sent at all.
  if (is_commit_id(detail->headRefOid)) co_await apply_metadata(*detail, *canonical, *runner);
  auto threading = fetch_review_threads(*canonical, *runner);
  auto threads = co_await std::move(threading);
  // A failed thread fetch does not fail the detail; reviewThreads is then written as null.
  if (threads) detail->reviewThreads = std::move(*threads);
  co_return json::value(write_detail(*detail));
}

asio::awaitable<Answer> download_pr_diff(std::string url, bool diff,
                                         std::optional<std::pair<std::string, std::string>> commits,
                                         RunnerPtr runner) {
  // One commit alone is not enough for a comparison, so that case also takes the ordinary diff.
  if (!diff || !commits) {
    auto fetching = fetch_pr_detail(std::move(url), diff, std::move(runner));
    co_return co_await std::move(fetching);
  }
  // The URL is split as given, without another canonical check, so callers must pass the canonical
  // form, as get_change_request does.
  auto pieces = url_pieces(url);
  auto spec = gh_command();
  // The pair holds head first and base second, but the route wants base...head, hence second
  // before first. The Accept header asks for diff text instead of the JSON comparison.
  spec.args = arg_list("api",
                       "repos/" + pieces[3] + "/" + pieces[4] + "/compare/" + commits->second +
                           "..." + commits->first,
                       "-H", "Accept: application/vnd.github.diff");
  auto running = runner->run(std::move(spec));
  auto ran = co_await std::move(running);
  if (auto kind = failed_run_kind(ran)) co_return std::unexpected(*kind);
  co_return json::value(util::utf8_lossy(ran->stdout_bytes));
}

asio::awaitable<Answer> get_change_request(SourceControl& service,
                                           rpc_types::ChangeRequestLookupParams params, bool diff) {
  auto canonical = canonical_pr_url(params.url);
  if (!canonical) co_return std::unexpected(GithubErrorKind::Unavailable);
  // An id may be absent, but a given one must be a commit id, because both become part of the
  // compare path.
  for (const auto* id : {&params.headRefOid, &params.baseRefOid}) {
    if (*id && !is_commit_id(**id)) co_return std::unexpected(GithubErrorKind::InvalidResponse);
  }
  std::string key = std::string(diff ? "true" : "false") + ":" + *canonical + ":" +
                    params.headRefOid.value_or("") + ":" + params.baseRefOid.value_or("");
  std::optional<std::pair<std::string, std::string>> commits;
  if (params.headRefOid && params.baseRefOid)
    commits.emplace(*params.headRefOid, *params.baseRefOid);
  auto runner = service.runner_ptr();
  // Captures copies and the shared runner, so the closure does not depend on this coroutine's
  // locals.
  LookupCache::Fetch fetch = [url = *canonical, diff, commits, runner] {
    return download_pr_diff(url, diff, commits, runner);
  };
  auto looking = service.cache().lookup(std::move(key), *params.refresh, std::move(fetch));
  co_return co_await std::move(looking);
}

// A body of nothing but blanks is refused like one that is too long.
std::optional<RequestRefusal> comment_body_error(std::string_view body) {
  if (util::is_blank(body) || body.size() > kMaxComment) return RequestRefusal::CommentSize;
  return std::nullopt;
}

asio::awaitable<Answer> post_issue_comment(SourceControl& service,
                                           rpc_types::ChangeRequestCommentParams params) {
  // Runs before gh is started, so a refused body never reaches GitHub.
  if (comment_body_error(params.body)) co_return std::unexpected(GithubErrorKind::InvalidResponse);
  auto canonical = canonical_pr_url(params.url);
  if (!canonical) co_return std::unexpected(GithubErrorKind::Unavailable);
  auto pieces = url_pieces(*canonical);
  auto spec = gh_command();
  spec.args =
      arg_list("api", "--method", "POST",
               "repos/" + pieces[3] + "/" + pieces[4] + "/issues/" + pieces[6] + "/comments",
               "--input", "-");
  // The body travels through stdin, which "--input -" reads, so its length and characters do not
  // affect the argument list.
  spec.stdin_bytes = util::json_compact(json::object{{"body", params.body}});
  auto running = service.runner().run(std::move(spec));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(run_error_kind(ran.error()));
  if (!ran->success) co_return std::unexpected(classify_gh_failure(ran->stderr_bytes));
  // The comment exists once gh succeeds, so the cache is cleared before the output is examined; a
  // cut or unreadable answer must not leave a stale detail behind. The closing colon keeps pull/7
  // from also matching pull/71. Cached diffs, under "true:", stay, since a comment does not alter
  // them.
  auto invalidating = service.cache().invalidate_prefix("false:" + *canonical + ":");
  co_await std::move(invalidating);
  if (ran->truncated) co_return std::unexpected(GithubErrorKind::InvalidResponse);
  auto parsed = util::json_parse(ran->stdout_bytes);
  if (!parsed) co_return std::unexpected(GithubErrorKind::InvalidResponse);
  // The body is the one member the answer must have. The others read as "" when missing or of
  // another type.
  const auto* body = json_at(*parsed, {"body"});
  if (!body || !body->is_string()) co_return std::unexpected(GithubErrorKind::InvalidResponse);
  auto text = [&](std::initializer_list<std::string_view> path) -> std::string {
    const auto* v = json_at(*parsed, path);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  // The members not set below keep their defaults, so replyTo is written as null, and state and
  // submittedAt as "".
  ChangeRequestComment comment;
  comment.id = text({"node_id"});
  comment.url = text({"html_url"});
  // Set by hand: the comment was posted by the account gh is signed in with.
  comment.viewerDidAuthor = true;
  comment.author = text({"user", "login"});
  comment.body = std::string(body->as_string());
  comment.createdAt = text({"created_at"});
  co_return json::value(write_comment(comment));
}

}  // namespace rovedizi::source_control
