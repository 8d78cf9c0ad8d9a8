#pragma once

// What the pull-request and Linear watchers read and report to the automation host: a pull
// request with its reviews, comments and head-commit checks as one poll saw it, the events
// derived from comparing it with the previous poll's copy, and new Linear issues.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/automations/run_record.h"

namespace rovedizi::automations::triggers {

// A review or a comment.
struct Comment {
  std::string id;
  std::string author;
  std::string association;
  std::string body;
  std::optional<std::string> state;  // reviews only
  bool operator==(const Comment&) const = default;
};

enum class CiState { Pending, Failed, Passed };

// The check suites of a pull request's head commit in one word.
struct Ci {
  std::string headSha;
  CiState state = CiState::Pending;
  std::string suiteId;
  std::vector<std::string> failing;  // app slugs, sorted, unique
  bool operator==(const Ci&) const = default;
};

struct PullRequest {
  std::uint64_t number = 0;
  std::string title;
  std::string body;
  std::string url;
  std::string author;
  std::string authorAssociation;
  std::string base;
  std::string head;
  std::string headSha;
  std::vector<std::string> labels;
  bool draft = false;
  bool merged = false;
  bool open = false;
  std::optional<std::string> mergeSha;
  std::vector<std::string> reviewRequests;  // sorted
  std::vector<Comment> reviews;
  std::vector<Comment> comments;
  std::vector<Comment> reviewComments;
  std::optional<Ci> ci;
  bool operator==(const PullRequest&) const = default;
};

using PrSnapshot = std::map<std::uint64_t, PullRequest>;

// The pull-request trigger's event words, by index.
enum class PrEvent : int {
  Opened = 0,
  Pushed,
  Merged,
  LabelAdded,
  ReviewRequested,
  ReviewSubmitted,
  ReviewComment,
  CiFailed,
  CiPassed,
  CommentCommand,
};

struct PullRequestEvent {
  PrEvent kind = PrEvent::Opened;
  std::string id;     // "pr:<number>:<word>:<detail>", the same whenever the change is seen
  std::string label;  // a short phrase for people
  std::optional<std::string> author;
  std::optional<std::string> association;
  std::optional<std::string> body;
  bool operator==(const PullRequestEvent&) const = default;
};

struct PrEntry {
  PullRequest pull_request;
  std::vector<PullRequestEvent> events;
};

struct PrPollReport {
  std::string repo;  // owner/name
  std::vector<PrEntry> pull_requests;
  std::optional<std::string> viewer;
};

struct LinearIssue {
  std::string id;
  std::string identifier;
  std::string title;
  std::string description;
  std::string url;
  std::string teamKey;
  std::string teamName;
  std::optional<std::string> project;
  std::vector<std::string> labels;
  std::optional<std::string> creator;
  std::optional<std::string> priorityLabel;
  Instant createdAt{};
  bool operator==(const LinearIssue&) const = default;
};

}  // namespace rovedizi::automations::triggers
