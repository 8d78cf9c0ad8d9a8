/*
 * Checks the status parser, its JSON and its digest on listings written out by hand, without
 * running git. The first test reads a good listing, then faulty ones that must come back
 * incomplete yet keep the entries read so far. The others cover the merging of records and the
 * exact bytes the digest is taken over.
 */
#include "engine/checkouts/diffs/git_status.h"

#include <gtest/gtest.h>

#include "engine/checkouts/diffs/sha256.h"

namespace rovedizi::git_status {
namespace {

using namespace std::string_literals;

diff_sync::GitOutput out(std::string bytes, bool truncated = false) {
  return diff_sync::GitOutput{std::move(bytes), truncated};
}

TEST(GitStatusParse, ReadsSortsAndFlagsIncompleteListings) {
  // The s suffix keeps the NULs inside the literal; built from a plain char pointer, the string
  // would end after " M a.txt".
  const std::string listing = " M a.txt\0?? b.txt\0R  new.txt\0old.txt\0"s;
  auto parsed = parse_porcelain(out(listing));
  ASSERT_EQ(parsed.entries.size(), 3u);
  EXPECT_TRUE(parsed.complete);
  EXPECT_EQ(parsed.entries[0],
            (GitStatusEntry{"a.txt", {}, GitStatusCode::unchanged, GitStatusCode::modified}));
  EXPECT_EQ(parsed.entries[1],
            (GitStatusEntry{"b.txt", {}, GitStatusCode::untracked, GitStatusCode::untracked}));
  EXPECT_EQ(parsed.entries[2], (GitStatusEntry{"new.txt", "old.txt", GitStatusCode::renamed,
                                               GitStatusCode::unchanged}));
  EXPECT_EQ(entries_json(parsed.entries),
            R"([{"path":"a.txt","oldPath":null,"index":"unchanged","worktree":"modified"},)"
            R"({"path":"b.txt","oldPath":null,"index":"untracked","worktree":"untracked"},)"
            R"({"path":"new.txt","oldPath":"old.txt","index":"renamed","worktree":"unchanged"}])");

  struct Case {
    std::string listing;
    bool truncated;
    // The count tells a skipped record from a stopped walk: after "ab" the good " M z.txt" is not
    // counted, after "!! ignored" the good " M a.txt" is.
    std::size_t entries;
  };
  const Case cases[] = {
      {listing.substr(0, listing.size() - 1), false, 3},  // no final NUL
      {"!! ignored\0 M a.txt\0"s, false, 1},              // ignored entry skipped, walk goes on
      {" M a.txt\0ab\0 M z.txt\0"s, false, 1},            // a short piece stops the walk
      {"R  new.txt\0"s, false, 0},                        // rename without its old path
      {" M a.txt\0"s, true, 1},                           // cut listing
      {" M \xff\0"s, false, 0},                           // path not UTF-8
  };
  for (const auto& c : cases) {
    auto p = parse_porcelain(out(c.listing, c.truncated));
    EXPECT_FALSE(p.complete) << c.listing;
    EXPECT_EQ(p.entries.size(), c.entries) << c.listing;
  }
}

TEST(GitStatusParse, MergesEntriesOfOnePath) {
  // Each record changes a different column, so the merged entry must take its index from the first
  // and its worktree from the second.
  auto parsed = parse_porcelain(out("M  a.txt\0 D a.txt\0"s));
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0].index, GitStatusCode::modified);
  EXPECT_EQ(parsed.entries[0].worktree, GitStatusCode::deleted);
}

TEST(GitStatusRevision, EmptyCompleteListHashesTheArrayAndFlagByte) {
  // Three bytes are hashed: the two of the empty array and the flag.
  EXPECT_EQ(status_revision({}, true), diff_sync::sha256_hex("[]\x01"));
  EXPECT_NE(status_revision({}, true), status_revision({}, false));
}

}  // namespace
}  // namespace rovedizi::git_status
