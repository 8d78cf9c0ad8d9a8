/*
 * Exercises the preference readers and the link rules against an in-memory registry, writing rows
 * through write_field and reading them back through the public functions. Rows are mostly given as
 * JSON text, so a test can store values of the wrong type that the readers must pass over. Chats
 * have to be added first wherever a reader or link_pull_request looks them up.
 */
#include "registry/preferences.h"

#include <gtest/gtest.h>

#include "registry/testing/fixtures.h"
#include "util/json_fields.h"

namespace rovedizi::registry {
namespace {

using testing::add_chat;
using testing::TestRegistry;

// The text must be a JSON object; each member becomes a field of the row. ASSERT_TRUE leaves only
// this helper, so after a parse failure the calling test runs on without the row.
void pref(Registry& r, std::string id, std::string_view json) {
  auto value = util::json_fields::parse_text(json);
  ASSERT_TRUE(value) << json;
  FieldMap set;
  for (const auto& m : value->get_object()) set.emplace(std::string(m.key()), m.value());
  write_field(r, "preferences", id, OpKind::Upsert, std::move(set));
}

// The string "no" is not a boolean, so it must not switch the setting off. The second write to the
// same row has a later stamp and replaces the field.
TEST(Preferences, GlobalDefaults) {
  TestRegistry t;
  EXPECT_TRUE(read_limit_resume_prefs(t.replica).on);
  EXPECT_TRUE(read_mesh_prefs(t.replica).agents);
  EXPECT_TRUE(read_settle_prefs(t.replica).on_merge);
  EXPECT_EQ(read_settle_prefs(t.replica).idle_days, 3u);
  pref(t.replica, "limitResume", R"({"on":"no"})");
  EXPECT_TRUE(read_limit_resume_prefs(t.replica).on);
  pref(t.replica, "limitResume", R"({"on":false})");
  EXPECT_FALSE(read_limit_resume_prefs(t.replica).on);
}

// 0 has to survive as 0 and not fall back to 3. "5" is a good number outside the accepted set; the
// last three are negative, fractional and a string. onMerge is false in each case to show that a
// bad idleDays does not disturb its neighbour.
TEST(Preferences, IdleDays) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"7", 7}, {"0", 0}, {"14", 14}, {"5", 3}, {"-1", 3}, {"7.5", 3}, {"\"7\"", 3}};
  for (const auto& [value, days] : cases) {
    TestRegistry t;
    pref(t.replica, "settle", std::string(R"({"onMerge":false,"idleDays":)") + value + "}");
    auto prefs = read_settle_prefs(t.replica);
    EXPECT_EQ(prefs.idle_days, days) << value;
    EXPECT_FALSE(prefs.on_merge);
  }
}

TEST(Preferences, PerChatRowsNeedTheirChatAndTheRightType) {
  TestRegistry t;
  // Added and written in the order b, a, so the expected a, b shows the sorting. "n" exists, which
  // leaves its mistyped value as the only reason for its row to be skipped.
  add_chat(t.replica, "b");
  add_chat(t.replica, "a");
  add_chat(t.replica, "n");
  pref(t.replica, "limitResume:b", R"({"on":false})");
  pref(t.replica, "limitResume:a", R"({"on":true})");
  pref(t.replica, "limitResume:gone", R"({"on":true})");
  pref(t.replica, "limitResume:n", R"({"on":1})");
  EXPECT_EQ(read_limit_resume_prefs(t.replica).sessions,
            (std::vector<SessionLimitResume>{{"a", true}, {"b", false}}));

  // 0 lies just under the smallest accepted time and 1 is on it; 1.5 is not a whole number.
  pref(t.replica, "snooze:a", R"({"until":0})");
  pref(t.replica, "snooze:b", R"({"until":1})");
  pref(t.replica, "snooze:n", R"({"until":1.5})");
  EXPECT_EQ(read_snooze_prefs(t.replica), (std::vector<SidebarSnooze>{{"b", 1}}));

  pref(t.replica, "settle:a", R"({"onMerge":false})");
  EXPECT_EQ(read_settle_prefs(t.replica).sessions, (std::vector<SessionSettle>{{"a", false}}));

  // No chat or device named zz is added, yet it is listed: mesh rows are not checked against
  // another table.
  pref(t.replica, "mesh:zz", R"({"takesWork":false})");
  pref(t.replica, "mesh:yy", R"({"takesWork":"false"})");
  pref(t.replica, "mesh:xx", R"({"takesWork":true})");
  EXPECT_EQ(read_mesh_prefs(t.replica).refusing, std::vector<std::string>{"zz"});
}

TEST(PullRequestLinks, LinkingRules) {
  using pull_requests::PullRequestSource;
  namespace spr = session_pull_requests;
  TestRegistry t;
  // Mixed case on purpose: the row id below is lower-cased while the stored address keeps its
  // capitals.
  const std::string url = "https://github.com/Owner/Repo/pull/12";
  auto refused =
      spr::link_pull_request(t.replica, "c", "https://example.com/x", PullRequestSource::Manual);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PreferenceRefusal::NotPullRequestUrl);
  // Chat "c" is added further down, so here the address and the row id pass and the chat check is
  // the one that refuses.
  refused = spr::link_pull_request(t.replica, "c", url, PullRequestSource::Manual);
  EXPECT_EQ(refused, std::unexpected(PreferenceRefusal::SessionGone));
  // A space is outside the allowed bytes; 250 letters plus "pr:", ":" and "owner/repo/12" make 3 +
  // 250 + 1 + 13 = 267 bytes, over 256; the empty id is refused by its own test. None of these
  // chats exists, so the result also shows that the id is checked before the chat.
  for (std::string bad : {std::string("a b"), std::string(250, 'x'), std::string()}) {
    refused = spr::link_pull_request(t.replica, bad, url, PullRequestSource::Manual);
    EXPECT_EQ(refused, std::unexpected(PreferenceRefusal::InvalidSessionId)) << bad.size();
  }

  add_chat(t.replica, "c");
  EXPECT_EQ(spr::link_pull_request(t.replica, "c", url, PullRequestSource::Manual), true);
  EXPECT_EQ(spr::link_pull_request(t.replica, "c", url, PullRequestSource::Manual), false);
  const std::string id = "pr:c:owner/repo/12";
  EXPECT_EQ(pull_requests::read_link_source(t.replica, id), PullRequestSource::Manual);

  // Update changes the source alone, so the row keeps its chat, address and time, as a dismissed
  // link.
  write_field(t.replica, "preferences", id, OpKind::Update, FieldMap{{"source", "dismissed"}});
  EXPECT_EQ(spr::link_pull_request(t.replica, "c", url, PullRequestSource::Created), false);
  EXPECT_EQ(spr::link_pull_request(t.replica, "c", url, PullRequestSource::Agent), true);

  auto links = pull_requests::list_links(t.replica);
  // Still one row: the second link wrote over the dismissed one under the same id.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url, url);
  EXPECT_EQ(links[0].source, PullRequestSource::Agent);
  EXPECT_FALSE(links[0].summary);
}

TEST(PullRequestLinks, EachRefusalReadsAsTheDocumentsRefusals) {
  const std::pair<PreferenceRefusal, const char*> cases[] = {
      {PreferenceRefusal::InvalidSessionId, "schema: Invalid session ID"},
      {PreferenceRefusal::SessionGone, "schema: Session no longer exists"},
      {PreferenceRefusal::NotPullRequestUrl, "schema: Not a GitHub pull request URL"},
  };
  for (const auto& [refusal, text] : cases) EXPECT_EQ(to_string(refusal), text);
}

// Row 1 is dropped because "Manual" is not the stored word "manual", and row 4 because its chat
// does not exist. Row 2 stays, without its incomplete summary.
TEST(PullRequestLinks, ListingSkipsWhatDoesNotRead) {
  TestRegistry t;
  add_chat(t.replica, "c");
  pref(t.replica, "pr:c:o/r/1", R"({"chatId":"c","url":"u1","source":"Manual","linkedAt":1})");
  pref(
      t.replica, "pr:c:o/r/2",
      R"({"chatId":"c","url":"u2","source":"manual","linkedAt":5,"summary":{"provider":"github"}})");
  // Shares time 5 with row 2, so "u0" comes before "u2" by address even though its row id is the
  // later one.
  pref(t.replica, "pr:c:o/r/3",
       R"({"chatId":"c","url":"u0","source":"created","linkedAt":5,)"
       R"("summary":{"provider":"github","number":3,"title":"t","url":"u",)"
       R"("state":"merged","baseRef":"main","headRef":"f"}})");
  pref(t.replica, "pr:gone:o/r/4", R"({"chatId":"gone","url":"u","source":"manual","linkedAt":1})");
  auto links = pull_requests::list_links(t.replica);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].url, "u0");  // equal times order by address
  ASSERT_TRUE(links[0].summary);
  EXPECT_EQ(links[0].summary->state, pull_requests::ChangeRequestState::Merged);
  EXPECT_FALSE(links[1].summary);
}

}  // namespace
}  // namespace rovedizi::registry
