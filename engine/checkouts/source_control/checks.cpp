/*
 * Turns GitHub's pull-request metadata into typed values and reduces them to one CI state and the
 * viewer's relation to the pull request. JSON first passes the strict reader, whose result feeds
 * both the list of single checks and the summary. The summary works from the rollup's word and its
 * counts per state, not from the single checks; a bare check list has its own reduction. No state
 * is shared between calls.
 */
#include "engine/checkouts/source_control/checks.h"

#include <limits>

#include "proto/pull_request.h"

namespace rovedizi::source_control {

namespace json = boost::json;
using rpc_types::CiState;

namespace {

// Folds a null member into a missing one. Where the two differ in meaning, as for
// statusCheckRollup, look the key up directly. The pointer refers into `o` and lasts no longer
// than it.
const json::value* present(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Boost.JSON parses 17 as a signed integer and uses the unsigned kind for values too large for
// that, so both kinds are accepted. Negative numbers and doubles, 3.0 included, are refused and
// leave `out` untouched.
bool read_unsigned(const json::value& v, std::uint64_t& out) {
  if (v.is_uint64()) {
    out = v.as_uint64();
    return true;
  }
  if (v.is_int64() && v.as_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.as_int64());
    return true;
  }
  return false;
}

// A missing or null list counts as success with nothing added. A bad entry fails the whole read
// and may leave earlier entries in `out`, so the caller must discard it.
bool read_counts(const json::object& o, std::string_view key, std::vector<GhCiStateCount>& out) {
  const auto* v = present(o, key);
  if (!v) return true;
  const auto* list = v->if_array();
  if (!list) return false;
  for (const auto& element : *list) {
    const auto* entry = element.if_object();
    if (!entry) return false;
    const auto* state = present(*entry, "state");
    const auto* count = present(*entry, "count");
    if (!state || !state->is_string() || !count) return false;
    GhCiStateCount item;
    item.state = std::string(state->as_string());
    if (!read_unsigned(*count, item.count)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// Matching is exact and case-sensitive; a word outside these lists gives unknown and not an error.
CiState rollup_state(std::string_view word) {
  if (word == "SUCCESS") return CiState::passed;
  if (word == "FAILURE" || word == "ERROR") return CiState::failed;
  if (word == "PENDING" || word == "EXPECTED") return CiState::pending;
  return CiState::unknown;
}

}  // namespace

// A missing optional member leaves its field unset, whereas a wrong type rejects everything. The
// partly filled `m` is dropped on each early return.
std::optional<GhPrMetadata> read_pr_metadata(const json::object& o) {
  GhPrMetadata m;
  if (const auto* v = present(o, "headRefOid")) {
    if (!v->is_string()) return std::nullopt;
    m.head_ref_oid = std::string(v->as_string());
  }
  if (const auto* v = present(o, "viewerDidAuthor")) {
    if (!v->is_bool()) return std::nullopt;
    m.viewer_did_author = v->as_bool();
  }
  if (const auto* v = present(o, "viewerLatestReviewRequest")) {
    const auto* request = v->if_object();
    if (!request) return std::nullopt;
    // The request itself may be absent, but once there it must have an id, since the summary
    // matches on it.
    const auto* id = present(*request, "id");
    if (!id || !id->is_string()) return std::nullopt;
    m.viewer_latest_review_request = std::string(id->as_string());
  }
  if (const auto* v = present(o, "reviewRequests")) {
    const auto* requests = v->if_object();
    if (!requests) return std::nullopt;
    GhReviewRequests r;
    const auto* nodes = present(*requests, "nodes");
    if (!nodes || !nodes->is_array()) return std::nullopt;
    for (const auto& node : nodes->as_array()) {
      if (node.is_null()) {
        // A null node keeps its place as an empty entry, which the search for the viewer's request
        // passes over.
        r.node_ids.emplace_back();
        continue;
      }
      const auto* n = node.if_object();
      if (!n) return std::nullopt;
      const auto* id = present(*n, "id");
      if (!id || !id->is_string()) return std::nullopt;
      r.node_ids.emplace_back(std::string(id->as_string()));
    }
    const auto* page = present(*requests, "pageInfo");
    if (!page || !page->is_object()) return std::nullopt;
    const auto* next = present(page->as_object(), "hasNextPage");
    if (!next || !next->is_bool()) return std::nullopt;
    // The cursor's type is checked but its value is not kept; hasNextPage alone tells whether the
    // list is complete.
    if (const auto* end = present(page->as_object(), "endCursor"); end && !end->is_string())
      return std::nullopt;
    r.has_next_page = next->as_bool();
    m.review_requests = std::move(r);
  }
  // Uses find and not present(), because null and missing must stay apart: null becomes Null,
  // later "no checks", while a missing key leaves Missing, later "unknown".
  if (auto it = o.find("statusCheckRollup"); it != o.end()) {
    if (it->value().is_null()) {
      m.rollup_kind = GhPrMetadata::Rollup::Null;
    } else {
      const auto* rollup = it->value().if_object();
      if (!rollup) return std::nullopt;
      m.rollup_kind = GhPrMetadata::Rollup::Present;
      if (const auto* commit = present(*rollup, "commit")) {
        if (!commit->is_object()) return std::nullopt;
        const auto* oid = present(commit->as_object(), "oid");
        if (!oid || !oid->is_string()) return std::nullopt;
        m.rollup.commit_oid = std::string(oid->as_string());
      }
      const auto* state = present(*rollup, "state");
      if (!state || !state->is_string()) return std::nullopt;
      m.rollup.state = std::string(state->as_string());
      const auto* contexts = present(*rollup, "contexts");
      if (!contexts || !contexts->is_object()) return std::nullopt;
      const auto& c = contexts->as_object();
      const auto* total = present(c, "totalCount");
      if (!total || !read_unsigned(*total, m.rollup.total_count)) return std::nullopt;
      // Nodes may be absent while the counts are there. The field then stays unset, and check_list
      // gives none; an empty array would give an empty list.
      if (const auto* nodes = present(c, "nodes")) {
        if (!nodes->is_array()) return std::nullopt;
        m.rollup.nodes = nodes->as_array();
      }
      if (!read_counts(c, "checkRunCountsByState", m.rollup.check_run_counts)) return std::nullopt;
      if (!read_counts(c, "statusContextCountsByState", m.rollup.status_context_counts))
        return std::nullopt;
    }
  }
  return m;
}

// Lenient, unlike the metadata reader: a node that is not an object gives an all-empty check, and
// a member that is missing or not a string stays empty. GitHub's check runs and status contexts
// use different members, so one struct holds both sets.
ChangeRequestCheck check_from_node(const json::value& node) {
  ChangeRequestCheck check;
  const auto* o = node.if_object();
  if (!o) return check;
  auto take = [&](std::string_view key, std::string& out) {
    auto it = o->find(key);
    if (it != o->end() && it->value().is_string()) out = std::string(it->value().as_string());
  };
  take("name", check.name);
  take("context", check.context);
  take("status", check.status);
  take("conclusion", check.conclusion);
  take("state", check.state);
  take("detailsUrl", check.detailsUrl);
  take("targetUrl", check.targetUrl);
  return check;
}

std::optional<std::vector<ChangeRequestCheck>> check_list(const GhPrMetadata& m) {
  if (m.rollup_kind == GhPrMetadata::Rollup::Null) return std::vector<ChangeRequestCheck>{};
  if (m.rollup_kind == GhPrMetadata::Rollup::Missing || !m.rollup.nodes) return std::nullopt;
  std::vector<ChangeRequestCheck> checks;
  for (const auto& node : *m.rollup.nodes) {
    // Skipped nulls can make the list shorter than the rollup's total count.
    if (node.is_null()) continue;
    checks.push_back(check_from_node(node));
  }
  return checks;
}

// The order of steps sets precedence: the rollup's word comes first, SUCCESS is then refined,
// failing counts override that, and a commit mismatch overrides the state last. The total count
// stays as reported throughout.
PrMetadataSummary summarize_pr_metadata(const GhPrMetadata& m) {
  PrMetadataSummary out;
  if (m.rollup_kind == GhPrMetadata::Rollup::Null) {
    out.ci = {CiState::noChecks, 0};
  } else if (m.rollup_kind == GhPrMetadata::Rollup::Missing) {
    out.ci = {CiState::unknown, 0};
  } else {
    const auto& r = m.rollup;
    out.ci.totalCount = r.total_count;
    out.ci.state = rollup_state(r.state);
    std::uint64_t skipped = 0;
    for (const auto& entry : r.check_run_counts) {
      if (entry.state != "NEUTRAL" && entry.state != "SKIPPED") continue;
      // The sum stops at the largest value instead of wrapping round, since a wrapped sum could
      // happen to equal the total and pass for "all skipped".
      skipped = entry.count > std::numeric_limits<std::uint64_t>::max() - skipped
                    ? std::numeric_limits<std::uint64_t>::max()
                    : skipped + entry.count;
    }
    // SUCCESS also covers runs that did no work. With a total of 3, NEUTRAL 1 and SKIPPED 2 add up
    // to 3 and give skipped; with SKIPPED 2 alone the state stays passed. A total of 0 gives
    // noChecks.
    if (r.state == "SUCCESS") {
      if (r.total_count == 0) {
        out.ci.state = CiState::noChecks;
      } else if (skipped != 0 && skipped == r.total_count) {
        out.ci.state = CiState::skipped;
      }
    }
    for (const auto* counts : {&r.check_run_counts, &r.status_context_counts}) {
      for (const auto& entry : *counts) {
        // A failing state listed with count 0 does not matter. One with a count above 0 turns even
        // a PENDING rollup into failed.
        if (entry.count != 0 && proto::is_failing_conclusion(entry.state))
          out.ci.state = CiState::failed;
      }
    }
    // A rollup for another commit says nothing about the current head, so its state is discarded.
    // An unknown head counts as a mismatch; a rollup without a commit id skips this test.
    if (r.commit_oid && (!m.head_ref_oid || *m.head_ref_oid != *r.commit_oid))
      out.ci.state = CiState::unknown;
  }
  // The answer has three values. A match gives true; no match gives false if this page was the
  // last, and stays unset if more pages follow, as the request may be on one of them. Without
  // reviewRequests it is unset too.
  if (m.review_requests) {
    bool found = false;
    if (m.viewer_latest_review_request) {
      for (const auto& id : m.review_requests->node_ids) {
        if (id && *id == *m.viewer_latest_review_request) found = true;
      }
    }
    if (found) {
      out.viewerReviewRequested = true;
    } else if (!m.review_requests->has_next_page) {
      out.viewerReviewRequested = false;
    }
  }
  // A missing head turns into an empty string here, so the commit comparison above has to use the
  // optional.
  out.headRefOid = m.head_ref_oid.value_or("");
  out.viewerDidAuthor = m.viewer_did_author;
  return out;
}

// The state comes from the shared reduction, but the total is the plain length of the list, so
// skipped and neutral checks count as well.
rpc_types::ChangeRequestCi summarize_check_list(const std::vector<ChangeRequestCheck>& checks) {
  auto summary = proto::summarize_check_runs(checks);
  rpc_types::ChangeRequestCi ci;
  ci.totalCount = checks.size();
  switch (summary.state) {
    case proto::CheckState::NoChecks:
      ci.state = CiState::noChecks;
      break;
    case proto::CheckState::Pending:
      ci.state = CiState::pending;
      break;
    case proto::CheckState::Passed:
      ci.state = CiState::passed;
      break;
    case proto::CheckState::Skipped:
      ci.state = CiState::skipped;
      break;
    case proto::CheckState::Failed:
      ci.state = CiState::failed;
      break;
  }
  return ci;
}

// Writes empty members too, under the names check_from_node reads, so a written check reads back
// equal.
json::object write_check(const ChangeRequestCheck& check) {
  json::object out;
  out["name"] = check.name;
  out["context"] = check.context;
  out["status"] = check.status;
  out["conclusion"] = check.conclusion;
  out["state"] = check.state;
  out["detailsUrl"] = check.detailsUrl;
  out["targetUrl"] = check.targetUrl;
  return out;
}

}  // namespace rovedizi::source_control
