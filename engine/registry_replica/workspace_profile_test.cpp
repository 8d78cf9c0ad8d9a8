/*
 * Checks how the profile is resolved in the local, synced and development scopes, against a data
 * directory that does not exist at first. The fixture builds the two inputs of the resolver: an
 * account state with a chosen session or token, and ProfileInputs with a map standing in for the
 * environment. The local tests work on the real profile file and cover its creation, its accepted
 * forms, the replacement of a damaged one and racing creators. The others compare the resolved ids
 * and folder names with expected values.
 */
#include "engine/registry_replica/workspace_profile.h"
#include "engine/accounts/auth/auth_state.h"
#include "engine/registry_replica/profile_error.h"
#include "util/json_read.h"
#include "util/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <map>
#include <thread>
#include <vector>

namespace rovedizi::registry_replica {
namespace {
namespace fs = std::filesystem;

class ProfileTest : public ::testing::Test {
 protected:
  // Builds the account state from only the values a test varies. The io_ context just supplies an
  // executor; no test here runs it.
  auth::AuthStatePtr auth_state(std::optional<std::string> client_id,
                                std::optional<std::string> edge_token = std::nullopt,
                                std::optional<auth::StoredSession> session = std::nullopt) {
    auth::AuthConfig config;
    config.data_dir = dir_;
    config.client_id = std::move(client_id);
    config.dev_edge_token = std::move(edge_token);
    return std::make_shared<auth::AuthState>(io_.get_executor(), config, std::move(session),
                                             std::nullopt);
  }

  ProfileInputs inputs(std::map<std::string, std::string> env = {},
                       std::optional<std::string> edge_token = std::nullopt,
                       std::optional<std::string> org_id = std::nullopt) {
    // The map is captured by copy because the lookup outlives this function's parameter. Values
    // are returned with their spaces, so the trimming seen in the tests is done by the code under
    // test.
    return ProfileInputs{dir_, std::move(edge_token), std::move(org_id),
                         [env](const std::string& name) -> std::optional<std::string> {
                           auto it = env.find(name);
                           if (it == env.end()) return std::nullopt;
                           return it->second;
                         }};
  }

  // Creates the directory first, since a test that plants a file runs before anything else has
  // made it. Opening the stream replaces earlier content.
  void write(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "local-profile.json") << text;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Declared before the tests' local account states exist and destroyed after them, so the
  // executor they hold stays valid.
  boost::asio::io_context io_;
  util::testing::TempDir tmp_;
  // Has to follow tmp_, because members are initialized in the order of declaration and this path
  // is built from it.
  fs::path dir_ = tmp_ / "profile";  // made by the code under test
};

TEST_F(ProfileTest, LocalScopeCreatesTheProfileOnceAndReadsItBack) {
  auto auth = auth_state("client");
  auto first = load_local_profile(inputs(), *auth, WorkspaceScope::Local);
  // The message is evaluated only on failure, and it asks for the error text only when there is an
  // error; an empty result prints nothing more.
  ASSERT_TRUE(first && *first) << (first ? "" : to_string(first.error()));
  const WorkspaceProfile& profile = **first;
  EXPECT_EQ(profile.org_id, "local");
  EXPECT_EQ(profile.profile_folder, dir_ / "profiles" / "local");
  EXPECT_EQ(profile.uploads_folder, dir_ / "profiles" / "local" / "uploads");
  EXPECT_EQ(profile.user_id.size(), 36u);
  // Position 14 follows two groups and two hyphens (8 + 1 + 4 + 1) and holds the version digit, so
  // the id must be a random, version 4 UUID.
  EXPECT_EQ(profile.user_id[14], '4');
  EXPECT_EQ(read(dir_ / "local-profile.json"), "{\n  \"id\": \"" + profile.user_id + "\"\n}\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  // The single entry is the profile file itself, which also shows that resolving a profile does
  // not create its folders.
  EXPECT_EQ(entries, 1u);  // no temporary file stays behind

  auto second = load_local_profile(inputs(), *auth, WorkspaceScope::Local);
  ASSERT_TRUE(second && *second);
  // The second load must read the stored id; generating a new one would change the user at each
  // start.
  EXPECT_EQ((*second)->user_id, profile.user_id);
}

TEST_F(ProfileTest, LocalProfileFileForms) {
  using Fault = RecordFault::Kind;
  struct Case {
    std::string text;
    std::optional<std::string> id;  // the id read, when valid
    // Rows with a valid id fill this with NotJson, which is never looked at for them.
    Fault fault;                    // what is wrong otherwise
    std::string error_part;         // part of the error's text
  };
  // The first row gives the id in upper case and expects it in lower case. The last row has a
  // complete object followed by more text, which makes the whole file invalid.
  const Case cases[] = {
      {R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","other":1})",
       "0f8fad5b-d9cb-469f-a165-70867728950e", Fault::NotJson, ""},
      {R"(["0f8fad5b-d9cb-469f-a165-70867728950e"])", "0f8fad5b-d9cb-469f-a165-70867728950e",
       Fault::NotJson, ""},
      {R"({"id":"00000000-0000-0000-0000-000000000000"})", std::nullopt, Fault::IdNil,
       ": id must not be nil"},
      {"{}", std::nullopt, Fault::MissingField, "missing field `id`"},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
       std::nullopt, Fault::RepeatedField, ": duplicate field `id`"},
      // Members the file does not read may repeat, at the top or inside another member.
      {R"({"x":1,"id":"0f8fad5b-d9cb-469f-a165-70867728950e","x":{"k":1,"k":2}})",
       "0f8fad5b-d9cb-469f-a165-70867728950e", Fault::NotJson, ""},
      {R"({"id":"not-a-uuid"})", std::nullopt, Fault::IdNotUuid, ": UUID parsing failed: "},
      {R"({"id":5})", std::nullopt, Fault::IdNotText, "expected a formatted UUID string"},
      {R"("0f8fad5b-d9cb-469f-a165-70867728950e")", std::nullopt, Fault::ProfileNotRecord,
       "expected struct LocalProfileFile"},
      {R"([])", std::nullopt, Fault::ProfileWrongLength, "expected struct LocalProfileFile"},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"} x)", std::nullopt, Fault::NotJson,
       "line 1"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto read = read_local_profile(dir_ / "local-profile.json");
    if (c.id) {
      ASSERT_TRUE(read) << c.text;
      // The first star opens the expected and the second the optional inside it.
      EXPECT_EQ(**read, *c.id) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      std::string message = to_string(read.error());
      // The message must name the file, so that a user can find it.
      EXPECT_NE(message.find("invalid local profile " + (dir_ / "local-profile.json").string()),
                std::string::npos)
          << message;
      EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
      const auto* held = read.error().kept_if<ProfileError>();
      // Checks that the typed error is still held inside the EngineError before its kind and fault
      // are read.
      ASSERT_NE(held, nullptr) << c.text;
      EXPECT_EQ(held->kind, ProfileError::Kind::ProfileInvalid) << c.text;
      EXPECT_EQ(held->fault.kind, c.fault) << c.text;
      // Text that is no JSON keeps the reader's own error, shown as the reader words it.
      if (c.fault == Fault::NotJson) {
        // The expected wording is taken from the parser itself, so a change in its messages does
        // not break this test.
        EXPECT_EQ(held->fault.syntax.message, util::json_parse(c.text).error().message) << c.text;
      }
    }
  }
  // A missing file is a successful read with nothing in it, which is what lets the local scope
  // create one.
  EXPECT_EQ(*read_local_profile(dir_ / "missing.json"), std::nullopt);
}

// A damaged profile file does not stop the start: it is kept under another name with its
// bytes, a new profile takes its place, and the next start reads the new one.
TEST_F(ProfileTest, DamagedLocalProfileIsSetAsideAndMadeAnew) {
  // Three ways to be damaged: JSON cut off inside a string, valid JSON with a forbidden id, and
  // bytes that are no JSON at all.
  const std::vector<std::string> damaged = {
      R"({"id":"0f8fad5b-d9cb-469f)",
      R"({"id":"00000000-0000-0000-0000-000000000000"})",
      "\x13\x9c\xff garbage",
  };
  auto auth = auth_state("client");
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    // Starts each round from an empty place; otherwise the files set aside in earlier rounds would
    // be counted below.
    fs::remove_all(dir_);
    write(text);
    auto profile = load_local_profile(inputs(), *auth, WorkspaceScope::Local);
    ASSERT_TRUE(profile && *profile) << (profile ? "" : to_string(profile.error()));
    EXPECT_EQ((*profile)->profile_folder, dir_ / "profiles" / "local");
    std::vector<fs::path> asides;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      // The rest of the name is a time in milliseconds, so only the prefix can be matched.
      if (entry.path().filename().string().starts_with("local-profile.json.damaged-"))
        asides.push_back(entry.path());
    }
    ASSERT_EQ(asides.size(), 1u);
    // The bytes set aside must equal what was written, so nothing of the damaged file is lost.
    EXPECT_EQ(read(asides.front()), text);
    // Loading again proves that the replacement was stored and is readable, not just returned
    // once.
    auto again = load_local_profile(inputs(), *auth, WorkspaceScope::Local);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->user_id, (*profile)->user_id);
  }
}

// Eight threads start without a profile file. Whichever publishes first sets the id, and the
// others must drop their own and return that one.
TEST_F(ProfileTest, RacingCreatorsAgreeOnOneId) {
  auto auth = auth_state("client");
  // Sized up front and never resized, so the references held by the threads stay valid. Each
  // thread writes only its own element, which needs no lock.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) {
    threads.emplace_back([&, this] {
      auto profile = load_local_profile(inputs(), *auth, WorkspaceScope::Local);
      // A failed load leaves the string empty, which the comparison below shows unless every
      // thread failed.
      if (profile && *profile) id = (*profile)->user_id;
    });
  }
  // All threads must be joined before the ids are read, as nothing else orders the writes before
  // the reads.
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Eight empty strings would also be equal, so this rules out that all the loads failed.
  EXPECT_FALSE(ids[0].empty());
}

TEST_F(ProfileTest, DevelopmentScopeIds) {
  struct Case {
    std::optional<std::string> client_id;
    std::optional<std::string> edge_token;
    std::optional<std::string> org_override;
    std::map<std::string, std::string> env;
    std::string org;
    std::string user;
  };
  // A token ending in "@" gives no organization, so the second row falls back to the default,
  // while the third uses its override although it is empty. The rows with a client have no stored
  // session, so their user comes from the environment, trimmed, or from the default.
  const Case cases[] = {
      {std::nullopt, "alice@acme", std::nullopt, {}, "acme", "alice"},
      {std::nullopt, "alice@", std::nullopt, {}, "dev-org", "alice"},
      {std::nullopt, "alice@", "", {}, "", "alice"},
      {std::nullopt, std::nullopt, std::nullopt, {}, "dev-org", "zqp-fcct"},
      {"client", std::nullopt, std::nullopt, {{"ROVEDIZI_USER_ID", "  bob  "}}, "dev-org", "bob"},
      {"client", std::nullopt, std::nullopt, {{"ROVEDIZI_ORG_ID", " acme "}}, "acme", "zqp-fcct"},
  };
  for (const auto& c : cases) {
    // The token goes to both objects because each supplies one half: the organization is read from
    // the inputs and the user from the account state.
    auto auth = auth_state(c.client_id, c.edge_token);
    auto profile = load_local_profile(inputs(c.env, c.edge_token, c.org_override), *auth,
                                      WorkspaceScope::Development);
    ASSERT_TRUE(profile && *profile);
    EXPECT_EQ((*profile)->org_id, c.org) << c.edge_token.value_or("-");
    EXPECT_EQ((*profile)->user_id, c.user) << c.edge_token.value_or("-");
    EXPECT_EQ((*profile)->scope, WorkspaceScope::Development);
  }
}

// The slash, dot and at sign each become "_" in the folder names, so "org/one" stays a single
// folder instead of two nested ones. The ids in the record are not changed.
TEST_F(ProfileTest, FolderNamesKeepOnlySafeCharacters) {
  WorkspaceProfile profile = profile_for_org(dir_, "org/one", "a.b@c", WorkspaceScope::Synced);
  EXPECT_EQ(profile.profile_folder, dir_ / "orgs" / "org_one" / "a_b_c");
  EXPECT_EQ(profile.org_id, "org/one");
  EXPECT_EQ(profile.user_id, "a.b@c");
  // A character of several bytes is one "_".
  EXPECT_EQ(profile_for_org(dir_, "caf\u00e9s", "\u00fc", WorkspaceScope::Synced).profile_folder,
            dir_ / "orgs" / "caf_s" / "_");
}

TEST_F(ProfileTest, SyncedScopeNeedsASessionWithAnOrganization) {
  // No session at all is an error, unlike in the development scope, where a default user takes its
  // place.
  auto none = load_local_profile(inputs(), *auth_state("client"), WorkspaceScope::Synced);
  ASSERT_FALSE(none);
  EXPECT_EQ(to_string(none.error()), "captured synced session no longer exposes its user identity");

  auth::StoredSession without_org{"rt", auth::AuthUser{"u1", "u1@x", std::nullopt}, std::nullopt};
  auto pending = load_local_profile(inputs(), *auth_state("client", std::nullopt, without_org),
                                    WorkspaceScope::Synced);
  // The call succeeds and the optional inside is empty: the user is known but there is no
  // organization to build a folder from.
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);

  // The same user, now with an organization, gets a profile under orgs, with one folder level for
  // each id.
  auth::StoredSession with_org{"rt", auth::AuthUser{"u1", "u1@x", std::nullopt}, "o1"};
  auto ready = load_local_profile(inputs(), *auth_state("client", std::nullopt, with_org),
                                  WorkspaceScope::Synced);
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ((*ready)->profile_folder, dir_ / "orgs" / "o1" / "u1");
}

}  // namespace
}  // namespace rovedizi::registry_replica
