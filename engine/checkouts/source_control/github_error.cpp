/*
 * Maps each GithubErrorKind to a sentence and a dotted code, and each RequestRefusal to a
 * sentence. The two GithubErrorKind functions return views of string literals, which stay valid
 * for the whole run.
 */
#include "engine/checkouts/source_control/github_error.h"

namespace rovedizi::source_control {

std::string_view github_error_text(GithubErrorKind kind) {
  switch (kind) {
    case GithubErrorKind::RepositoryContextUnavailable:
      return "Git repository context is unavailable";
    case GithubErrorKind::Unavailable:
      return "GitHub is unavailable for this repository";
    case GithubErrorKind::NotInstalled:
      return "GitHub CLI is not installed";
    case GithubErrorKind::NotAuthenticated:
      return "GitHub CLI is not authenticated for this host";
    case GithubErrorKind::RateLimited:
      return "GitHub API rate limit reached";
    case GithubErrorKind::TimedOut:
      return "GitHub request timed out";
    case GithubErrorKind::InvalidResponse:
      return "GitHub returned an invalid response";
    // Leaves the switch to share the last return with a value outside the enum, such as 9 cast to
    // the type. With no default, a compiler that checks switches can point out a new kind that has
    // no case.
    case GithubErrorKind::RequestFailed:
      break;
  }
  return "GitHub request failed";
}

std::string_view github_error_code(GithubErrorKind kind) {
  switch (kind) {
    case GithubErrorKind::NotInstalled:
      return "pull_requests.cli_unavailable";
    case GithubErrorKind::NotAuthenticated:
      return "pull_requests.authentication";
    case GithubErrorKind::RateLimited:
      return "pull_requests.rate_limited";
    case GithubErrorKind::TimedOut:
      return "pull_requests.timeout";
    case GithubErrorKind::InvalidResponse:
      return "pull_requests.decode";
    // Unlike the switch above, a kind added without a code lands here silently and gets the
    // generic one.
    default:
      break;
  }
  return "pull_requests.command_failed";
}

std::string to_string(RequestRefusal refusal) {
  switch (refusal) {
    case RequestRefusal::NotOwnerRepo:
      return "repository must be owner/repo";
    case RequestRefusal::BadCursor:
      return "invalid page cursor";
    case RequestRefusal::CommentSize:
      break;
  }
  return "Comment must contain 1\u201360000 bytes";
}

}  // namespace rovedizi::source_control
