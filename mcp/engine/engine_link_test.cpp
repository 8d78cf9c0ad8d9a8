#include "mcp/engine/engine_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "mcp/engine/lookups.h"

namespace rovedizi::mcp::engine {
namespace {
namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "mcp-link-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
  }
  fs::path path;
};

util::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto found = vars.find(name);
    return found == vars.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
}

TEST(EngineLink, TokenCandidatesAreDistinctTrimmedAndChatBoundOnesSkipTheAppToken) {
  Folder dir;
  dir.write("ipc-token", "app-token\n");
  dir.write("credential", "chat-token\n");
  LinkConfig config;
  config.data_dir = dir.path;
  config.env = env_of({{"ROVEDIZI_IPC_TOKEN", "  app-token\n"}});
  EXPECT_EQ(token_candidates(config), std::vector<std::string>{"app-token"});
  config.env = env_of({{"ROVEDIZI_IPC_TOKEN", "stale"},
                       {"ROVEDIZI_IPC_TOKEN_FILE", (dir.path / "credential").string()}});
  EXPECT_EQ(token_candidates(config),
            (std::vector<std::string>{"stale", "chat-token", "app-token"}));
  config.env = env_of({{"ROVEDIZI_IPC_TOKEN_FILE", ""}});
  EXPECT_EQ(token_candidates(config), std::vector<std::string>{"app-token"});
  // An agent's server never falls back on the application's token.
  config.chat_bound = true;
  config.env = env_of({{"ROVEDIZI_IPC_TOKEN_FILE", (dir.path / "credential").string()}});
  EXPECT_EQ(token_candidates(config), std::vector<std::string>{"chat-token"});
  config.env = env_of({{"ROVEDIZI_IPC_TOKEN_FILE", (dir.path / "missing").string()}});
  EXPECT_TRUE(token_candidates(config).empty());
}

TEST(EngineLink, OnlyReadOnlyMethodsAreSentAgainAfterADrop) {
  for (const auto* method :
       {"WatchChats", "ListModels", "GetMeshSettings", "LocalDevice", "EngineInfo"})
    EXPECT_TRUE(is_read_only_method(method)) << method;
  for (const auto* method :
       {"QueueMessage", "QueueCommand", "Mutate", "RunAutomation", "StopEngine"})
    EXPECT_FALSE(is_read_only_method(method)) << method;
}

TEST(Lookups, ChatReferencesResolveByIdPrefixAndTitle) {
  const std::vector<Row> chats = {
      boost::json::object{{"id", "abc-111"}, {"title", "First"}},
      boost::json::object{{"id", "abc-222"}, {"title", "abc"}},
      boost::json::object{{"id", "abd-333"}, {"title", "Twin"}},
      boost::json::object{{"id", "xyz-444"}, {"title", "twin"}},
  };
  auto id_of = [&](std::string_view text) {
    auto found = match_chat(chats, text);
    return found ? text_of(*found, "id").value_or("") : "error: " + found.error().text();
  };
  EXPECT_EQ(id_of("abc-111"), "abc-111");
  EXPECT_EQ(id_of("abd"), "abd-333");
  EXPECT_EQ(id_of("ABC"), "abc-222");  // prefixes are case-sensitive, titles are not
  EXPECT_EQ(id_of("ab"),
            "error: 3 chats start with \"ab\"; be more specific: abc-111, abc-222, abd-333");
  EXPECT_EQ(id_of(" TWIN "), "error: 2 chats are titled \"TWIN\"; use an id: abd-333, xyz-444");
  EXPECT_EQ(id_of("n\"o"),
            "error: no chat matches \"n\\\"o\" (id, id prefix, or exact title); try list_chats");
}

TEST(Lookups, DeviceReferencesResolveByIdNameAndLongPrefix) {
  const std::vector<Row> devices = {
      boost::json::object{{"id", "dev-aaaa"}, {"name", "Laptop"}},
      boost::json::object{{"id", "dev-bbbb"}, {"name", "Desk"}},
  };
  auto id_of = [&](std::string_view text) {
    auto found = match_device(devices, text);
    return found ? *found : "error: " + found.error().text();
  };
  EXPECT_EQ(id_of("laptop"), "dev-aaaa");
  EXPECT_EQ(id_of("dev-b"), "dev-bbbb");
  EXPECT_EQ(id_of("dev"),
            "error: no device matches \"dev\"; known: Laptop (dev-aaaa), Desk (dev-bbbb)");
  EXPECT_EQ(id_of("dev-"),
            "error: 2 device ids start with \"dev-\"; use more of the id: dev-aaaa, dev-bbbb");
}

}  // namespace
}  // namespace rovedizi::mcp::engine
