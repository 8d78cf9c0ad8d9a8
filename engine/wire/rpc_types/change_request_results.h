/*
 * Declares plain records for change requests and the descriptions from which they are written as
 * JSON. Enums go out as the words listed beside them, and nested records as nested objects. A
 * missing value has two forms: OrNull keeps its key with null, while Omitted leaves the key out.
 */
#pragma once

// Results of the pull-request board, posted comments and the checkout's repository. The actor,
// checks and comment records are also written inside the pull-request detail.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/wire_words.h"

namespace rovedizi::rpc_types {

enum class ChangeRequestState { open, closed, merged };
// The words stand in the order of the cases, here and for the enums below; keep both lists in step
// when adding one.
ROVEDIZI_WIRE_WORDS(ChangeRequestState, "open", "closed", "merged")

enum class ReviewDecision { approved, changesRequested, reviewRequired, unknown };
ROVEDIZI_WIRE_WORDS(ReviewDecision, "approved", "changesRequested", "reviewRequired", "unknown")

enum class Mergeability { mergeable, conflicting, unknown };
ROVEDIZI_WIRE_WORDS(Mergeability, "mergeable", "conflicting", "unknown")

enum class CiState { noChecks, pending, passed, skipped, failed, unknown };
ROVEDIZI_WIRE_WORDS(CiState, "noChecks", "pending", "passed", "skipped", "failed", "unknown")

struct ChangeRequestActor {
  std::string login;
};

// Left untouched it is written as {"state":"noChecks","totalCount":0}, not as null.
struct ChangeRequestCi {
  CiState state = CiState::noChecks;
  std::uint64_t totalCount = 0;
};

struct ChangeRequestListItem {
  std::string provider;
  ChangeRequestActor author;
  std::string repository;  // owner/name
  std::string headRefOid;
  ChangeRequestCi ci;
  // Three states: true, false, and null when it was not set. Null must not be read as false.
  OrNull<bool> viewerDidAuthor;
  OrNull<bool> viewerReviewRequested;
  std::uint64_t number = 0;
  std::string title;
  std::string url;
  ChangeRequestState state = ChangeRequestState::open;
  bool isDraft = false;
  // Starts as unknown, as mergeability does, so an item whose source gave no answer does not claim
  // one.
  ReviewDecision reviewDecision = ReviewDecision::unknown;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  Mergeability mergeability = Mergeability::unknown;
  // Written as UTC text. An item that never sets it shows 1970-01-01T00:00:00Z, since a default
  // time_point is the clock's epoch.
  std::chrono::system_clock::time_point createdAt;
  std::chrono::system_clock::time_point updatedAt;
};

// ListChangeRequestPage.
struct ChangeRequestPage {
  std::vector<ChangeRequestListItem> items;
  // Null when unset, so an empty page still has this key and totalCount, but no fetchedAt.
  OrNull<std::string> nextCursor;
  OrNull<std::uint64_t> totalCount;
  Omitted<std::chrono::system_clock::time_point> fetchedAt;
};

// A record of its own so that replyTo is written as an object, {"id":"c0"}, and not as a bare
// string.
struct ChangeRequestCommentReference {
  std::string id;
};

// PostChangeRequestComment, and the comments of review threads. The state and times are
// GitHub's, passed through unchanged.
struct ChangeRequestComment {
  std::string id;
  std::string url;
  OrNull<ChangeRequestCommentReference> replyTo;
  bool viewerDidAuthor = false;
  ChangeRequestActor author;
  std::string body;
  std::string state;
  // Text, unlike the time points of a list item, so no parsing or reformatting changes it.
  std::string createdAt;
  std::string submittedAt;
};

// GetChangeRequestRepository: owner/name, or null when the checkout has none.
using ChangeRequestRepository = std::optional<std::string>;

// The member order in these descriptions is the key order of the JSON, which the tests compare as
// exact text. A member left out of its list is not written.
BOOST_DESCRIBE_STRUCT(ChangeRequestActor, (), (login))
BOOST_DESCRIBE_STRUCT(ChangeRequestCi, (), (state, totalCount))
BOOST_DESCRIBE_STRUCT(ChangeRequestListItem, (),
                      (provider, author, repository, headRefOid, ci, viewerDidAuthor,
                       viewerReviewRequested, number, title, url, state, isDraft, reviewDecision,
                       additions, deletions, mergeability, createdAt, updatedAt))
BOOST_DESCRIBE_STRUCT(ChangeRequestPage, (), (items, nextCursor, totalCount, fetchedAt))
BOOST_DESCRIBE_STRUCT(ChangeRequestCommentReference, (), (id))
BOOST_DESCRIBE_STRUCT(ChangeRequestComment, (),
                      (id, url, replyTo, viewerDidAuthor, author, body, state, createdAt,
                       submittedAt))

}  // namespace rovedizi::rpc_types
