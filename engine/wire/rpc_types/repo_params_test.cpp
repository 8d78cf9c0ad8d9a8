/*
 * Checks the reading rules of the repository parameter records against literal JSON and exact
 * messages. The tests move from field aliases through defaults and array form to nested records,
 * null params and the clone transport check. Since whole messages are compared, renaming a field,
 * changing record_name or adding a field to a record tested with a short array will show up here.
 */
#include "engine/wire/rpc_types/repo_params.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::read_message;
using testing::read_ok;
using testing::ReadCase;

TEST(RepoParamsRead, Aliases) {
  EXPECT_EQ(read_ok<RepoPathParams>(R"({"repo":"/r"})").repoPath, "/r");
  // Both orders are tested, because the clash must be found whether the alias or the real name
  // comes first. The message always uses the real name.
  EXPECT_EQ(read_message<RepoPathParams>(R"({"repo":"/r","repoPath":"/s"})"),
            "duplicate field `repoPath`");
  EXPECT_EQ(read_message<RepoPathParams>(R"({"repoPath":"/s","repo":"/r"})"),
            "duplicate field `repoPath`");
  // SwitchRefParams has no alias, so "repo" does not fill repoPath and the required field is
  // reported as missing.
  EXPECT_EQ(read_message<SwitchRefParams>(R"({"repo":"/r","refName":"main"})"),
            "missing field `repoPath`");
  auto deleted = read_ok<DeleteWorktreeParams>(R"({"path":"/w","repo":"/r"})");
  EXPECT_EQ(deleted.repoPath, "/r");
  EXPECT_EQ(deleted.worktreePath, "/w");
  // The alias clash is reported for worktreePath even though repoPath was given properly, which
  // shows that each alias is tracked against its own field.
  EXPECT_EQ(
      read_message<DeleteWorktreeParams>(R"({"repoPath":"/r","path":"/w","worktreePath":"/x"})"),
      "duplicate field `worktreePath`");
  EXPECT_EQ(read_ok<CreateWorktreeParams>(R"(["/r","b"])").branch, "b");
}

TEST(RepoParamsRead, HistoryDefaultsAndPRecordName) {
  // The object and array forms must give the same defaults when only cwd is present.
  for (auto params : {R"({"cwd":"/c"})", R"(["/c"])"}) {
    auto read = read_ok<ListGitHistoryParams>(params);
    EXPECT_EQ(read.cursor->value, 0u);
    EXPECT_EQ(read.limit->value, 100u);
  }
  // The message for [] counts all 3 fields although only cwd is required. Zero passes as a real
  // limit, null does not fall back to 100, and null params fail because this record does not read
  // null as {}.
  const ReadCase cases[] = {
      {"[]", "invalid length 0, expected struct P with 3 elements"},
      {R"({"cwd":"/c","limit":0})", "ok"},
      {R"({"cwd":"/c","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"cwd":"/c","limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({"cwd":"/c","limit":null})", "invalid type: null, expected usize"},
      {"null", "invalid type: null, expected struct P"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<ListGitHistoryParams>(c.params), c.message) << c.params;
  }
  EXPECT_EQ(read_message<AddRepoParams>("[]"),
            "invalid length 0, expected struct P with 1 element");
  // All six fields are counted, five of which may be absent.
  EXPECT_EQ(read_message<ListChangeRequestPageParams>("[]"),
            "invalid length 0, expected struct P with 6 elements");
  EXPECT_EQ(read_message<CheckoutChangeRequestParams>("7"),
            "invalid type: integer `7`, expected struct CheckoutChangeRequestParams");
  EXPECT_EQ(read_message<ChangeRequestLookupParams>(R"({"refresh":true})"), "missing field `url`");
}

TEST(RepoParamsRead, ChangeRequestPage) {
  auto page = read_ok<ListChangeRequestPageParams>(R"({"repository":"o/r"})");
  EXPECT_EQ(*page.filter, ChangeRequestFilter::authored);
  EXPECT_EQ(*page.state, ChangeRequestStateFilter::open);
  EXPECT_FALSE(page.after);
  EXPECT_FALSE(*page.refresh);
  EXPECT_FALSE(*page.cached);
  // Shows that words are matched with their case.
  EXPECT_EQ(
      read_message<ListChangeRequestPageParams>(R"({"repository":"o/r","filter":"Reviewing"})"),
      "unknown variant `Reviewing`, expected one of `authored`, `all`, `reviewing`");
  EXPECT_EQ(read_message<ListChangeRequestPageParams>(R"({"repository":"o/r","state":"merged"})"),
            "unknown variant `merged`, expected one of `open`, `closed`, `all`");
  // Values are taken by position, so "all" lands in state, the third field, although it is also a
  // valid filter word.
  EXPECT_EQ(*read_ok<ListChangeRequestPageParams>(R"(["o/r","reviewing","all"])").state,
            ChangeRequestStateFilter::all);
}

TEST(RepoParamsRead, AvatarsSettingsAndNullParams) {
  EXPECT_TRUE(read_ok<ResolveGitAvatarsParams>(R"({"cwd":"/c","authors":[]})").authors.empty());
  // The inner array is one author in positional form, so its second value is the email.
  auto authors = read_ok<ResolveGitAvatarsParams>(R"({"cwd":"/c","authors":[["s1","a@b"]]})");
  ASSERT_EQ(authors.authors.size(), 1u);
  EXPECT_EQ(authors.authors[0].email, "a@b");
  EXPECT_EQ(read_message<ResolveGitAvatarsParams>(R"({"cwd":"/c","authors":{}})"),
            "invalid type: map, expected a sequence");
  // The message of a failing element comes through unchanged, with no index or outer field name to
  // say which author was at fault.
  EXPECT_EQ(read_message<ResolveGitAvatarsParams>(R"({"cwd":"/c","authors":[{"sha":"s"}]})"),
            "missing field `email`");

  // Absent and null customDirectory both end up unset, in object and array form alike.
  for (auto params : {"{}", "[]", R"({"customDirectory":null})"}) {
    auto settings = read_ok<WorktreeSettings>(params);
    EXPECT_FALSE(*settings.useCustomDirectory);
    EXPECT_FALSE(settings.customDirectory);
  }
  // This record opts in to null, so all three inputs mean no query.
  for (auto params : {"null", "{}", "[]"}) {
    EXPECT_FALSE(read_ok<ListGithubReposParams>(params).query) << params;
  }
  EXPECT_EQ(read_message<ListGithubReposParams>(R"({"query":5})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_message<DiscardWorkingTreeParams>(R"({"chatId":"c","checkoutId":"k"})"),
            "missing field `expectedChecksum`");
  // None of the three fields has a default, so a shorter array is refused instead of leaving the
  // checksum empty.
  EXPECT_EQ(read_message<DiscardWorkingTreeParams>(R"(["c","k"])"),
            "invalid length 2, expected struct DiscardWorkingTreeParams with 3 elements");
}

// A clone source over a transport the engine does not use is refused as it enters; the URL kept
// is the one given (the clone trims it).
TEST(RepoParamsRead, CloneUrlsOverOtherTransportsAreRefused) {
  // The blanks at both ends survive reading: only the check ignores them.
  EXPECT_EQ(read_ok<CloneRepoParams>(R"({"url":" https://example.com/r.git/ "})").url.text,
            " https://example.com/r.git/ ");
  // The form without a scheme, user@host:path, is accepted as ssh would write it.
  EXPECT_EQ(read_ok<CloneRepoParams>(R"({"url":"git@example.com:a/b","parent":"/p"})").url.text,
            "git@example.com:a/b");
  const std::string expected =
      ", expected a git URL over https, http, ssh, git or file, or a local path";
  // want owns its text because each message is joined from two parts at run time.
  struct Case {
    std::string_view params;
    std::string want;
  };
  // Covers helper forms with "::", a scheme outside the list, an option-like text and an empty
  // one. In the "-uupload" case JSON turns \t into a real tab, which trimming drops before the
  // check, while the message shows it escaped again. The number fails earlier, on its type, and so
  // lacks the transport text.
  const Case cases[] = {
      {R"({"url":"fd::0"})", "invalid value: string \"fd::0\"" + expected},
      {R"({"url":" ext::sh -c x"})", "invalid value: string \" ext::sh -c x\"" + expected},
      {R"({"url":"foo::bar"})", "invalid value: string \"foo::bar\"" + expected},
      {R"({"url":"foo://bar"})", "invalid value: string \"foo://bar\"" + expected},
      {R"({"url":"\t-uupload"})", "invalid value: string \"\\t-uupload\"" + expected},
      {R"({"url":""})", "invalid value: string \"\"" + expected},
      {R"({"url":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_message<CloneRepoParams>(c.params), c.want) << c.params;
}

}  // namespace
}  // namespace rovedizi::rpc_types
