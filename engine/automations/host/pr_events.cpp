/*
 * Compares a freshly read pull request with its copy in the previous snapshot and turns each
 * difference into an event with an id and a label. derive_pr_events drives it: it looks the number
 * up in the snapshot, takes a short path when there is no earlier copy, and otherwise checks
 * fields, CI, reviews and comments in turn, appending to one list through the push helpers.
 * Nothing is kept between calls, so the caller must supply the earlier snapshot each time.
 */
#include "engine/automations/host/pr_events.h"
#include "util/ascii.h"

#include <algorithm>

namespace rovedizi::automations::triggers {

namespace {

// GitHub logins ignore case, so the match does too. With no known viewer the answer is false, and
// the viewer's own reviews and comments then count as someone else's.
bool is_viewer(const std::string& author, const std::optional<std::string>& viewer) {
  return viewer && util::ascii_iequals(author, *viewer);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool has_id(const std::vector<Comment>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const Comment& c) { return c.id == id; });
}

// Number 12 with word "label" and detail "bug" gives "pr:12:label:bug". The detail tells apart
// several events of one kind on the same pull request.
std::string event_id(std::uint64_t number, std::string_view word, std::string_view detail) {
  std::string id = "pr:" + std::to_string(number) + ":";
  id += word;
  id += ':';
  id += detail;
  return id;
}

void push(std::vector<PullRequestEvent>& list, PrEvent kind, std::string id, std::string label) {
  list.push_back(PullRequestEvent{kind, std::move(id), std::move(label), {}, {}, {}});
}

void push_comment_event(std::vector<PullRequestEvent>& list, std::uint64_t number, PrEvent kind,
                        std::string_view word, const Comment& comment, std::string label) {
  list.push_back(PullRequestEvent{kind, event_id(number, word, comment.id), std::move(label),
                                  comment.author, comment.association, comment.body});
}

// "CHANGES_REQUESTED" becomes "changes requested"; a missing state reads as "commented".
std::string review_state_words(const std::optional<std::string>& state) {
  std::string text = util::ascii_lower(state.value_or("COMMENTED"));
  std::ranges::replace(text, '_', ' ');
  return text;
}

// Adds an event only when the CI state equals the one asked for, so the two calls in
// derive_pr_events yield at most one event between them.
void ci_event(std::vector<PullRequestEvent>& list, const PullRequest& pr,
              const PullRequest& previous, CiState state) {
  if (!pr.open || !pr.ci || pr.ci->state != state) return;
  const auto& before = previous.ci;
  // The same state on the same head was already reported. A new head, or a move such as pending to
  // failed, passes this test.
  if (before && before->headSha == pr.ci->headSha && before->state == pr.ci->state) return;
  const std::string detail = short_sha(pr.ci->headSha) + ":" + pr.ci->suiteId;
  if (state == CiState::Failed) {
    std::string label = "CI failed";
    if (!pr.ci->failing.empty()) {
      label += " (";
      for (std::size_t i = 0; i < pr.ci->failing.size(); ++i) {
        if (i > 0) label += ", ";
        label += pr.ci->failing[i];
      }
      label += ")";
    }
    push(list, PrEvent::CiFailed, event_id(pr.number, "ci_failed", detail), std::move(label));
  } else {
    push(list, PrEvent::CiPassed, event_id(pr.number, "ci_passed", detail), "CI passed");
  }
}

}  // namespace

std::string short_sha(std::string_view sha) {
  return std::string(sha.substr(0, 7));
}

bool is_new_comment(const PullRequest& previous, std::string_view id) {
  return !has_id(previous.comments, id) && !has_id(previous.reviewComments, id);
}

std::optional<PrEntry> derive_pr_events(const PullRequest& pr, const PrSnapshot& snapshot,
                                        const std::optional<std::string>& viewer) {
  std::vector<PullRequestEvent> events;
  const auto found = snapshot.find(pr.number);
  if (found == snapshot.end()) {
    if (pr.open && !pr.draft)
      push(events, PrEvent::Opened, event_id(pr.number, "opened", "opened"), "opened");
    if (pr.merged)
      push(events, PrEvent::Merged, event_id(pr.number, "merged", pr.mergeSha.value_or("")),
           "merged");
  } else {
    const PullRequest& p = found->second;
    // Leaving draft has its own detail, "ready", so its id differs from that of a pull request
    // first seen open.
    if (pr.open && !pr.draft && p.draft)
      push(events, PrEvent::Opened, event_id(pr.number, "opened", "ready"),
           "marked ready for review");
    // An empty head means the reply carried none, which must not look like a push.
    if (pr.open && !pr.headSha.empty() && pr.headSha != p.headSha)
      push(events, PrEvent::Pushed, event_id(pr.number, "pushed", pr.headSha),
           "pushed " + short_sha(pr.headSha));
    if (pr.merged && !p.merged)
      push(events, PrEvent::Merged, event_id(pr.number, "merged", pr.mergeSha.value_or("")),
           "merged");
    for (const auto& label : pr.labels) {
      if (!contains(p.labels, label))
        push(events, PrEvent::LabelAdded, event_id(pr.number, "label", label), "labeled " + label);
    }
    for (const auto& who : pr.reviewRequests) {
      if (!contains(p.reviewRequests, who))
        push(events, PrEvent::ReviewRequested, event_id(pr.number, "review_requested", who),
             "review requested from " + who);
    }
    ci_event(events, pr, p, CiState::Failed);
    ci_event(events, pr, p, CiState::Passed);
    for (const auto& review : pr.reviews) {
      // Reviews are matched by id alone, so a changed body or state on a known review gives no
      // event.
      if (has_id(p.reviews, review.id) || is_viewer(review.author, viewer)) continue;
      push_comment_event(events, pr.number, PrEvent::ReviewSubmitted, "review", review,
                         review.author + " reviewed (" + review_state_words(review.state) + ")");
    }
    // One new comment from someone else gives two events, a command and a review comment, whose
    // ids differ by their word. The viewer's own comment gives only the command event.
    auto comment_events = [&](const std::vector<Comment>& list) {
      for (const auto& comment : list) {
        if (!is_new_comment(p, comment.id)) continue;
        const std::string label = comment.author + " commented";
        push_comment_event(events, pr.number, PrEvent::CommentCommand, "command", comment, label);
        if (!is_viewer(comment.author, viewer))
          push_comment_event(events, pr.number, PrEvent::ReviewComment, "comment", comment, label);
      }
    };
    comment_events(pr.comments);
    comment_events(pr.reviewComments);
  }
  // No events means no entry at all, so an entry that is returned holds at least one event.
  if (events.empty()) return std::nullopt;
  return PrEntry{pr, std::move(events)};
}

}  // namespace rovedizi::automations::triggers
