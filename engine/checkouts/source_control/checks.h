#pragma once

// Checks, CI summaries and the viewer's relation to a pull request, from GitHub's pull-request
// metadata (the detail's metadata query and every node of the board search carry the same
// members). Reading is strict (a missing required member or a wrong type makes the whole
// metadata unreadable) and keeps a null statusCheckRollup apart from a missing one. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/wire/rpc_types/change_request_results.h"

namespace rovedizi::source_control {

struct ChangeRequestCheck {
  std::string name;
  std::string context;
  std::string status;
  std::string conclusion;
  std::string state;
  std::string detailsUrl;
  std::string targetUrl;
};

struct GhCiStateCount {
  std::string state;
  std::uint64_t count = 0;
};

struct GhCiRollup {
  std::optional<std::string> commit_oid;
  std::string state;
  std::uint64_t total_count = 0;
  std::optional<boost::json::array> nodes;
  std::vector<GhCiStateCount> check_run_counts;
  std::vector<GhCiStateCount> status_context_counts;
};

struct GhReviewRequests {
  std::vector<std::optional<std::string>> node_ids;  // null nodes kept as none
  bool has_next_page = false;
};

struct GhPrMetadata {
  std::optional<std::string> head_ref_oid;
  std::optional<bool> viewer_did_author;
  std::optional<std::string> viewer_latest_review_request;
  std::optional<GhReviewRequests> review_requests;
  enum class Rollup { Missing, Null, Present } rollup_kind = Rollup::Missing;
  GhCiRollup rollup;
};

struct PrMetadataSummary {
  std::string headRefOid;
  rpc_types::ChangeRequestCi ci;
  std::optional<bool> viewerDidAuthor;
  std::optional<bool> viewerReviewRequested;
};

// Members of other names in `object` are ignored.
std::optional<GhPrMetadata> read_pr_metadata(const boost::json::object& object);

ChangeRequestCheck check_from_node(const boost::json::value& node);
// The checks of contexts.nodes: empty for a null rollup, none when the rollup or its nodes are
// missing.
std::optional<std::vector<ChangeRequestCheck>> check_list(const GhPrMetadata& metadata);
PrMetadataSummary summarize_pr_metadata(const GhPrMetadata& metadata);

// The CI of a check list: its length and the reduced state of its runs.
rpc_types::ChangeRequestCi summarize_check_list(const std::vector<ChangeRequestCheck>& checks);

boost::json::object write_check(const ChangeRequestCheck& check);

}  // namespace rovedizi::source_control
