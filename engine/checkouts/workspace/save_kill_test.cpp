// A process killed with SIGKILL in the middle of a stream of saves: every file holds its old or
// its new bytes whole, no save sibling is listed, and a service started afterwards streams from
// sequence 0 and saves over what it reads. The saving process is this test binary run again
// with ROVEDIZI_SAVE_KILL_DIR set.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "engine/checkouts/workspace/change_hub.h"
#include "engine/checkouts/workspace/handlers.h"
#include "engine/checkouts/workspace/listing.h"
#include "engine/checkouts/workspace/paths.h"
#include "engine/checkouts/workspace/save.h"
#include "engine/checkouts/workspace/targets.h"
#include "registry/chats.h"
#include "store/testing/temp_store.h"
#include "util/testing/executable_copy.h"
#include "util/testing/run_until_done.h"

extern char** environ;

namespace rovedizi::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFiles = 4;
constexpr std::size_t kSize = 512 * 1024;

std::string name_of(int i) {
  return "f" + std::to_string(i) + ".txt";
}
// The bytes of the n-th version of a file: one letter repeated, a line ending at the end.
std::string version(int n) {
  return std::string(kSize - 1, static_cast<char>('a' + n % 26)) + "\n";
}

// Runs one test of this binary, from `image`, in a process of its own with `variable` set to
// `value`; its pid, or 0 when it could not start.
pid_t spawn_test(const util::testing::ExecutableCopy& image, const std::string& test,
                 const std::string& variable, const std::string& value) {
  std::string filter = "--gtest_filter=" + test;
  std::string self = image.path().string();
  std::vector<std::string> env_text{variable + "=" + value};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(variable + "=")) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return 0;
  return pid;
}

// The saving side: saves every file in turn, each over the bytes it just read, until killed.
TEST(SaveKill, ChildSavesUntilKilled) {
  const char* dir = std::getenv("ROVEDIZI_SAVE_KILL_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the saving process of SaveKill.";
  const fs::path root(dir);
  // As the engine does at start.
  open_save_folder_record(root.parent_path() / "save-folders");
  std::atomic<bool> no_cancel{false};
  for (int round = 1;; ++round) {
    for (int i = 0; i < kFiles; ++i) {
      auto current = read_whole_file(root / name_of(i));
      if (!current) continue;
      (void)write_file_atomically(root, name_of(i), content_hash(*current), version(round),
                                  no_cancel);
    }
    std::ofstream(root / "rounds") << round;
  }
}

// The earlier run of KeptEntry: a save into the folder, then a rename stranded under its
// sibling's name, kept for the user to recover; its name goes to "kept-name".
TEST(SaveKill, ChildKeepsAStrandedEntry) {
  const char* dir = std::getenv("ROVEDIZI_KEPT_ENTRY_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the earlier process of KeptEntry.";
  const fs::path root(dir);
  open_save_folder_record(root.parent_path() / "save-folders");
  std::atomic<bool> no_cancel{false};
  ASSERT_TRUE(write_file_atomically(root, "f.txt", content_hash("old\n"), "new\n", no_cancel));
  SaveSiblingClaim stranded(root, false);
  std::ofstream(stranded.path()) << "the user's entry";
  stranded.keep();
  std::ofstream(root / "kept-name") << stranded.path().filename().string();
}

// A rename's entry kept under a sibling's name outlives the next runs: neither their start nor
// a save of theirs into the folder removes it, while it stays.
TEST(SaveKill, KeptEntryOutlivesTheNextRunsSweepsAndSaves) {
  store::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "work";
  fs::create_directories(root);
  std::ofstream(root / "f.txt") << "old\n";
  const util::testing::ExecutableCopy image;
  const pid_t pid = spawn_test(image, "SaveKill.ChildKeepsAStrandedEntry",
                               "ROVEDIZI_KEPT_ENTRY_DIR", root.string());
  ASSERT_NE(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto kept_name = read_whole_file(root / "kept-name");
  ASSERT_TRUE(kept_name && is_save_sibling(*kept_name));
  const fs::path kept = root / *kept_name;

  const fs::path record = dir.path() / "save-folders";
  std::atomic<bool> no_cancel{false};
  for (int run = 0; run < 2; ++run) {
    open_save_folder_record(record);
    EXPECT_EQ(read_whole_file(kept).value_or(""), "the user's entry") << run;
    auto current = read_whole_file(root / "f.txt");
    ASSERT_TRUE(current);
    ASSERT_TRUE(write_file_atomically(root, "f.txt", content_hash(*current), "again\n", no_cancel));
    EXPECT_EQ(read_whole_file(kept).value_or(""), "the user's entry") << run;
  }
  // Once recovered, it is no longer listed.
  fs::remove(kept);
  open_save_folder_record(record);
  EXPECT_EQ(read_whole_file(fs::path(record.string() + ".kept")).value_or("x"), "");
}

TEST(SaveKill, EachFileIsWholeAfterAKillAndARestartStartsClean) {
  store::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "work";
  fs::create_directories(root);
  for (int i = 0; i < kFiles; ++i) std::ofstream(root / name_of(i), std::ios::binary) << version(0);

  // The saving process runs from a copy: a relink during the run replaces /proc/self/exe.
  const util::testing::ExecutableCopy image;
  for (int kill_round = 0; kill_round < 3; ++kill_round) {
    const pid_t pid = spawn_test(image, "SaveKill.ChildSavesUntilKilled", "ROVEDIZI_SAVE_KILL_DIR",
                                 root.string());
    ASSERT_NE(pid, 0);
    // The child saves until it is killed: whatever ends this round, it does not outlive it.
    struct Reaper {
      pid_t pid;
      bool reaped = false;
      ~Reaper() {
        if (reaped) return;
        ::kill(pid, SIGKILL);
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
      }
    } reaper{pid};
    // Kill it once a round of saves is behind it, at a moment that shifts per round; a child
    // that ends by itself ends the wait.
    int status = 0;
    pid_t ended = 0;
    while (!fs::exists(root / "rounds") && (ended = ::waitpid(pid, &status, WNOHANG)) == 0)
      std::this_thread::sleep_for(5ms);
    reaper.reaped = ended == pid;
    ASSERT_EQ(ended, 0) << "the saving process ended before a round of saves, status " << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (kill_round + 1)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reaper.reaped = true;
    ASSERT_TRUE(WIFSIGNALED(status));
    fs::remove(root / "rounds");

    for (int i = 0; i < kFiles; ++i) {
      auto bytes = read_whole_file(root / name_of(i));
      ASSERT_TRUE(bytes);
      ASSERT_EQ(bytes->size(), kSize) << name_of(i);
      EXPECT_EQ(bytes->find_first_not_of((*bytes)[0]), kSize - 1) << name_of(i);
    }
  }

  // A listing after the kills shows the four files only, whatever siblings the kills left.
  std::atomic<bool> no_cancel{false};
  auto page = list_directory_page(root, "", false, std::nullopt, no_cancel);
  ASSERT_TRUE(page);
  std::set<std::string> names;
  for (const auto& e : page->entries) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"f0.txt", "f1.txt", "f2.txt", "f3.txt"}));

  // The restart removes what the kills left from the folder the killed saves recorded, before
  // anything saves there again: the folder itself holds the four files only.
  const fs::path record = dir.path() / "save-folders";
  EXPECT_EQ(read_whole_file(record).value_or(""), root.string() + '\0');
  open_save_folder_record(record);
  std::set<std::string> on_disk;
  for (const auto& entry : fs::directory_iterator(root)) on_disk.insert(entry.path().filename());
  EXPECT_EQ(on_disk, (std::set<std::string>{"f0.txt", "f1.txt", "f2.txt", "f3.txt"}));

  // The restarted engine: its stream starts at sequence 0 and a save over what it read works.
  auto shared = std::make_shared<registry::SharedRegistry>();
  shared->replica = registry::Registry("here");
  registry::Chat chat;
  chat.id = "chat";
  chat.device_id = "here";
  chat.cwd = root.string();
  registry::write_field(shared->replica, "chats", "chat", registry::OpKind::Upsert,
                        registry::chat_row_fields(chat));
  boost::asio::io_context io;
  WorkspaceServiceConfig config;
  config.device_id = "here";
  config.data_dir = dir.path();
  config.registry = shared;
  auto service = WorkspaceFileService::create(io.get_executor(), config);
  rpc_types::WorkspaceTarget target;
  target.chatId = "chat";
  auto opened = util::testing::run_until_complete(io, open_change_subscription(service, target));
  ASSERT_TRUE(opened);
  auto stream = watch_changes(std::move(*opened));
  auto first = util::testing::run_until_complete(io, stream->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("sequence").to_number<std::uint64_t>(), 0u);
  EXPECT_TRUE(first->at("resyncRequired").as_bool());

  auto current = read_whole_file(root / "f0.txt");
  rpc_types::WriteWorkspaceFileRequest save;
  *save.target = target;
  save.expectedCheckoutId = plain_folder_id("here", root);
  save.path = "f0.txt";
  save.text = "after the restart\n";
  save.expectedContentHash = content_hash(*current);
  auto written = util::testing::run_until_complete(
      io, write_workspace_file(service, save, std::make_shared<std::atomic<bool>>(false)));
  ASSERT_TRUE(written) << to_string(written.error());
  EXPECT_TRUE(std::holds_alternative<rpc_types::WriteWritten>(*written));
  stream.reset();
  util::testing::run_until_done(io, service->shutdown());
}

}  // namespace
}  // namespace rovedizi::workspace
