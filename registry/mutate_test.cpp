/*
 * Runs Mutate edits through the reader and the executor against a test registry and checks the
 * outcome from three sides: the refusal, the effects handed back to the caller, and the rows read
 * from the replica afterwards. Each test builds its own registry, and edits within a test build on
 * one another, so their order matters. The replica's revision serves as the witness for writes: an
 * edit that must write nothing has to leave it unchanged. Time comes from the registry's settable
 * clock, which lets tests tell old stamps from new ones.
 */
#include "registry/mutate.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "registry/legacy_import.h"
#include "registry/preferences.h"
#include "registry/sessions.h"
#include "registry/sidebar.h"
#include "registry/testing/fixtures.h"

namespace rovedizi::registry {
namespace {

using testing::TestRegistry;

// The registry belongs to device "me", so chats and spaces on "me" are local and other device ids
// stand for other computers. The env is handed over anew with every edit, so a test can change it
// between two calls.
struct Executor {
  TestRegistry t{"me"};
  MutationEnv env;

  // Returns the typed result for tests that look at effects or at the cause of a refusal. The
  // params have to pass the reader; shape errors are not the subject here.
  std::expected<MutationEffects, MutationError> apply(std::string_view params) {
    auto read = mutate::read_mutate_params(boost::json::parse(params));
    EXPECT_TRUE(read) << params;
    return apply_mutation(t.replica, env, *read);
  }
  // The "bad params: " prefix comes from refuses_params and not from the error's own text, so
  // comparing the result checks both the wording and how the refusal is classed.
  std::string text(std::string_view params) {
    auto done = apply(params);
    if (done) return "ok";
    return (refuses_params(done.error()) ? "bad params: " : "") + to_string(done.error());
  }
  // The chat has to exist, as the lookup is dereferenced without a check. The result is a copy of
  // that moment; call again after an edit.
  Chat chat(std::string_view id) { return *get_chat(t.replica, id); }
  // Writes the device row directly. The capabilities are written even when the list is empty, so a
  // device without any still has the field.
  void device(std::string id, std::vector<std::string> capabilities) {
    FieldMap set;
    set["id"] = id;
    set["name"] = "n";
    set["platform"] = "p";
    boost::json::array caps;
    for (auto& c : capabilities) caps.emplace_back(c);
    set["capabilities"] = std::move(caps);
    write_field(t.replica, "devices", id, OpKind::Upsert, std::move(set));
  }
};

TEST(MutateExecutor, RefusalTexts) {
  Executor e;
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"c","deviceId":"me"})"), "ok");
  // The chat "c" created above lets the link case get as far as its URL. "a/b c" is both malformed
  // and unknown, and the malformed id is the one reported. An empty deviceId counts as given for
  // setMesh, so it fails as an invalid id and not as a missing one.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"op":"createChat","chatId":"x"})", "createChat needs a spaceId or a deviceId"},
      {R"({"op":"createChat","chatId":"x","spaceId":"s"})", "no such space: s"},
      {R"({"op":"removeDevice","deviceId":"me"})", "bad params: cannot remove this device"},
      {R"({"op":"setMesh","takesWork":true})",
       "bad params: takesWork needs a deviceId, and a deviceId needs takesWork"},
      {R"({"op":"setMesh","deviceId":"","takesWork":true})", "doc: schema: Invalid device ID"},
      {R"({"op":"setSettleIdleDays","days":30})", "doc: schema: Not an idle period we offer"},
      {R"({"op":"setChatSnooze","chatId":"gone","until":1})",
       "doc: schema: Session no longer exists"},
      {R"({"op":"setChatSnooze","chatId":"a/b c","until":1})", "doc: schema: Invalid session ID"},
      {R"({"op":"setChatSettleOnMerge","chatId":"gone","on":true})",
       "doc: schema: Session no longer exists"},
      {R"({"op":"linkChatPullRequest","chatId":"c","url":"x"})",
       "doc: schema: Not a GitHub pull request URL"},
      {R"({"op":"createSpace","spaceId":"s","deviceId":"cloud-1","path":"/","githubRepo":"o/r"})",
       "ok"},
  };
  // The rows share one registry and run in order. Only the last one succeeds, so no row changes
  // what a later one sees.
  for (const auto& [params, text] : cases) EXPECT_EQ(e.text(params), text) << params;
}

TEST(MutateExecutor, RefusalsOfTheRegistryPartsKeepTheirCauses) {
  Executor e;
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"c","deviceId":"me"})"), "ok");
  using Value = decltype(MutationError{}.value);
  // The same kinds of refusal as typed values: callers can branch on the alternative and need not
  // parse text.
  const std::pair<const char*, Value> cases[] = {
      {R"({"op":"createChat","chatId":"x","spaceId":"s"})",
       CreateChatError{CreateChatError::Case::NoSuchSpace, "s", std::nullopt}},
      {R"({"op":"setChatLimitResume","chatId":"gone","on":true})", PreferenceRefusal::SessionGone},
      {R"({"op":"setChatSnooze","chatId":"a/b c","until":1})", PreferenceRefusal::InvalidSessionId},
      {R"({"op":"linkChatPullRequest","chatId":"c","url":"x"})",
       PreferenceRefusal::NotPullRequestUrl},
      {R"({"op":"unlinkChatPullRequest","chatId":"","url":"https://github.com/o/r/pull/1"})",
       PreferenceRefusal::InvalidSessionId},
      {R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"gone"}})",
       SidebarRefusal{SidebarRefusal::Case::SessionGone}},
      {R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"delete","id":"pinned"}}})",
       SidebarRefusal{SidebarRefusal::Case::InvalidSectionId}},
      {R"({"op":"setSettleIdleDays","days":30})", MutationError::Refusal::NotIdlePeriod},
  };
  for (const auto& [params, cause] : cases) {
    auto refused = e.apply(params);
    ASSERT_FALSE(refused) << params;
    // The index tells which alternative is held, the text which case within it. Both are needed:
    // SessionGone and InvalidSessionId are both a PreferenceRefusal and share an index.
    EXPECT_EQ(refused.error().value.index(), cause.index()) << params;
    EXPECT_EQ(to_string(refused.error()), to_string(MutationError{cause})) << params;
  }
  // The pull-request link's refusal is the one the preferences made, not a text built from it.
  auto link = e.apply(R"({"op":"linkChatPullRequest","chatId":"c","url":"x"})");
  ASSERT_FALSE(link);
  // get_if gives null when another alternative is held, so a text or a wrapped error would stop
  // the test at the next check.
  const auto* refusal = std::get_if<PreferenceRefusal>(&link.error().value);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(*refusal, PreferenceRefusal::NotPullRequestUrl);
}

// A device id of 251 bytes passes and one of 252 does not, so the limit of 256 covers five bytes
// beyond the id itself.
TEST(MutateExecutor, PreferenceIdLimitIs256Bytes) {
  Executor e;
  EXPECT_EQ(
      e.text(R"({"op":"setMesh","deviceId":")" + std::string(251, 'a') + R"(","takesWork":false})"),
      "ok");
  EXPECT_EQ(
      e.text(R"({"op":"setMesh","deviceId":")" + std::string(252, 'a') + R"(","takesWork":false})"),
      "doc: schema: Invalid device ID");
}

// The agents flag is written before the deviceId and takesWork pair is checked, and the refusal
// does not undo it. A refused edit is therefore no proof that the registry is unchanged.
TEST(MutateExecutor, SetMeshKeepsItsAgentsWriteWhenItRefuses) {
  Executor e;
  EXPECT_EQ(e.text(R"({"op":"setMesh","agents":false,"deviceId":"d"})"),
            "bad params: takesWork needs a deviceId, and a deviceId needs takesWork");
  EXPECT_FALSE(read_mesh_prefs(e.t.replica).agents);
}

TEST(MutateExecutor, UnknownIdsSucceedAndWriteNothing) {
  Executor e;
  // Taken once before the loop, so a single comparison at the end covers every edit in the list.
  const auto revision = e.t.replica.revision;
  // These edits treat a missing row as nothing to do. That is not a general rule: setChatSnooze
  // with a time and setChatSettleOnMerge refuse an unknown chat, and deleteSpace writes even
  // without a row.
  for (const char* params :
       {R"({"op":"renameChat","chatId":"x","title":"t"})",
        R"({"op":"setChatBranch","chatId":"x","branch":"b"})",
        R"({"op":"setChatCwd","chatId":"x","cwd":"/"})",
        R"({"op":"setChatArchived","chatId":"x","archived":false})",
        R"({"op":"markChatSeen","chatId":"x"})",
        R"({"op":"setChatActivity","chatId":"x","lastMessageAt":5})",
        R"({"op":"setChatHost","chatId":"x","deviceId":"d"})",
        R"({"op":"renameSpace","spaceId":"x","name":"n"})",
        R"({"op":"renameDevice","deviceId":"x","name":"n"})",
        R"({"op":"removeDevice","deviceId":"x"})",
        R"({"op":"unlinkChatPullRequest","chatId":"x","url":"https://github.com/o/r/pull/1"})"}) {
    EXPECT_EQ(e.text(params), "ok") << params;
  }
  EXPECT_EQ(e.t.replica.revision, revision);
}

// setChatActivity and setChatHost once rewrote the whole row: every field got a new stamp and
// a title or last message written concurrently elsewhere was lost to it.
TEST(MutateExecutor, ActivityAndHostWriteOnlyTheirOwnFields) {
  Executor e;
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"c","deviceId":"me"})"), "ok");
  ASSERT_EQ(e.text(R"({"op":"renameChat","chatId":"c","title":"kept"})"), "ok");
  // Holds the stamps of the row before the two edits. The clock moves on afterwards, so a field
  // that is written again gets a different stamp even if its value is the same.
  const auto before = *get_row(e.t.replica, "chats", "c");
  *e.t.now += 1000;
  ASSERT_EQ(e.text(R"({"op":"setChatActivity","chatId":"c","lastMessageAt":5000})"), "ok");
  ASSERT_EQ(e.text(R"({"op":"setChatHost","chatId":"c","deviceId":"other"})"), "ok");
  const auto after = *get_row(e.t.replica, "chats", "c");
  // Only the two edited fields may carry a new stamp. The at() lookup throws if an edit dropped a
  // field's stamp, so a lost field fails as well.
  for (const auto& [field, stamp] : before.clocks) {
    if (field == "lastMessageAt" || field == "deviceId") {
      EXPECT_NE(after.clocks.at(field), stamp) << field;
    } else {
      EXPECT_EQ(after.clocks.at(field), stamp) << field;
    }
  }
  EXPECT_EQ(e.chat("c").title, "kept");
  EXPECT_EQ(e.chat("c").device_id, "other");
}

TEST(MutateExecutor, ActivityTimesOutsideTheCalendar) {
  Executor e;
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"c","deviceId":"me"})"), "ok");
  // Gives both times a valid value first, so the next edit has something to clear or to keep.
  ASSERT_EQ(e.text(R"({"op":"setChatActivity","chatId":"c","lastMessageAt":5,"createdAt":7})"),
            "ok");
  ASSERT_EQ(
      e.text(
          R"({"op":"setChatActivity","chatId":"c","lastMessageAt":9223372036854775807,"createdAt":9223372036854775807})"),
      "ok");
  // The two fields treat a time that cannot be represented differently: the last message goes from
  // 5 to absent, while the creation time keeps its old 7.
  EXPECT_FALSE(e.chat("c").last_message_at);
  EXPECT_EQ(millis_from_time(e.chat("c").created_at), 7);
}

TEST(MutateExecutor, MarkSeenNeverMovesBackAndArchivingFalseMarksReadChats) {
  Executor e;
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"c","deviceId":"me"})"), "ok");
  ASSERT_EQ(e.text(R"({"op":"markChatSeen","chatId":"c","at":500})"), "ok");
  // The later of the two times wins: 100 after 500 leaves 500.
  ASSERT_EQ(e.text(R"({"op":"markChatSeen","chatId":"c","at":100})"), "ok");
  EXPECT_EQ(millis_from_time(*e.chat("c").last_seen_at), 500);
  // A message after the last sighting stays unseen when the chat is restored.
  ASSERT_EQ(e.text(R"({"op":"setChatActivity","chatId":"c","lastMessageAt":900})"), "ok");
  *e.t.now = 5000;
  // The last message at 900 is newer than the sighting at 500, so the chat counts as unread and
  // the sighting stays, although the clock reads 5000.
  ASSERT_EQ(e.text(R"({"op":"setChatArchived","chatId":"c","archived":false})"), "ok");
  EXPECT_EQ(millis_from_time(*e.chat("c").last_seen_at), 500);
  ASSERT_EQ(e.text(R"({"op":"markChatSeen","chatId":"c","at":1000})"), "ok");
  // Now the sighting at 1000 covers the message at 900, so the same edit moves the sighting up to
  // the clock's 5000. The chat was never archived; sending archived as false is enough.
  ASSERT_EQ(e.text(R"({"op":"setChatArchived","chatId":"c","archived":false})"), "ok");
  EXPECT_EQ(millis_from_time(*e.chat("c").last_seen_at), 5000);
}

TEST(MutateExecutor, ProviderSwitchChecks) {
  Executor e;
  // The harness decides the provider family; the sandbox is equal in both, so it cannot be what
  // triggers a refusal.
  const std::string codex = R"({"harness":"codex","sandbox":"read-only"})";
  const std::string claude = R"({"harness":"claude-code","sandbox":"read-only"})";
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"here","deviceId":"me","config":)" + codex + "}"),
            "ok");
  ASSERT_EQ(
      e.text(R"({"op":"createChat","chatId":"away","deviceId":"old","config":)" + codex + "}"),
      "ok");
  ASSERT_EQ(
      e.text(R"({"op":"createChat","chatId":"new","deviceId":"fresh","config":)" + codex + "}"),
      "ok");
  // The device rows come after the chats, which shows that createChat accepts a deviceId without a
  // row. Only "fresh" announces the capability that a switch on another computer needs.
  e.device("old", {});
  e.device("fresh", {"provider-switch-v1"});
  EXPECT_EQ(e.text(R"({"op":"setChatConfig","chatId":"away","config":)" + claude + "}"),
            "This chat's computer needs a newer Rovedizi to switch provider");
  EXPECT_EQ(e.text(R"({"op":"setChatConfig","chatId":"new","config":)" + claude + "}"), "ok");
  // Within one family the running turn and the capabilities are never consulted.
  e.env.is_chat_running = [](std::string_view) { return true; };
  // Chat "away" would fail both checks if they ran: its device lacks the capability and every chat
  // is now reported as running. It passes because codex to codex with another model is not a
  // switch.
  EXPECT_EQ(
      e.text(
          R"({"op":"setChatConfig","chatId":"away","config":{"harness":"codex","model":"m","sandbox":"read-only"}})"),
      "ok");
  // The chat on this device is refused for its running turn, not for a capability.
  EXPECT_EQ(e.text(R"({"op":"setChatConfig","chatId":"here","config":)" + claude + "}"),
            "Wait for the current turn to finish before switching provider");
}

// A chat row that cannot be read once counted as a chat without settings, and a provider switch
// went through unchecked.
TEST(MutateExecutor, ProviderSwitchFailsClosedOnAnUnreadableRow) {
  Executor e;
  // A number where the device id should be a string makes the row undecodable. It is written
  // directly because the reader lets only strings through.
  FieldMap set;
  set["id"] = "bad";
  set["deviceId"] = 5;
  write_field(e.t.replica, "chats", "bad", OpKind::Upsert, std::move(set));
  const std::string text = e.text(
      R"({"op":"setChatConfig","chatId":"bad","config":{"harness":"codex","sandbox":"read-only"}})");
  EXPECT_TRUE(text.starts_with("doc: ")) << text;
  // The refusal comes before any write, so the row has no config afterwards.
  EXPECT_FALSE(get_row(e.t.replica, "chats", "bad")->fields.contains("config"));
  // The row's decode failure is kept whole.
  auto refused = e.apply(
      R"({"op":"setChatConfig","chatId":"bad","config":{"harness":"codex","sandbox":"read-only"}})");
  ASSERT_FALSE(refused);
  const auto* doc = std::get_if<crdt::DocError>(&refused.error().value);
  ASSERT_NE(doc, nullptr);
  ASSERT_NE(doc->json_cause(), nullptr);
  // The text is the prefix plus the decoder's own message, with nothing reworded in between.
  EXPECT_EQ(text, "doc: " + doc->json_cause()->message);
}

TEST(MutateExecutor, DeletingACloudChatTakesItsCloudChildren) {
  Executor e;
  // One parent on a Cloud device with two children: k1 on the same Cloud device, k2 on this one.
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"p","deviceId":"cloud-a"})"), "ok");
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"k1","deviceId":"cloud-a","parentChatId":"p"})"),
            "ok");
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"k2","deviceId":"me","parentChatId":"p"})"),
            "ok");
  auto done = e.apply(R"({"op":"deleteChat","chatId":"p"})");
  ASSERT_TRUE(done);
  // The comparison is ordered, so the parent has to come before its child. k2 is in neither list,
  // because only children on a Cloud device go with the parent.
  EXPECT_EQ(done->cloud_teardown, (std::vector<std::string>{"p", "k1"}));
  EXPECT_EQ(done->forget_documents, (std::vector<std::string>{"p", "k1"}));
  EXPECT_FALSE(get_chat(e.t.replica, "k1"));
  // A local child outlives its parent, whose row is gone by now.
  EXPECT_TRUE(get_chat(e.t.replica, "k2"));
  auto plain = e.apply(R"({"op":"deleteChat","chatId":"k2"})");
  EXPECT_TRUE(plain->cloud_teardown.empty());
}

TEST(MutateExecutor, DeletingASpaceQueuesItsChatsAndTeardowns) {
  Executor e;
  ASSERT_EQ(e.text(R"({"op":"createSpace","spaceId":"s","deviceId":"me","path":"/p"})"), "ok");
  ASSERT_EQ(e.text(R"({"op":"createSpace","spaceId":"cs","deviceId":"cloud-x","path":"/c"})"),
            "ok");
  // The chats name a space and no device, so whether they count as Cloud chats follows from their
  // space.
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"a","spaceId":"s"})"), "ok");
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"b","spaceId":"cs"})"), "ok");
  auto done = e.apply(R"({"op":"deleteSpace","spaceId":"s"})");
  // Chats of a local space are listed in space_teardown, those of a Cloud space in cloud_teardown.
  EXPECT_EQ(done->space_teardown, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(done->cloud_teardown.empty());
  EXPECT_FALSE(get_space(e.t.replica, "s"));
  auto cloud = e.apply(R"({"op":"deleteSpace","spaceId":"cs"})");
  EXPECT_EQ(cloud->cloud_teardown, (std::vector<std::string>{"b"}));
  // A space without a row still queues its delete.
  const auto revision = e.t.replica.revision;
  EXPECT_TRUE(e.apply(R"({"op":"deleteSpace","spaceId":"never"})"));
  // Unlike renameSpace on an unknown id, this delete is a write, so the revision has to grow.
  EXPECT_GT(e.t.replica.revision, revision);
}

TEST(MutateExecutor, CreateSpaceDuplicatesWriteNothing) {
  Executor e;
  ASSERT_EQ(
      e.text(
          R"({"op":"createSpace","spaceId":"s","deviceId":"me","path":"/p","githubRepo":"o/r"})"),
      "ok");
  // The repository named for a space on this device is accepted without an error but not stored.
  EXPECT_FALSE(get_space(e.t.replica, "s")->github_repo);
  const auto revision = e.t.replica.revision;
  // Two kinds of duplicate: first the same id with another device and path, then a new id with the
  // same device and path. Both report success, so a repeated call does no harm.
  EXPECT_EQ(e.text(R"({"op":"createSpace","spaceId":"s","deviceId":"x","path":"/q"})"), "ok");
  EXPECT_EQ(e.text(R"({"op":"createSpace","spaceId":"t","deviceId":"me","path":"/p"})"), "ok");
  EXPECT_EQ(e.t.replica.revision, revision);
}

TEST(MutateExecutor, CloudRepositoryIdentity) {
  Executor e;
  // Writes the space directly, because createSpace has no key for the repository identity or the
  // creation time, and both matter for the choice below.
  auto local = [&](std::string id, std::string repo, std::string identity, std::int64_t created) {
    Space s;
    s.id = id;
    s.device_id = "me";
    s.path = "/" + id;
    s.github_repo = repo;
    s.repository_id = identity;
    s.created_at = time_from_millis(created);
    upsert_space(e.t.replica, s);
  };
  // Candidates for the Cloud space's identity, in differing letter case. "commit:deadbeef" wins
  // although it is the newest at 9, so the form outranks the age. "commit:a:b" does not count as
  // an identity by commit despite its prefix, or its age of 0 would have made it a rival.
  local("old", "Owner/Repo", "remote:abc", 1);
  local("commit", "owner/repo", "commit:deadbeef", 9);
  local("bad", "owner/repo", "commit:a:b", 0);
  // Older, and an identity of another form: an identity by commit still comes first.
  local("plain", "owner/repo", "plain-identity", 0);
  ASSERT_EQ(
      e.text(
          R"({"op":"createSpace","spaceId":"c1","deviceId":"cloud-1","path":"/w","githubRepo":"OWNER/repo"})"),
      "ok");
  EXPECT_EQ(get_space(e.t.replica, "c1")->repository_id, "commit:deadbeef");
  // The params did not give gitDetected; naming the repository sets it.
  EXPECT_TRUE(get_space(e.t.replica, "c1")->git_detected);
  ASSERT_EQ(
      e.text(
          R"({"op":"createSpace","spaceId":"c2","deviceId":"cloud-2","path":"/w","githubRepo":"Else/Thing"})"),
      "ok");
  // With no local checkout to copy from, the identity is built from the host and the lower-cased
  // repository: Else/Thing becomes github.com/else/thing.
  EXPECT_EQ(get_space(e.t.replica, "c2")->repository_id, "github.com/else/thing");
  // Same device and repository in other letter case: a duplicate.
  const auto revision = e.t.replica.revision;
  // The path differs here, so on a Cloud device it is the repository and not the path that makes a
  // duplicate.
  EXPECT_EQ(
      e.text(
          R"({"op":"createSpace","spaceId":"c3","deviceId":"cloud-2","path":"/z","githubRepo":"else/THING"})"),
      "ok");
  EXPECT_EQ(e.t.replica.revision, revision);
  // A Cloud space is never a candidate: a Cloud device of a repository no local checkout has
  // gets the host-name form, whatever another Cloud space of it holds.
  Space cloud;
  // Written directly so that it can hold an identity that createSpace would not produce. If Cloud
  // spaces were candidates, c6 would receive "cloud-made".
  cloud.id = "c5";
  cloud.device_id = "cloud-5";
  cloud.path = "/w";
  cloud.github_repo = "x/y";
  cloud.repository_id = "cloud-made";
  upsert_space(e.t.replica, cloud);
  ASSERT_EQ(
      e.text(
          R"({"op":"createSpace","spaceId":"c6","deviceId":"cloud-6","path":"/w","githubRepo":"x/y"})"),
      "ok");
  EXPECT_EQ(get_space(e.t.replica, "c6")->repository_id, "github.com/x/y");
  // Calls the naming step itself, because a createSpace for a local device succeeds and never
  // shows this refusal. The initialiser follows the field order of the struct, with the repository
  // last.
  mutate::CreateSpace local_space{"l", "me", "/", std::nullopt, false, "o/r"};
  auto refused = name_cloud_repository(e.t.replica, local_space);
  ASSERT_FALSE(refused);
  const auto* refusal = std::get_if<MutationError::Refusal>(&refused.error().value);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(*refusal, MutationError::Refusal::NotCloudProject);
  EXPECT_EQ(to_string(refused.error()), "Only Cloud projects name their repository.");
}

TEST(MutateExecutor, PullRequestLinks) {
  Executor e;
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"c","deviceId":"me"})"), "ok");
  const std::string url = "https://github.com/Owner/Repo/pull/3";
  ASSERT_EQ(e.text(R"({"op":"linkChatPullRequest","chatId":"c","url":")" + url + R"("})"), "ok");
  // The row id joins the chat id, the lower-cased repository and the number, so links that differ
  // only in letter case share one row.
  const std::string row = "pr:c:owner/repo/3";
  EXPECT_EQ(pull_requests::read_link_source(e.t.replica, row),
            pull_requests::PullRequestSource::Manual);
  ASSERT_EQ(e.text(R"({"op":"unlinkChatPullRequest","chatId":"c","url":")" + url + R"("})"), "ok");
  // Unlinking keeps the row and marks it as dismissed, which records that the link was removed on
  // purpose.
  EXPECT_EQ(pull_requests::read_link_source(e.t.replica, row),
            pull_requests::PullRequestSource::Dismissed);
  const auto revision = e.t.replica.revision;
  // The link is already dismissed, so a second unlink writes nothing.
  ASSERT_EQ(e.text(R"({"op":"unlinkChatPullRequest","chatId":"c","url":")" + url + R"("})"), "ok");
  EXPECT_EQ(e.t.replica.revision, revision);
  ASSERT_EQ(
      e.text(R"({"op":"linkChatPullRequest","chatId":"c","url":")" + url + R"(","byAgent":true})"),
      "ok");
  // An explicit link replaces a dismissal, also when an agent makes it.
  EXPECT_EQ(pull_requests::read_link_source(e.t.replica, row),
            pull_requests::PullRequestSource::Agent);
}

TEST(MutateExecutor, SnoozesAndIdlePeriods) {
  Executor e;
  // Without a time there is nothing to set, so an unknown chat is accepted here, while the same op
  // with a time refuses it.
  EXPECT_EQ(e.text(R"({"op":"setChatSnooze","chatId":"unknown"})"), "ok");
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"c","deviceId":"me"})"), "ok");
  ASSERT_EQ(e.text(R"({"op":"setChatSnooze","chatId":"c","until":-4})"), "ok");
  // A negative time is raised to zero before it is stored: -4 becomes 0.
  EXPECT_EQ(get_row(e.t.replica, "preferences", "snooze:c")->fields.at("until"), 0);
  // The periods on offer, with 0 among them. Each call replaces the last, so 14 is what remains.
  for (int days : {0, 1, 3, 7, 14}) {
    EXPECT_EQ(e.text(R"({"op":"setSettleIdleDays","days":)" + std::to_string(days) + "}"), "ok");
  }
  EXPECT_EQ(read_settle_prefs(e.t.replica).idle_days, 14u);
}

TEST(MutateExecutor, PinsWaitForTheFirstSyncOfASyncedRegistry) {
  Executor e;
  ASSERT_EQ(e.text(R"({"op":"createChat","chatId":"c","deviceId":"me"})"), "ok");
  // While the registry syncs and its first sync is still due, a pin is refused; the same text
  // passes once room_synced is set.
  e.env.syncs = true;
  const char* pin = R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"c"}})";
  EXPECT_EQ(e.text(pin), "Pins are still syncing");
  e.env.room_synced = true;
  EXPECT_EQ(e.text(pin), "ok");
  e.env.syncs = false;
  auto import = e.apply(
      R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"import","sections":[]}}})");
  ASSERT_TRUE(import);
  // An import asks the caller to save a snapshot even when its list of sections is empty.
  EXPECT_TRUE(import->save_snapshot);
}

TEST(MutateExecutor, DeleteChatAsksForItsLiveSessionToStopFirst) {
  Executor e;
  auto read = mutate::read_mutate_params(boost::json::parse(R"({"op":"deleteChat","chatId":"c"})"));
  // The registry holds no chat "c", so the id is taken from the params and not from a row. The
  // edit itself is not applied here; the call only names the chats to stop.
  EXPECT_EQ(chats_to_stop(e.t.replica, *read), (std::vector<std::string>{"c"}));
  auto other = mutate::read_mutate_params(
      boost::json::parse(R"({"op":"renameChat","chatId":"c","title":"t"})"));
  // An edit that does not delete the chat leaves its live session alone.
  EXPECT_TRUE(chats_to_stop(e.t.replica, *other).empty());
}

}  // namespace
}  // namespace rovedizi::registry
