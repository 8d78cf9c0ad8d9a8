/*
 * Fetches a repository's recent pull requests through the gh tool, turns the GraphQL reply into a
 * snapshot keyed by number, and writes and reads that snapshot as JSON text. fetch_pull_requests
 * checks the repository name, runs the query and hands the reply to read_pull_requests, which
 * builds records with read_node. Reading a reply is lenient: a missing or mistyped field mostly
 * becomes empty, false or absent. Reading stored text through read_snapshot is strict, and one bad
 * record rejects the whole text. Keys written by pr_value and read by read_stored must change
 * together.
 */
#include "engine/automations/host/pr_query.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/json.hpp>

#include "engine/automations/host/proc.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::automations::triggers {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// The selection shared by the open and merged lists. The counts bound what a poll can see: the
// newest 30 comments, 20 reviews, and 20 threads of 10 comments each. Each field name here must
// match the key read_node, read_comment or read_ci looks up, since a mismatch reads as empty
// instead of failing.
constexpr std::string_view kPrFields =
    "number title body url isDraft merged state\n"
    "  mergeCommit { oid }\n"
    "  authorAssociation author { login }\n"
    "  baseRefName headRefName headRefOid\n"
    "  labels(first: 30) { nodes { name } }\n"
    "  reviewRequests(first: 20) { nodes { requestedReviewer { ... on User { login } ... on Team "
    "{ slug } } } }\n"
    "  reviews(last: 20) { nodes { id author { login } authorAssociation state body } }\n"
    "  comments(last: 30) { nodes { id author { login } authorAssociation body } }\n"
    "  reviewThreads(last: 20) { nodes { comments(last: 10) { nodes { id author { login } "
    "authorAssociation body } } } }\n"
    "  commits(last: 1) { nodes { commit { oid checkSuites(first: 30) { nodes { databaseId "
    "status conclusion app { slug } } } } } }";

// Both overloads accept null and return null for a non-object, so nested lookups can be chained
// with a single check at the end.
const json::object* object_at(const json::value* v) {
  return v != nullptr ? v->if_object() : nullptr;
}
const json::object* object_at(const json::object* o, std::string_view key) {
  return o != nullptr ? object_at(o->if_contains(key)) : nullptr;
}
// A GraphQL connection wraps its items as { "nodes": [...] }; this steps through the wrapper and
// gives null if any level is missing or of another type.
const json::array* nodes_of(const json::object* o, std::string_view key) {
  const auto* holder = object_at(o, key);
  if (holder == nullptr) return nullptr;
  const auto* nodes = holder->if_contains("nodes");
  return nodes != nullptr ? nodes->if_array() : nullptr;
}
// Missing, null and non-text values all become an empty text. Where the difference matters,
// opt_text keeps it.
std::string text_of(const json::object* o, std::string_view key) {
  if (o == nullptr) return {};
  const auto* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
std::optional<std::string> opt_text(const json::object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const auto* v = o->if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}
bool bool_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// A null author, which GitHub sends for a deleted account, leaves the author empty. Only the
// reviews selection asks for a state, so plain comments have none.
Comment read_comment(const json::object& o) {
  Comment c;
  c.id = text_of(&o, "id");
  c.author = text_of(object_at(&o, "author"), "login");
  c.association = text_of(&o, "authorAssociation");
  c.body = text_of(&o, "body");
  c.state = opt_text(&o, "state");
  return c;
}

std::vector<Comment> read_comments(const json::array* nodes) {
  std::vector<Comment> out;
  if (nodes == nullptr) return out;
  for (const auto& n : *nodes) {
    if (const auto* o = n.if_object()) out.push_back(read_comment(*o));
  }
  return out;
}

// Folds the check suites of the newest commit into one state. No commit or no suites gives none,
// which is different from a passed CI. The query asks for one commit only, hence index 0.
std::optional<Ci> read_ci(const json::object& node) {
  const auto* commits = nodes_of(&node, "commits");
  if (commits == nullptr || commits->empty()) return std::nullopt;
  const auto* commit = object_at(object_at(&(*commits)[0]), "commit");
  if (commit == nullptr) return std::nullopt;
  const auto* suites = nodes_of(commit, "checkSuites");
  if (suites == nullptr || suites->empty()) return std::nullopt;
  std::int64_t largest = 0;
  // The suite id becomes part of the CI event id, so it is picked by value and not by the order of
  // the reply. Failing suites 15 and 12 beside a successful 20 give "12"; with no failure the
  // largest, "20", is used.
  std::optional<std::int64_t> smallest_failing;
  bool pending = false;
  std::vector<std::string> failing;
  // Completed suites with any other conclusion, such as SUCCESS, NEUTRAL or SKIPPED, do not count
  // as failures.
  static constexpr std::string_view kFailures[] = {"FAILURE", "TIMED_OUT", "CANCELLED",
                                                   "ACTION_REQUIRED", "STARTUP_FAILURE"};
  for (const auto& s : *suites) {
    const auto* suite = s.if_object();
    if (suite == nullptr) continue;
    std::int64_t id = 0;
    if (const auto* v = suite->if_contains("databaseId"))
      id = util::json_fields::as_i64(*v).value_or(0);
    largest = std::max(largest, id);
    const std::string status = text_of(suite, "status");
    if (status == "COMPLETED") {
      const std::string conclusion = text_of(suite, "conclusion");
      if (std::find(std::begin(kFailures), std::end(kFailures), conclusion) !=
          std::end(kFailures)) {
        failing.push_back(text_of(object_at(suite, "app"), "slug"));
        smallest_failing = smallest_failing ? std::min(*smallest_failing, id) : id;
      }
    } else if (status != "QUEUED") {
      pending = true;
    }
  }
  // unique drops only neighbouring duplicates, so the sort must come first. An app with two
  // failing suites is then named once.
  std::sort(failing.begin(), failing.end());
  failing.erase(std::unique(failing.begin(), failing.end()), failing.end());
  Ci ci;
  ci.headSha = text_of(commit, "oid");
  ci.suiteId = std::to_string(smallest_failing.value_or(largest));
  // Pending wins over failed: with one suite failed and another in progress the state is pending,
  // though the failing list is already filled.
  ci.state = pending ? CiState::Pending : !failing.empty() ? CiState::Failed : CiState::Passed;
  ci.failing = std::move(failing);
  return ci;
}

// Only the number is required, because it is the snapshot key; a node without a usable one is
// dropped by the caller.
std::optional<PullRequest> read_node(const json::object& o) {
  const auto* number = o.if_contains("number");
  if (number == nullptr) return std::nullopt;
  auto n = util::json_fields::as_u64(*number);
  if (!n) return std::nullopt;
  PullRequest pr;
  pr.number = *n;
  pr.title = text_of(&o, "title");
  pr.body = text_of(&o, "body");
  pr.url = text_of(&o, "url");
  pr.author = text_of(object_at(&o, "author"), "login");
  pr.authorAssociation = text_of(&o, "authorAssociation");
  pr.base = text_of(&o, "baseRefName");
  pr.head = text_of(&o, "headRefName");
  pr.headSha = text_of(&o, "headRefOid");
  if (const auto* labels = nodes_of(&o, "labels")) {
    for (const auto& l : *labels) pr.labels.push_back(text_of(object_at(&l), "name"));
  }
  pr.draft = bool_of(o, "isDraft");
  pr.merged = bool_of(o, "merged");
  // A closed pull request, merged or not, has another state and so counts as not open.
  pr.open = text_of(&o, "state") == "OPEN";
  pr.mergeSha = opt_text(object_at(&o, "mergeCommit"), "oid");
  if (const auto* requests = nodes_of(&o, "reviewRequests")) {
    for (const auto& r : *requests) {
      const auto* reviewer = object_at(object_at(&r), "requestedReviewer");
      // A user carries a login and a team a slug; both land in the same list. Any other kind of
      // reviewer has neither field in the reply and is skipped.
      if (auto login = opt_text(reviewer, "login")) {
        pr.reviewRequests.push_back(std::move(*login));
      } else if (auto slug = opt_text(reviewer, "slug")) {
        pr.reviewRequests.push_back(std::move(*slug));
      }
    }
    // Sorting keeps the stored list the same when the reply merely orders the requests
    // differently.
    std::sort(pr.reviewRequests.begin(), pr.reviewRequests.end());
  }
  pr.reviews = read_comments(nodes_of(&o, "reviews"));
  pr.comments = read_comments(nodes_of(&o, "comments"));
  // Threads are flattened into one list, so which thread a review comment belongs to is not kept.
  if (const auto* threads = nodes_of(&o, "reviewThreads")) {
    for (const auto& t : *threads) {
      auto comments = read_comments(nodes_of(object_at(&t), "comments"));
      pr.reviewComments.insert(pr.reviewComments.end(), comments.begin(), comments.end());
    }
  }
  pr.ci = read_ci(o);
  return pr;
}

// The state file's records.
json::value comment_value(const Comment& c) {
  json::object o;
  o["id"] = c.id;
  o["author"] = c.author;
  o["association"] = c.association;
  o["body"] = c.body;
  // An absent state is written as null, which opt_string reads back as absent.
  if (c.state) {
    o["state"] = *c.state;
  } else {
    o["state"] = nullptr;
  }
  return o;
}

json::array texts_value(const std::vector<std::string>& texts) {
  json::array a;
  for (const auto& t : texts) a.emplace_back(t);
  return a;
}

json::array comments_value(const std::vector<Comment>& comments) {
  json::array a;
  for (const auto& c : comments) a.push_back(comment_value(c));
  return a;
}

// Indexed by the numeric value of CiState when writing and turned back into it by position when
// reading, so the order must follow the enum. Changing a word makes stored text that uses the old
// one unreadable.
constexpr std::string_view kCiWords[] = {"pending", "failed", "passed"};

json::value pr_value(const PullRequest& pr) {
  json::object o;
  o["number"] = pr.number;
  o["title"] = pr.title;
  o["body"] = pr.body;
  o["url"] = pr.url;
  o["author"] = pr.author;
  o["authorAssociation"] = pr.authorAssociation;
  o["base"] = pr.base;
  o["head"] = pr.head;
  o["headSha"] = pr.headSha;
  o["labels"] = texts_value(pr.labels);
  o["draft"] = pr.draft;
  o["merged"] = pr.merged;
  o["open"] = pr.open;
  if (pr.mergeSha) {
    o["mergeSha"] = *pr.mergeSha;
  } else {
    o["mergeSha"] = nullptr;
  }
  o["reviewRequests"] = texts_value(pr.reviewRequests);
  o["reviews"] = comments_value(pr.reviews);
  o["comments"] = comments_value(pr.comments);
  o["reviewComments"] = comments_value(pr.reviewComments);
  // Null records that there was no CI result, and read_stored turns it back into none.
  if (pr.ci) {
    json::object ci;
    ci["headSha"] = pr.ci->headSha;
    ci["state"] = kCiWords[static_cast<int>(pr.ci->state)];
    ci["suiteId"] = pr.ci->suiteId;
    ci["failing"] = texts_value(pr.ci->failing);
    o["ci"] = std::move(ci);
  } else {
    o["ci"] = nullptr;
  }
  return o;
}

// Strict readers for the state file: a missing required key or a wrong type fails the file.
bool req_text(const json::object& o, std::string_view key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}
bool req_bool(const json::object& o, std::string_view key, bool& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_bool()) return false;
  out = v->get_bool();
  return true;
}
// A null pointer, meaning the key is absent, is accepted and leaves the list as it was. One
// element that is not text fails the whole list.
bool read_texts(const json::value* v, std::vector<std::string>& out) {
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  for (const auto& t : v->get_array()) {
    if (!t.is_string()) return false;
    out.emplace_back(t.get_string());
  }
  return true;
}
// Absent and null are both accepted as no value; only a value of another type fails.
bool opt_string(const json::object& o, std::string_view key, std::optional<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}
// An absent list is accepted as empty, but a comment inside it must have all its texts. On failure
// the list may be partly filled, so the caller has to discard the record.
bool read_stored_comments(const json::value* v, std::vector<Comment>& out) {
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  for (const auto& item : v->get_array()) {
    const auto* o = item.if_object();
    if (o == nullptr) return false;
    Comment c;
    if (!req_text(*o, "id", c.id) || !req_text(*o, "author", c.author) ||
        !req_text(*o, "association", c.association) || !req_text(*o, "body", c.body) ||
        !opt_string(*o, "state", c.state))
      return false;
    out.push_back(std::move(c));
  }
  return true;
}

// Rebuilds one record written by pr_value. Keys read through req_text and req_bool must be
// present, while the review, comment and CI keys may be missing and then read as empty or none.
std::optional<PullRequest> read_stored(const json::object& o) {
  PullRequest pr;
  const auto* number = o.if_contains("number");
  if (number == nullptr) return std::nullopt;
  auto n = util::json_fields::as_u64(*number);
  if (!n) return std::nullopt;
  pr.number = *n;
  if (!req_text(o, "title", pr.title) || !req_text(o, "body", pr.body) ||
      !req_text(o, "url", pr.url) || !req_text(o, "author", pr.author) ||
      !req_text(o, "authorAssociation", pr.authorAssociation) || !req_text(o, "base", pr.base) ||
      !req_text(o, "head", pr.head) || !req_text(o, "headSha", pr.headSha) ||
      !req_bool(o, "draft", pr.draft) || !req_bool(o, "merged", pr.merged))
    return std::nullopt;
  const auto* labels = o.if_contains("labels");
  // Labels are required, and read_texts accepts an absent key, so the null check has to be made
  // here.
  if (labels == nullptr || !read_texts(labels, pr.labels)) return std::nullopt;
  // A record without this key keeps the default of PullRequest; a key of the wrong type still
  // fails it.
  if (const auto* open = o.if_contains("open"); open != nullptr) {
    if (!open->is_bool()) return std::nullopt;
    pr.open = open->get_bool();
  }
  if (!opt_string(o, "mergeSha", pr.mergeSha) ||
      !read_texts(o.if_contains("reviewRequests"), pr.reviewRequests) ||
      !read_stored_comments(o.if_contains("reviews"), pr.reviews) ||
      !read_stored_comments(o.if_contains("comments"), pr.comments) ||
      !read_stored_comments(o.if_contains("reviewComments"), pr.reviewComments))
    return std::nullopt;
  if (const auto* ci = o.if_contains("ci"); ci != nullptr && !ci->is_null()) {
    const auto* c = ci->if_object();
    if (c == nullptr) return std::nullopt;
    Ci out;
    std::string state;
    if (!req_text(*c, "headSha", out.headSha) || !req_text(*c, "state", state) ||
        !req_text(*c, "suiteId", out.suiteId) ||
        !read_texts(c->if_contains("failing"), out.failing))
      return std::nullopt;
    // The position of the word gives the enum value, so "failed" at index 1 becomes the CiState
    // with value 1. An unknown word fails the record before the cast could produce a value outside
    // the enum.
    auto word = std::find(std::begin(kCiWords), std::end(kCiWords), state);
    if (word == std::end(kCiWords)) return std::nullopt;
    out.state = static_cast<CiState>(word - std::begin(kCiWords));
    pr.ci = std::move(out);
  }
  return pr;
}

}  // namespace

// "acme/app" gives "acme" and "app". "acme", "/app", "acme/" and "acme/app/x" all give none, since
// exactly one slash with text on both sides is needed.
std::optional<std::pair<std::string, std::string>> split_owner_name(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string owner(repo.substr(0, slash));
  std::string name(repo.substr(slash + 1));
  if (owner.empty() || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  return std::make_pair(std::move(owner), std::move(name));
}

// Built on the first call and shared afterwards; the initialisation of a local static is
// thread-safe. The aliases open and merged let one request return both lists, 40 and 10 entries at
// most, and read_pull_requests looks them up by these names.
const std::string& pull_requests_query() {
  static const std::string query = [] {
    std::string q =
        "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) {\n"
        "           open: pullRequests(first: 40, states: [OPEN], orderBy: {field: UPDATED_AT, "
        "direction: DESC}) { nodes { ";
    q += kPrFields;
    q += " } }\n"
         "           merged: pullRequests(first: 10, states: [MERGED], orderBy: {field: "
         "UPDATED_AT, direction: DESC}) { nodes { ";
    q += kPrFields;
    q += " } }\n         } }";
    return q;
  }();
  return query;
}

// Gives one line of text for each case. A tool error without details leaves the switch and ends at
// the general sentence, as does a GitHub error that came without a message.
std::string to_string(const PrQueryError& error) {
  using Case = PrQueryError::Case;
  switch (error.which) {
    case Case::NotOwnerName:
      return error.detail + " is not owner/name";
    case Case::Tool:
      if (error.tool) return to_string(*error.tool);
      break;
    case Case::GitHub:
      return error.detail;
    case Case::GitHubUnsaid:
      break;
    case Case::NoRepository:
      return "repository not found";
    case Case::Unreadable:
      return "unreadable gh reply: " + error.syntax.message;
  }
  return "GitHub error";
}

// Checks run from the outside in: valid JSON, then errors reported by GitHub, then the repository,
// then the nodes. A reply that is valid JSON but not an object has a null root and ends as a
// missing repository.
std::expected<PrSnapshot, PrQueryError> read_pull_requests(std::string_view reply) {
  using Case = PrQueryError::Case;
  auto parsed = util::json_parse(reply);
  if (!parsed) return std::unexpected(PrQueryError::not_json(std::move(parsed.error())));
  const auto* root = parsed->if_object();
  if (root != nullptr) {
    // GraphQL can send errors together with partial data. A non-empty errors list rejects the
    // whole reply, so a partial list is not taken for a full snapshot. Only the first message is
    // passed on.
    if (const auto* errors = root->if_contains("errors");
        errors != nullptr && errors->is_array() && !errors->get_array().empty()) {
      auto message = opt_text(object_at(&errors->get_array()[0]), "message");
      if (!message) return std::unexpected(PrQueryError::of(Case::GitHubUnsaid));
      return std::unexpected(PrQueryError::of(Case::GitHub, std::move(*message)));
    }
  }
  const auto* repository = object_at(object_at(root, "data"), "repository");
  if (repository == nullptr) return std::unexpected(PrQueryError::of(Case::NoRepository));
  PrSnapshot out;
  // The merged list is read second and insert_or_assign overwrites, so a number present in both
  // lists ends up with the merged record.
  for (std::string_view list : {"open", "merged"}) {
    const auto* nodes = nodes_of(repository, list);
    // A missing list is skipped, and two missing lists give an empty snapshot, not an error.
    if (nodes == nullptr) continue;
    for (const auto& node : *nodes) {
      const auto* o = node.if_object();
      if (o == nullptr) continue;
      if (auto pr = read_node(*o)) out.insert_or_assign(pr->number, std::move(*pr));
    }
  }
  return out;
}

// The name is split before gh is run, so a malformed one costs no request and comes back in the
// error's detail.
std::expected<PrSnapshot, PrQueryError> fetch_pull_requests(const std::string& repo) {
  auto split = split_owner_name(repo);
  if (!split) return std::unexpected(PrQueryError::of(PrQueryError::Case::NotOwnerName, repo));
  // Raw fields (-f): an owner or name such as "@file" or "123" is sent as the text it is.
  auto out = proc::gh({"api", "graphql", "-f", "query=" + pull_requests_query(), "-f",
                       "owner=" + split->first, "-f", "name=" + split->second},
                      std::nullopt, 60s);
  // A failure of the gh run is wrapped as a tool error, which keeps it apart from errors GitHub
  // reports inside a reply.
  if (!out) return std::unexpected(PrQueryError::of_tool(std::move(out.error())));
  return read_pull_requests(*out);
}

// The login derive_pr_events can take as its viewer. Any failure gives none instead of an error,
// so the caller can go on without knowing who is signed in.
std::optional<std::string> gh_viewer_login() {
  auto out = proc::gh({"api", "user", "--jq", ".login"}, std::nullopt, 20s);
  if (!out) return std::nullopt;
  // gh ends its output with a newline, which would make every later comparison with an author
  // fail.
  std::string login(util::trim(*out));
  if (login.empty()) return std::nullopt;
  return login;
}

// The outer object is put together by hand and each record by pr_value. Pull requests 9 and 10
// give {"9":{...},"10":{...}}, and an empty snapshot gives {}, which read_snapshot accepts.
std::string snapshot_text(const PrSnapshot& snapshot) {
  // Keys in ascending numeric order, which an object keyed by text would not keep.
  std::string out = "{";
  bool first = true;
  for (const auto& [number, pr] : snapshot) {
    if (!first) out += ',';
    first = false;
    util::json_append_string(out, std::to_string(number));
    out += ':';
    util::json_append(out, pr_value(pr));
  }
  out += '}';
  return out;
}

// Reads what snapshot_text wrote. None means the text could not be used, while an empty snapshot
// means it was read and held no pull requests; callers need to keep the two apart.
std::optional<PrSnapshot> read_snapshot(std::string_view text) {
  auto parsed = util::json_parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PrSnapshot out;
  for (const auto& [key, value] : parsed->get_object()) {
    // Each key is a pull request's number in decimal.
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
    // from_chars stops at the first character that is not a digit, so the end check is what
    // rejects a key like "12a". A number too large for 64 bits is caught through ec.
    if (key.empty() || ec != std::errc{} || end != key.data() + key.size()) return std::nullopt;
    const auto* o = value.if_object();
    if (o == nullptr) return std::nullopt;
    auto pr = read_stored(*o);
    if (!pr) return std::nullopt;
    // The snapshot is indexed by the key, not by the number inside the record; snapshot_text
    // writes both from the same pull request.
    out.insert_or_assign(number, std::move(*pr));
  }
  return out;
}

// Copies the fields that trigger filters can look at, so the result stays valid after the pull
// request is gone. A field added to PullRequestFields has to be filled here, or filters will see
// its default.
filters::PullRequestFields filter_fields(const PullRequest& pr) {
  filters::PullRequestFields f;
  f.author = pr.author;
  f.title = pr.title;
  f.body = pr.body;
  f.base = pr.base;
  f.head = pr.head;
  f.labels = pr.labels;
  f.draft = pr.draft;
  f.merged = pr.merged;
  f.authorAssociation = pr.authorAssociation;
  return f;
}

}  // namespace rovedizi::automations::triggers
