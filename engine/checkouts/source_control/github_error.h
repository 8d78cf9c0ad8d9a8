#pragma once

// Why a GitHub answer could not be had: one kind per cause, each with the sentence the user sees
// and the "pull_requests.*" code RPC replies carry. Pure.

#include <cstdint>
#include <string>
#include <string_view>

namespace rovedizi::source_control {

enum class GithubErrorKind : std::uint8_t {
  RepositoryContextUnavailable = 0,
  Unavailable = 1,
  NotInstalled = 2,
  NotAuthenticated = 3,
  RateLimited = 4,
  TimedOut = 5,
  InvalidResponse = 6,
  RequestFailed = 7,
};

// "GitHub request failed" and the other fixed sentences; a value above 7 reads as RequestFailed.
std::string_view github_error_text(GithubErrorKind kind);
// "pull_requests.command_failed" (0, 1, 7), "pull_requests.cli_unavailable" (2),
// "pull_requests.authentication" (3), "pull_requests.rate_limited" (4), "pull_requests.timeout"
// (5), "pull_requests.decode" (6).
std::string_view github_error_code(GithubErrorKind kind);

// A request the pull-request calls refuse before asking GitHub.
enum class RequestRefusal : std::uint8_t {
  NotOwnerRepo,  // "repository must be owner/repo"
  BadCursor,     // "invalid page cursor"
  CommentSize,   // "Comment must contain 1–60000 bytes"
};

std::string to_string(RequestRefusal refusal);

}  // namespace rovedizi::source_control
