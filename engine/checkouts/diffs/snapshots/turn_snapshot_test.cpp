#include "engine/checkouts/diffs/snapshots/turn_snapshot.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/checkouts/diffs/bases.h"
#include "engine/checkouts/diffs/service.h"
#include "engine/checkouts/diffs/snapshots/budget.h"
#include "engine/checkouts/diffs/snapshots/turn_records.h"
#include "engine/checkouts/diffs/testing/diff_fixture.h"
#include "util/blocking.h"
#include "util/testing/umask.h"

namespace rovedizi::turn_snapshot {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using diff_sync::testing::read_bytes;
using diff_sync::testing::write_file;

// Everything git keeps of a repository but its working tree, byte for byte.
std::map<std::string, std::string> repository_bytes(const fs::path& git_dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(git_dir)) {
    if (entry.is_regular_file()) out[entry.path().string()] = read_bytes(entry.path());
  }
  return out;
}

class TurnSnapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    repo_ = fs::canonical(dir_.path()) / "repo";
    diff_sync::testing::seed_repo(repo_);
    // A data folder whose path holds ":" is handed to git as a quoted alternates entry.
    data_ = fs::canonical(dir_.path()) / "data:dir";
    diff_sync::DiffSyncConfig config;
    config.device_id = "this-device";
    config.data_dir = data_;
    service_ = diff_sync::DiffSyncService::create(io_.get_executor(), config);
  }
  void TearDown() override {
    run(service_->stop());
    service_.reset();
    while (!util::wait_for_blocking_jobs(10ms)) io_.poll();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    while (!out) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(10ms);
    }
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    while (!done) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(10ms);
    }
  }
  bool run_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(10ms);
    }
    return done();
  }
  // The paths of the turn diff of chat "chat".
  std::vector<std::string> turn_paths() {
    auto turn = diff_sync::require_turn(
        diff_sync::turn_for_checkout(diff_sync::last_turn(*service_, "chat"), repo_));
    EXPECT_TRUE(turn) << to_string(turn.error());
    if (!turn) return {};
    auto diff = run(diff_sync::turn_diff(service_, repo_, *turn));
    EXPECT_TRUE(diff) << to_string(diff.error());
    if (!diff) return {};
    std::vector<std::string> out;
    for (const auto& file : diff->files) out.push_back(file.path);
    return out;
  }
  fs::path instance_folder() const { return data_ / "turn-snapshots" / process_folder_name(); }
  std::size_t stores() const {
    std::error_code ec;
    auto it = fs::directory_iterator(instance_folder(), ec);
    if (ec) return 0;
    return static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
  }

  harness::testing::TempDir dir_;
  fs::path repo_, data_;
  asio::io_context io_;
  diff_sync::DiffSyncServicePtr service_;
};

TEST_F(TurnSnapshots, TurnDiffShowsOnlyWhatChangedSinceTheTurnBeganAndLeavesTheRepositoryAlone) {
  write_file(repo_ / "a.txt", "edited before the turn\n");
  write_file(repo_ / ".gitignore", "*.log\n");
  write_file(repo_ / "notes/todo.txt", "untracked before\n");
  write_file(repo_ / "build.log", "ignored\n");
  const auto before = repository_bytes(repo_ / ".git");

  request_turn_snapshot(service_, "chat", (repo_ / "notes").string());
  ASSERT_TRUE(run_until([&] { return service_->turns.contains("chat"); }));
  EXPECT_EQ(service_->turns.at("chat").checkout_root, repo_);
  EXPECT_TRUE(turn_paths().empty());

  write_file(repo_ / "old.txt", "changed by the turn\n");
  write_file(repo_ / "notes/new.txt", "made by the turn\n");
  write_file(repo_ / "more.log", "still ignored\n");
  fs::remove(repo_ / "notes/todo.txt");
  EXPECT_EQ(turn_paths(), (std::vector<std::string>{"notes/new.txt", "notes/todo.txt", "old.txt"}));

  // Snapshots and turn diffs wrote nothing of the repository: index, refs, objects.
  EXPECT_EQ(repository_bytes(repo_ / ".git"), before);
}

TEST_F(TurnSnapshots, UntrackedContentPastTheBudgetIsLeftOutAndStaysOut) {
  { std::ofstream big(repo_ / "huge.bin", std::ios::binary); }
  fs::resize_file(repo_ / "huge.bin", kLargestFile + 1024 * 1024);
  write_file(repo_ / "small.txt", "kept\n");
  fs::create_directories(repo_ / "deps");
  for (int i = 0; i <= 10000; ++i) std::ofstream(repo_ / "deps" / std::to_string(i));

  auto first = run(snapshot_with_timeout(service_, repo_, std::nullopt));
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_EQ(*first->excluded, (std::vector<std::string>{"deps/", "huge.bin"}));
  auto listed = [&](const TurnSnapshot& snapshot) {
    repos::GitRunOptions options;
    diff_sync::set_object_store_env(snapshot.store->object_store(), options);
    std::vector<std::string> args = {"ls-tree", "-r", "--name-only", snapshot.tree};
    auto ran = run(repos::run_git_exit(std::move(args), repo_, std::move(options)));
    EXPECT_TRUE(ran && ran->success());
    return ran ? ran->out : std::string();
  };
  EXPECT_EQ(listed(*first), "a.txt\nold.txt\nsmall.txt\n");

  // Shrunk below the limits, what the base left out is still left out of a snapshot on it.
  fs::remove_all(repo_ / "deps");
  write_file(repo_ / "deps/one", "1\n");
  fs::resize_file(repo_ / "huge.bin", 10);
  auto second = run(snapshot_with_timeout(service_, repo_, *first));
  ASSERT_TRUE(second) << to_string(second.error());
  EXPECT_EQ(*second->excluded, (std::vector<std::string>{"deps/", "huge.bin"}));
  EXPECT_EQ(listed(*second), "a.txt\nold.txt\nsmall.txt\n");
  EXPECT_EQ(stores(), 2u);

  // A store goes once nothing holds it; the base lives as long as the store built on it.
  first.value().store.reset();
  EXPECT_EQ(stores(), 2u);
  second.value().store.reset();
  first = std::unexpected(diff_sync::DiffError{});
  second = std::unexpected(diff_sync::DiffError{});
  ASSERT_TRUE(run_until([&] { return stores() == 0; }));
}

// Under umask 000 a store is owner-only like the rest of the data folder: its folders 0700 (the
// object folders git makes included), the objects git writes read-only to their owner alone;
// a snapshot on a base the same.
TEST_F(TurnSnapshots, StoresAreOwnerOnlyWhateverTheUmask) {
  const util::testing::UmaskFor open(0);
  write_file(repo_ / "before.txt", "made before the turn\n");
  auto first = run(snapshot_with_timeout(service_, repo_, std::nullopt));
  ASSERT_TRUE(first) << to_string(first.error());
  write_file(repo_ / "during.txt", "made by the turn\n");
  auto second = run(snapshot_with_timeout(service_, repo_, *first));
  ASSERT_TRUE(second) << to_string(second.error());
  std::size_t objects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data_ / "turn-snapshots")) {
    const fs::perms mode = entry.symlink_status().permissions();
    if (entry.is_directory()) {
      EXPECT_EQ(mode, fs::perms::owner_all) << entry.path();
      continue;
    }
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all | fs::perms::owner_exec),
              fs::perms::none)
        << entry.path();
    if (entry.path().parent_path().parent_path().filename() == "objects") {
      ++objects;
      EXPECT_EQ(mode, fs::perms::owner_read) << entry.path();
    }
  }
  // Each snapshot wrote the object of its new file, and the tree holding it.
  EXPECT_GE(objects, 4u);
}

TEST_F(TurnSnapshots, TheLatestRequestDecidesFailuresRemoveTheRecordAndTimeoutsLeaveNoStore) {
  // A slow first request (many untracked files) and a quick second one in another checkout:
  // however they finish, the second decides.
  const fs::path other = fs::canonical(dir_.path()) / "other";
  diff_sync::testing::seed_repo(other);
  for (int i = 0; i < 3000; ++i) write_file(repo_ / "many" / std::to_string(i), "x");
  request_turn_snapshot(service_, "chat", repo_.string());
  request_turn_snapshot(service_, "chat", other.string());
  ASSERT_TRUE(
      run_until([&] { return service_->turns.contains("chat") && service_->tasks.size() == 0; }));
  EXPECT_EQ(service_->turns.at("chat").checkout_root, other);
  EXPECT_FALSE(diff_sync::turn_for_checkout(diff_sync::last_turn(*service_, "chat"), repo_));

  // A folder that is no checkout removes the chat's record.
  request_turn_snapshot(service_, "chat", dir_.path().string());
  ASSERT_TRUE(run_until([&] { return !service_->turns.contains("chat"); }));
  EXPECT_EQ(diff_sync::require_turn(std::nullopt).error().kind, diff_sync::DiffError::Kind::NoTurn);

  diff_sync::DiffSyncConfig config = service_->config();
  config.snapshot_limit = 0ms;
  auto hasty = diff_sync::DiffSyncService::create(io_.get_executor(), config);
  auto timed_out = run(snapshot_with_timeout(hasty, repo_, std::nullopt));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, diff_sync::DiffError::Kind::SnapshotTimedOut);
  EXPECT_EQ(to_string(timed_out.error()), "turn snapshot timed out after 0s");
  ASSERT_TRUE(run_until([&] { return hasty->tasks.size() == 0 && stores() == 0; }));
  run(hasty->stop());
}

// A snapshot past its limit once left its `git add` running, still writing objects into the
// store after the caller was told it timed out; the git is now killed with the answer and the
// store goes with the snapshot.
TEST_F(TurnSnapshots, ASnapshotPastItsLimitKillsItsGitAndLeavesNoStore) {
  const fs::path bin = fs::canonical(dir_.path()) / "bin";
  const fs::path pid_file = fs::canonical(dir_.path()) / "add.pid";
  std::string real_git;
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (real_git.empty() && ::access((fs::path(dir) / "git").c_str(), X_OK) == 0)
      real_git = (fs::path(dir) / "git").string();
  }
  ASSERT_FALSE(real_git.empty());
  // A git whose add never finishes: it records its pid and sleeps until killed.
  fs::create_directories(bin);
  dir_.script("bin/git", "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = add ]; then echo $$ > " +
                             pid_file.string() + "; exec sleep 600; fi\ndone\nexec " + real_git +
                             " \"$@\"\n");
  const char* inherited = std::getenv("PATH");
  repos::testing::PathGuard path(bin.string() + ":" + (inherited ? inherited : "/usr/bin:/bin"));

  diff_sync::DiffSyncConfig config = service_->config();
  config.snapshot_limit = 3s;
  auto hasty = diff_sync::DiffSyncService::create(io_.get_executor(), config);
  auto timed_out = run(snapshot_with_timeout(hasty, repo_, std::nullopt));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(to_string(timed_out.error()), "turn snapshot timed out after 3s");
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0) << "git add had not started within the limit";
  const bool reaped = run_until([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  if (!reaped) ::kill(pid, SIGKILL);
  EXPECT_TRUE(reaped) << "git add still runs after the timed-out answer";
  // No store is left, and with it no index git was writing.
  ASSERT_TRUE(run_until([&] { return hasty->tasks.size() == 0 && stores() == 0; }));
  run(hasty->stop());
}

// Turn ends that come while a record file is being written wait as one write for their chat,
// and that write carries the chat's latest record.
TEST_F(TurnSnapshots, TurnEndsDuringARecordWriteWaitAsOneWriteOfTheLatestRecord) {
  const fs::path other = fs::canonical(dir_.path()) / "other";
  diff_sync::testing::seed_repo(other);
  auto held = service_->record_writes.try_lock();
  ASSERT_TRUE(held);
  for (const fs::path& root : {repo_, other, repo_, other}) {
    request_turn_snapshot(service_, "chat", root.string());
    ASSERT_TRUE(run_until([&] {
      return service_->turn_requests.empty() && service_->turns.contains("chat") &&
             service_->turns.at("chat").checkout_root == root;
    }));
  }
  EXPECT_EQ(service_->record_writes_waiting, (std::set<std::string>{"chat"}));
  EXPECT_EQ(service_->tasks.size(), 1u);

  held.reset();
  ASSERT_TRUE(run_until([&] { return service_->tasks.size() == 0; }));
  EXPECT_TRUE(service_->record_writes_waiting.empty());
  auto records = load_turn_records(data_, [](const std::string&) { return true; });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().chat_id, "chat");
  EXPECT_EQ(records.front().checkout_root, other);

  // A turn end after the write began queues the next write.
  request_turn_snapshot(service_, "chat", repo_.string());
  ASSERT_TRUE(
      run_until([&] { return service_->tasks.size() == 0 && service_->turn_requests.empty(); }));
  records = load_turn_records(data_, [](const std::string&) { return true; });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().checkout_root, repo_);
}

TEST(TurnSnapshotStores, StartUpRemovesEarlierProcessesFoldersAndStrayFiles) {
  harness::testing::TempDir dir;
  const fs::path folder = dir.path() / "turn-snapshots";
  write_file(folder / "123-456" / "store" / "objects" / "ab" / "cd", "x");
  write_file(folder / "stray", "x");
  write_file(folder / process_folder_name() / "live" / "objects" / "ef", "x");
  clear_stale_stores(folder);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{process_folder_name()});
  EXPECT_TRUE(process_folder_name().starts_with(std::to_string(::getpid()) + "-"));
  clear_stale_stores(dir.path() / "missing");  // no folder: nothing to do, no failure
}

// A turn the engine's end cut off is resumed by the next engine: its turn diff still shows what
// changed since the turn began, not since the resume.
TEST_F(TurnSnapshots, AResumedTurnKeepsTheSnapshotItsFirstEngineTook) {
  request_turn_snapshot(service_, "chat", repo_.string());
  ASSERT_TRUE(run_until([&] {
    return service_->turns.contains("chat") && service_->tasks.size() == 0 &&
           !fs::is_empty(turn_records_folder(data_));
  }));
  write_file(repo_ / "b.txt", "written before the engine ended\n");
  const fs::path store = service_->turns.at("chat").snapshot.store->dir();
  run(service_->stop());
  service_ = diff_sync::DiffSyncService::create(io_.get_executor(), service_->config());
  EXPECT_TRUE(fs::is_directory(store / "objects"));

  std::vector<std::string> asked;
  restore_turn_records(service_, [&](const std::string& chat) {
    asked.push_back(chat);
    return true;
  });
  request_turn_snapshot(service_, "chat", repo_.string(), true);
  ASSERT_TRUE(run_until([&] {
    return service_->turns_restored->get() && service_->tasks.size() == 0 &&
           service_->turns.contains("chat");
  }));
  EXPECT_EQ(asked, std::vector<std::string>{"chat"});
  EXPECT_EQ(service_->turns.at("chat").snapshot.store->dir(), store);
  EXPECT_EQ(turn_paths(), std::vector<std::string>{"b.txt"});

  // The chat's next turn starts from now, and the resumed turn's store goes.
  request_turn_snapshot(service_, "chat", repo_.string());
  ASSERT_TRUE(run_until([&] {
    return service_->tasks.size() == 0 && !service_->turn_requests.contains("chat") &&
           service_->turns.at("chat").snapshot.store->dir() != store;
  }));
  EXPECT_TRUE(turn_paths().empty());
  EXPECT_TRUE(run_until([&] { return !fs::exists(store); }));
}

// What an earlier engine left: records are kept only with their own store folder and a chat
// that still exists, and the sweep keeps exactly the stores such records name.
TEST(TurnSnapshotStores, StartUpKeepsTheStoresOfUsableRecordsOnly) {
  harness::testing::TempDir dir;
  const fs::path data = fs::canonical(dir.path());
  const fs::path folder = data / "turn-snapshots";
  const auto stored = [&](const std::string& chat, const fs::path& store) {
    StoredTurn turn;
    turn.chat_id = chat;
    turn.checkout_root = data / "repo";
    turn.tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    turn.store_dir = store;
    turn.excluded = {"big.bin"};
    turn.recorded_seconds = 1700000000;
    turn.recorded_nanos = 5;
    EXPECT_TRUE(save_turn_record(data, chat, turn));
    return turn;
  };
  const fs::path kept = folder / "123-456" / "kept";
  const fs::path of_deleted_chat = folder / "123-456" / "deleted";
  const fs::path outside = data / "precious";
  for (const auto& store : {kept, of_deleted_chat, folder / "123-456" / "orphan", outside})
    write_file(store / "objects" / "ab", "x");
  const StoredTurn good = stored("live-chat", kept);
  stored("deleted-chat", of_deleted_chat);
  stored("gone-store", folder / "123-456" / "missing");
  stored("outside", outside);
  write_file(turn_records_folder(data) / "garbage.json", "{not json");

  auto loaded =
      load_turn_records(data, [](const std::string& chat) { return chat != "deleted-chat"; });
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(turn_record_text(loaded.front()), turn_record_text(good));
  EXPECT_EQ(std::distance(fs::directory_iterator(turn_records_folder(data)), {}), 1);
  const TurnRecord record = loaded.front().to_record();
  EXPECT_EQ(record.snapshot.store->dir(), kept);
  EXPECT_EQ(*record.snapshot.excluded, std::vector<std::string>{"big.bin"});

  clear_stale_stores(folder, store_folders(loaded));
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_directory() && entry.path().filename() != "objects")
      left.push_back(entry.path().lexically_relative(folder).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"123-456", "123-456/kept", "records"}));
  EXPECT_TRUE(fs::exists(outside / "objects" / "ab"));

  // The temporary folder goes with the test; no removal of the store races it.
  record.snapshot.store->keep_on_disk();
}

TEST(TurnSnapshotStores, AlternatesEntriesAreQuotedOnlyWhenGitWouldMisreadThem) {
  struct Case {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"/data/objects", "/data/objects"},     {"/data:dir/objects", "\"/data:dir/objects\""},
      {"\"start", "\"\\\"start\""},           {"/back\\slash:x", "\"/back\\\\slash:x\""},
      {"/not\xff utf8:x", "/not\xff utf8:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_alternate(c.path), c.quoted) << c.path;
}

}  // namespace
}  // namespace rovedizi::turn_snapshot
