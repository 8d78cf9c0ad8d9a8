/*
 * Pins the edge cases of the remote parser, the liveness classifier and the environment paths,
 * then the two job kinds a nudge can record. The registry is built in memory and the environment
 * is a map, so the process's own variables play no part.
 */
#include "engine/core/assembly/utility.h"

#include <gtest/gtest.h>

#include "engine/core/assembly/sync_nudges.h"
#include "store/testing/temp_store.h"

namespace rovedizi::engine {
namespace {

TEST(RepoSlug, GithubRemoteForms) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" https://github.com/Owner/Name.git/ ", "Owner/Name"},
      // Copied addresses may carry Unicode spaces (no-break, ideographic) around them.
      {"\u00a0git@github.com:o/n\u3000", "o/n"},
      {"http://github.com/o/n", "o/n"},
      {"git@github.com:MyOrg/My.Repo.git", "MyOrg/My.Repo"},
      {"ssh://git@github.com/o/n", "o/n"},
      {"https://github.com/o/n/extra", std::nullopt},
      {"https://gitlab.com/o/n", std::nullopt},
      {"https://github.com/o n/x", std::nullopt},
      {"https://github.com/o/", std::nullopt},
      {"HTTPS://github.com/o/n", std::nullopt},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(repo_slug(text), slug) << text;
}

TEST(DeviceLiveness, OwnDeletedAndUnknownDevices) {
  registry::SharedRegistry shared;
  shared.replica = registry::Registry("me");
  EXPECT_EQ(device_liveness(shared, "me"), DeviceLiveness::Online);
  registry::write_field(shared.replica, "devices", "gone", registry::OpKind::Upsert,
                        registry::FieldMap{{"id", boost::json::value("gone")}});
  // A row that exists says nothing about presence, so the device is uncertain, not online.
  EXPECT_EQ(device_liveness(shared, "gone"), DeviceLiveness::Uncertain);
  // The delete takes the row away but the id is still known, which turns the answer from uncertain
  // to offline.
  registry::delete_rows(shared.replica, {{"devices", "gone"}});
  EXPECT_EQ(device_liveness(shared, "gone"), DeviceLiveness::Offline);
  EXPECT_EQ(device_liveness(shared, "stranger"), DeviceLiveness::Uncertain);
}

TEST(EnvPaths, XdgDataHome) {
  auto env = [](std::map<std::string, std::string> vars) -> util::EnvLookup {
    // The map is captured by value because the lookup outlives the call that built it.
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  // An empty variable counts as unset, so the path is built from HOME.
  EXPECT_EQ(xdg_data_home(env({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}})), "/h/.local/share");
  EXPECT_EQ(xdg_data_home(env({{"XDG_DATA_HOME", "/x"}})), "/x");
  EXPECT_EQ(env_path(env({{"A", ""}}), "A"), std::nullopt);
}

TEST(SyncNudges, AStarIsAReconcileEverythingElseAWake) {
  store::testing::TempDir dir;
  auto store = *store::DocsStore::open(dir.db());
  NudgeHandler nudge(store);
  EXPECT_TRUE(nudge("*"));
  EXPECT_TRUE(nudge("x"));
  EXPECT_TRUE(*store->job_version("*", "reconcile"));
  EXPECT_FALSE(*store->job_version("*", "wake"));
  EXPECT_TRUE(*store->job_version("x", "wake"));
}

}  // namespace
}  // namespace rovedizi::engine
