/*
 * Fixes the JSON text of the workspace, diff, search and transfer results by building values and
 * comparing what `written` returns. The main points are which keys disappear when empty, where the
 * `status` tag stands, how times are printed and that extreme integers survive. Some checks search
 * for a fragment instead of the whole text where just one part is of interest.
 */
#include "engine/wire/rpc_types/workspace_results.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using namespace std::chrono;
using testing::written;

TEST(WorkspaceResultsWrite, CheckoutDiffs) {
  CheckoutDiff diff;
  diff.checkoutId = "k";
  diff.deviceId = "d";
  diff.cwd = "/c";
  diff.checksum = "x";
  // One second past midnight, so the expected text shows whole seconds with no fraction.
  diff.updatedAt = sys_days{2026y / 5 / 6} + 1s;
  EXPECT_EQ(
      written(diff),
      R"({"checkoutId":"k","deviceId":"d","cwd":"/c","patch":"","files":[],"additions":0,)"
      R"("deletions":0,"truncated":false,"checksum":"x","updatedAt":"2026-05-06T00:00:01Z"})");
  // A rename with `oldPath` set and the largest 32-bit count, next to a modified file whose
  // `oldPath` is empty. Together they show the key both written and left out.
  CheckoutDiffFile renamed{"b", std::string("a"), diff_file_status('R'), 4294967295u, 1, false};
  CheckoutDiffFile modified{"c", {}, diff_file_status('M'), 1, 2, true};
  EXPECT_EQ(written(std::vector<CheckoutDiff>{}), "[]");
  diff.files = {renamed, modified};
  auto text = written(std::vector<CheckoutDiff>{diff});
  // Looks only for the `files` part, since the surrounding keys were compared in full above.
  EXPECT_NE(
      text.find(R"("files":[{"path":"b","oldPath":"a","status":"renamed",)"
                R"("additions":4294967295,"deletions":1,"binary":false},)"
                R"({"path":"c","status":"modified","additions":1,"deletions":2,"binary":true}])"),
      std::string::npos)
      << text;
  // 'R' and 'M' are used above, so this covers the remaining named letters plus 'T' and 'X', which
  // fall to the default.
  const std::pair<char, DiffFileStatus> letters[] = {
      {'A', DiffFileStatus::added},    {'C', DiffFileStatus::copied},
      {'D', DiffFileStatus::deleted},  {'U', DiffFileStatus::unmerged},
      {'T', DiffFileStatus::modified}, {'X', DiffFileStatus::modified}};
  for (auto [letter, status] : letters) EXPECT_EQ(diff_file_status(letter), status) << letter;

  // With no text or hash set, all four `Omitted` keys vanish but the three flags remain, even
  // those that are false.
  CheckoutFileDiffText stale;
  stale.diffChecksum = "old";
  stale.stale = true;
  EXPECT_EQ(written(stale),
            R"({"diffChecksum":"old","binary":false,"truncated":false,"stale":true})");
  // An added file has only a new side, so the old keys are missing and not null. The newline in
  // the text must come out escaped.
  CheckoutFileDiffText added;
  added.diffChecksum = "c";
  added.newText = "x\n";
  added.newContentHash = "h";
  EXPECT_EQ(written(added), R"({"diffChecksum":"c","newText":"x\n","newContentHash":"h",)"
                            R"("binary":false,"truncated":false,"stale":false})");
}

TEST(WorkspaceResultsWrite, ReadsAndListings) {
  ListWorkspaceDirectoryResult listing;
  listing.directory = "src";
  // The smallest listing: an empty `entries` is still written as [], while the three unset
  // `Omitted` fields leave no key.
  EXPECT_EQ(written(listing), R"({"directory":"src","entries":[],"truncated":false})");
  DirectoryEntry entry;
  entry.path = "src/a";
  entry.name = "a";
  entry.kind = EntryKind::symlink;
  // Pushes a copy, so the changes below affect only the second entry. The listing then holds the
  // same path once bare and once with the optional fields set.
  listing.entries.push_back(entry);
  entry.mutationRevision = "r1";
  entry.size = 12;
  // A part of a second adds three digits, "00.250Z", in contrast to the whole-second times
  // elsewhere.
  entry.modifiedAt = sys_days{2026y / 1 / 1} + 250ms;
  listing.entries.push_back(entry);
  listing.checkoutId = "k";
  // The false flag inside must still be written, because only the object as a whole is `Omitted`.
  listing.mutationCapabilities = MutationCapabilities{true, false};
  listing.nextCursor = "n";
  EXPECT_EQ(
      written(listing),
      R"({"checkoutId":"k","mutationCapabilities":{"moveEntry":true,"deleteEntry":false},)"
      R"("directory":"src","entries":[{"path":"src/a","name":"a","kind":"symlink",)"
      R"("ignored":false,"readOnly":false},{"mutationRevision":"r1","path":"src/a","name":"a",)"
      R"("kind":"symlink","size":12,"modifiedAt":"2026-01-01T00:00:00.250Z","ignored":false,)"
      R"("readOnly":false}],"nextCursor":"n","truncated":false})");

  ReadWorkspaceFileResult file;
  file.checkoutId = "k";
  file.path = "p";
  file.size = 3;
  file.encoding = TextEncoding::binary;
  // A binary file has no text, hash or line ending here, yet `size` and `encoding` are still
  // written.
  file.readOnlyReason = ReadOnlyReason::binary;
  EXPECT_EQ(written(file), R"({"checkoutId":"k","path":"p","size":3,"encoding":"binary",)"
                           R"("readOnlyReason":"binary","truncated":false})");
  // Sets one more field on the same value to check its place, directly before `readOnlyReason`.
  file.lineEnding = LineEnding::mixed;
  EXPECT_NE(written(file).find(R"("lineEnding":"mixed","readOnlyReason")"), std::string::npos);

  // "AAE=" decodes to two bytes, hence `nextOffset` and `size` of 2 with `done` true.
  EXPECT_EQ(written(ReadWorkspaceImageResult{"k", "h", "image/png", "AAE=", 2, 2, true}),
            R"({"checkoutId":"k","contentHash":"h","mimeType":"image/png","data":"AAE=",)"
            R"("nextOffset":2,"size":2,"done":true})");
  // An empty chunk that is also the last: `data` is written as "" and not left out.
  EXPECT_EQ(written(AttachmentChunk{"a.txt", "text/plain", "", 0, true}),
            R"({"name":"a.txt","mimeType":"text/plain","data":"","nextOffset":0,"done":true})");
}

TEST(WorkspaceResultsWrite, MutationsTagFirst) {
  // The value is wrapped in the variant type first, as that is the type the writer is declared
  // for. The empty modification time leaves no key inside `file`.
  EXPECT_EQ(written(WriteWorkspaceFileResult{WriteWritten{{"p", "h", 5, {}}}}),
            R"({"status":"written","file":{"path":"p","contentHash":"h","size":5}})");
  // Without a current hash or time the conflict shrinks to status and reason.
  EXPECT_EQ(
      written(WriteWorkspaceFileResult{WriteConflict{WriteConflictReason::notRegularFile, {}, {}}}),
      R"({"status":"conflict","reason":"notRegularFile"})");
  EXPECT_EQ(written(WriteWorkspaceFileResult{WriteConflict{
                WriteConflictReason::changed, std::string("h2"), sys_days{2026y / 1 / 1}}}),
            R"({"status":"conflict","reason":"changed","currentContentHash":"h2",)"
            R"("currentModifiedAt":"2026-01-01T00:00:00Z"})");

  // The empty braces leave out the change's `operationId` and `oldPath` and the outer `entry`; the
  // outer `operationId` is required and stays.
  MutationApplied applied{"op", "k", {{}, ChangeKind::removed, "p", {}}, {}};
  EXPECT_EQ(written(WorkspaceMutationResult{applied}),
            R"({"status":"applied","operationId":"op","checkoutId":"k",)"
            R"("change":{"kind":"removed","path":"p"}})");
  DirectoryEntry moved;
  moved.path = "b";
  moved.name = "b";
  // Fills in what the first case left empty. The operation id now appears twice, once for the
  // result and once inside the change.
  applied.change = {std::string("op"), ChangeKind::renamed, "b", std::string("a")};
  applied.entry = moved;
  EXPECT_EQ(written(WorkspaceMutationResult{applied}),
            R"({"status":"applied","operationId":"op","checkoutId":"k",)"
            R"("change":{"operationId":"op","kind":"renamed","path":"b","oldPath":"a"},)"
            R"("entry":{"path":"b","name":"b","kind":"file","ignored":false,"readOnly":false}})");
  EXPECT_EQ(written(WorkspaceMutationResult{
                MutationRejected{"op", MutationRejectReason::destinationExists, "Already there."}}),
            R"({"status":"rejected","operationId":"op","reason":"destinationExists",)"
            R"("message":"Already there."})");
  // A resync request may come with no changes at all; the empty list is still written.
  EXPECT_EQ(written(WorkspaceChangeBatch{9, true, {}}),
            R"({"sequence":9,"resyncRequired":true,"changes":[]})");
}

TEST(WorkspaceResultsWrite, Search) {
  EXPECT_EQ(written(std::vector<WorkspaceFileHit>{}), "[]");
  EXPECT_EQ(written(std::vector<WorkspaceFileHit>{{"a/b.rs", "b.rs", EntryKind::file, -7}}),
            R"([{"path":"a/b.rs","name":"b.rs","kind":"file","score":-7}])");
  // Pins the range form: two half-open pairs over "foo foo", where the gap at position 3 is the
  // space.
  SearchWorkspaceContentResult content{{{"f", 3, 1, "foo foo", {{0, 3}, {4, 7}}}}, false, true};
  EXPECT_EQ(written(content), R"({"matches":[{"path":"f","line":3,"column":1,"preview":"foo foo",)"
                              R"("ranges":[[0,3],[4,7]]}],"truncated":false,"indexing":true})");
  // An answer given while indexing can hold no matches; the flag distinguishes it from a finished
  // search that found nothing.
  EXPECT_EQ(written(SearchWorkspaceContentResult{{}, false, true}),
            R"({"matches":[],"truncated":false,"indexing":true})");
  EXPECT_EQ(written(WarmWorkspaceSearchResult{SearchIndexState::ready}), R"({"state":"ready"})");
}

// Unlike the `Omitted` fields elsewhere, the zeros of a transfer are written.
TEST(WorkspaceResultsWrite, TransfersAlwaysWriteEveryKey) {
  EXPECT_EQ(written(std::vector<Transfer>{}), "[]");
  // The second total is the largest 64-bit unsigned value and must come out in full digits,
  // neither negative nor rounded as a double would be.
  EXPECT_EQ(written(std::vector<Transfer>{{"up-1", "a b.txt", 0, 0},
                                          {"up-2", "n.md", 45000, 18446744073709551615u}}),
            R"([{"uploadId":"up-1","fileName":"a b.txt","done":0,"total":0},)"
            R"({"uploadId":"up-2","fileName":"n.md","done":45000,"total":18446744073709551615}])");
}

}  // namespace
}  // namespace rovedizi::rpc_types
