// Saves of workspace files through a real engine process: what a save cut short by a kill
// leaves in the user's project is gone once the engine has started again, before anything saves
// there, and a folder the engine never saved into is left as it is.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/testing/account_engine.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/engine_process.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using app::testing::TempDir;
using tests::Engine;
using tests::git;

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WorkspaceSave, TheSiblingsOfASaveCutShortByAKillAreGoneAfterTheRestart) {
  TempDir dir;
  const fs::path project = fs::canonical(dir.path()) / "project";
  fs::create_directories(project / "never-saved");
  write(project / "f.txt", "old\n");
  git(project, "init -q");
  git(project, "add f.txt");
  git(project, "-c user.name=t -c user.email=t@e commit -qm start");
  const std::string left = ".rovedizi-save-1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp";
  {
    Engine engine(dir);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    tests::create_chat_in(engine, "chat-1", project);
    ASSERT_FALSE(::testing::Test::HasFailure()) << engine.process().child().err();
    const json::value reply =
        engine.value("ReadWorkspaceFile", R"({"chatId":"chat-1","path":"f.txt"})");
    ASSERT_TRUE(reply.is_object() && reply.as_object().contains("contentHash"))
        << util::json_compact(reply);
    const json::object& read = reply.as_object();
    json::object save{
        {"chatId", "chat-1"}, {"expectedCheckoutId", read.at("checkoutId")},   {"path", "f.txt"},
        {"text", "new\n"},    {"expectedContentHash", read.at("contentHash")}, {"encoding", "utf8"},
        {"lineEnding", "lf"}};
    auto saved = engine.value("WriteWorkspaceFile", util::json_compact(save));
    ASSERT_TRUE(saved.is_object() && saved.at("status") == json::value("written"))
        << util::json_compact(saved);
    // Killed in the middle of the next save: its sibling stays behind.
    write(project / left, "partial");
    write(project / "never-saved" / left, "not this engine's to judge");
    engine.process().child().signal(SIGKILL);
    ASSERT_FALSE(engine.process().child().wait_exit(tests::kLong));
  }
  ASSERT_EQ(git(project, "status --porcelain --untracked-files=all"),
            " M f.txt\n?? " + left + "\n?? never-saved/" + left);

  Engine restarted(dir);
  ASSERT_TRUE(restarted.listening()) << restarted.process().child().err();
  // Answered once the engine has started (a read saves nothing).
  const json::value read =
      restarted.value("ReadWorkspaceFile", R"({"chatId":"chat-1","path":"f.txt"})");
  ASSERT_TRUE(read.is_object() && read.at("text") == json::value("new\n"))
      << util::json_compact(read);
  EXPECT_FALSE(fs::exists(project / left));
  EXPECT_TRUE(fs::exists(project / "never-saved" / left));
  EXPECT_EQ(git(project, "status --porcelain"), " M f.txt\n?? never-saved/");
  EXPECT_TRUE(restarted.stop());
}

}  // namespace
}  // namespace rovedizi
