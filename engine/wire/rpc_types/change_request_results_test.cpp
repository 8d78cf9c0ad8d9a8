/*
 * Pins the exact JSON of the change request results by comparing whole strings, so a renamed key,
 * a changed order or a different treatment of missing values fails. Each test starts from a sparse
 * value and then fills in more, which shows both the defaults and the set forms.
 */
#include "engine/wire/rpc_types/change_request_results.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using namespace std::chrono;
using testing::written;

TEST(ChangeRequestResultsWrite, BoardPage) {
  ChangeRequestPage empty;
  // Separates the two kinds of missing value: nextCursor and totalCount appear as null, fetchedAt
  // does not appear.
  EXPECT_EQ(written(empty), R"({"items":[],"nextCursor":null,"totalCount":null})");
  // ci, deletions, isDraft and the two viewer fields are left alone, so the expected text also
  // fixes their defaults.
  ChangeRequestListItem item;
  item.provider = "github";
  item.author.login = "me";
  item.repository = "o/r";
  item.headRefOid = "abc";
  item.number = 42;
  item.title = "Fix";
  item.url = "https://github.com/o/r/pull/42";
  item.state = ChangeRequestState::merged;
  item.reviewDecision = ReviewDecision::changesRequested;
  item.additions = 3;
  item.mergeability = Mergeability::conflicting;
  item.createdAt = sys_days{2026y / 2 / 1};
  // The extra millisecond forces a fraction, .001Z; createdAt, on a whole second, is written with
  // none.
  item.updatedAt = sys_days{2026y / 2 / 2} + 1ms;
  // Filled by position: items, nextCursor, totalCount, fetchedAt. Reordering the members breaks
  // this line.
  ChangeRequestPage page{{item}, std::string("Y3Vy"), 1u, sys_days{2026y / 2 / 3}};
  EXPECT_EQ(written(page),
            R"({"items":[{"provider":"github","author":{"login":"me"},"repository":"o/r",)"
            R"("headRefOid":"abc","ci":{"state":"noChecks","totalCount":0},"viewerDidAuthor":null,)"
            R"("viewerReviewRequested":null,"number":42,"title":"Fix",)"
            R"("url":"https://github.com/o/r/pull/42","state":"merged","isDraft":false,)"
            R"("reviewDecision":"changesRequested","additions":3,"deletions":0,)"
            R"("mergeability":"conflicting","createdAt":"2026-02-01T00:00:00Z",)"
            R"("updatedAt":"2026-02-02T00:00:00.001Z"}],"nextCursor":"Y3Vy","totalCount":1,)"
            R"("fetchedAt":"2026-02-03T00:00:00Z"})");
}

TEST(ChangeRequestResultsWrite, CommentsAndRepository) {
  // Also by position; the {} in third place is an unset replyTo, expected as null.
  ChangeRequestComment top{"c1",
                           "u",
                           {},
                           true,
                           {"me"},
                           "b",
                           "SUBMITTED",
                           "2026-01-01T00:00:00Z",
                           "2026-01-01T00:00:01Z"};
  EXPECT_EQ(written(top),
            R"({"id":"c1","url":"u","replyTo":null,"viewerDidAuthor":true,"author":{"login":"me"},)"
            R"("body":"b","state":"SUBMITTED","createdAt":"2026-01-01T00:00:00Z",)"
            R"("submittedAt":"2026-01-01T00:00:01Z"})");
  top.replyTo = ChangeRequestCommentReference{"c0"};
  // Looks only for the changed part, as the full text was compared above.
  EXPECT_NE(written(top).find(R"("replyTo":{"id":"c0"})"), std::string::npos);
  // A repository is a bare optional string, so the whole result is null or a quoted string, not an
  // object.
  EXPECT_EQ(written(ChangeRequestRepository{}), "null");
  EXPECT_EQ(written(ChangeRequestRepository{"o/r"}), R"("o/r")");
  EXPECT_EQ(written(ChangeRequestCi{CiState::passed, 4}), R"({"state":"passed","totalCount":4})");
}

}  // namespace
}  // namespace rovedizi::rpc_types
