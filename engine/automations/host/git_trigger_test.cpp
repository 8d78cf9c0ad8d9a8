/*
 * Checks the parts of the git trigger that need no repository, host or file on disk: parsing and
 * comparing refs, matching a change against a trigger, and naming state files. The watcher and
 * intake coroutines are not run here.
 */
#include "engine/automations/host/git_trigger.h"

#include <gtest/gtest.h>

namespace rovedizi::automations::triggers {
namespace {

TEST(GitTriggerRefs, ChangesAreNewOrMovedBranchesAndNewTags) {
  // Against the listing below, main moves from a1 to a2, gone disappears and the tag v1 moves;
  // only the first of these is a change.
  const RefMap before = {{"refs/heads/main", "a1"},
                         {"refs/heads/gone", "b1"},
                         {"refs/remotes/origin/main", "c1"},
                         {"refs/tags/v1", "d1"}};
  // Goes through the parser to cover its edge cases too: a remote HEAD, a trailing blank after e1
  // and a line without a blank.
  const RefMap after = parse_refs(
      "refs/heads/main a2\n"
      "refs/heads/new b2\n"
      "refs/remotes/origin/HEAD c1\n"
      "refs/remotes/origin/main c2\n"
      "refs/tags/v1 d2\n"
      "refs/tags/v2 e1 \n"
      "no-blank-line\n");
  EXPECT_FALSE(after.contains("refs/remotes/origin/HEAD"));
  EXPECT_EQ(after.at("refs/tags/v2"), "e1");
  // The order counts, as vectors are compared: the map sorts heads before remotes before tags.
  EXPECT_EQ(
      ref_changes(before, after),
      (std::vector<RefChange>{{"refs/heads/main", "main", "a2", 0, RefKind::Branch},
                              {"refs/heads/new", "new", "b2", 0, RefKind::Branch},
                              {"refs/remotes/origin/main", "origin/main", "c2", 0, RefKind::Remote},
                              {"refs/tags/v2", "v2", "e1", 1, RefKind::Tag}}));
  EXPECT_TRUE(ref_changes(after, after).empty());
}

TEST(GitTriggerRefs, MatchingByCategoryKeepsTheEnginesOwnRunBranchesOut) {
  auto change = [](std::string name, RefKind kind) {
    const int event = kind == RefKind::Tag ? 1 : 0;
    // The ref is a filler, since change_matches reads only the event, name and kind.
    return RefChange{"refs/x/" + name, name, "0123456789", event, kind};
  };
  // The fields are the events, branch patterns, tag patterns and fetch interval, in that order.
  GitTrigger any_branch{{0, 1}, {}, {}, std::nullopt};
  GitTrigger patterns{{0, 1}, {"origin/*", "rovedizi/*", "release-?"}, {"version-*"}, std::nullopt};
  GitTrigger tags_only{{1}, {}, {}, std::nullopt};
  struct Case {
    const char* what;
    // Refers to the triggers above, which must therefore be declared before the table and outlive
    // it.
    const GitTrigger& trigger;
    RefChange change;
    bool matches;
  } cases[] = {
      {"a local branch, no patterns", any_branch, change("main", RefKind::Branch), true},
      {"a run's own branch, no patterns", any_branch, change("rovedizi/fix-1", RefKind::Branch),
       false},
      {"a run's branch a pattern names", patterns, change("rovedizi/fix-1", RefKind::Branch), true},
      {"a remote branch, no patterns", any_branch, change("origin/main", RefKind::Remote), false},
      {"a remote branch a pattern names", patterns, change("origin/main", RefKind::Remote), true},
      {"? is one character", patterns, change("release-10", RefKind::Branch), false},
      {"any tag, no patterns", any_branch, change("nightly", RefKind::Tag), true},
      {"a tag pattern", patterns, change("version-2", RefKind::Tag), true},
      {"a tag no pattern names", patterns, change("nightly", RefKind::Tag), false},
      {"an event not asked for", tags_only, change("main", RefKind::Branch), false},
  };
  // The row's text is printed on a failure, as the line number is the same for all rows.
  for (const auto& c : cases) EXPECT_EQ(change_matches(c.trigger, c.change), c.matches) << c.what;
}

TEST(GitTriggerRefs, StateFilesAreNamedByKindAndAStableHashOfTheKey) {
  const auto a = state_file_path("/s", "git", "/work/repo");
  EXPECT_EQ(a, state_file_path("/s", "git", "/work/repo"));
  EXPECT_NE(a, state_file_path("/s", "git", "/work/other"));
  const std::string name = a.filename().string();
  // Four characters of prefix, sixteen hex digits and five of extension make 25. ASSERT stops the
  // test here if the length is wrong.
  ASSERT_EQ(name.size(), std::string("git-0123456789abcdef.json").size());
  EXPECT_TRUE(name.starts_with("git-") && name.ends_with(".json"));
  EXPECT_EQ(a.parent_path(), std::filesystem::path("/s"));
  // The first 8 bytes of SHA-256("issues").
  EXPECT_EQ(state_file_path("/s", "linear", "issues").filename(), "linear-02e3fe5aad80ca85.json");
}

}  // namespace
}  // namespace rovedizi::automations::triggers
