#include "engine/checkouts/diffs/sync_loop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include <boost/asio/io_context.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include "engine/checkouts/diffs/live_watch.h"
#include "engine/checkouts/diffs/testing/diff_fixture.h"
#include "registry/chat_list.h"
#include "registry/registry.h"
#include "util/blocking.h"
#include "util/testing/log_capture.h"

namespace rovedizi::diff_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::finish;
using testing::write_file;

// Runs `task` until it completes (the service's own tasks keep the context busy for ever).
template <class T>
T finish(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  while (!out) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  return std::move(*out);
}

ChatsSnapshot snapshot(std::vector<registry::Chat> chats) {
  return std::make_shared<const registry::ChatList>(std::move(chats));
}

class SyncPass : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    repo_ = fs::canonical(dir_.path()) / "repo";
    testing::seed_repo(repo_);
    DiffSyncConfig config;
    config.device_id = "this-device";
    config.now = [this] { return now_; };
    config.debounce = 1ms;
    service_ = DiffSyncService::create(io_.get_executor(), config);
  }
  void TearDown() override {
    finish(io_, service_->stop());
    // Pool jobs still in flight (a capture's file work) must not outlive the context.
    while (!util::wait_for_blocking_jobs(10ms)) io_.poll();
  }
  registry::Chat chat(std::string id, std::string device = "this-device") {
    registry::Chat c;
    c.id = std::move(id);
    c.device_id = std::move(device);
    c.cwd = repo_.string();
    return c;
  }
  void pass(std::vector<registry::Chat> chats) {
    finish(io_, sync_pass(service_, snapshot(std::move(chats)), false));
  }
  // Runs the engine loop until `done` holds or 10 s pass.
  bool run_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(10ms);
    }
    return done();
  }

  harness::testing::TempDir dir_;
  boost::asio::io_context io_;
  fs::path repo_;
  Clock::time_point now_ = Clock::now();
  DiffSyncServicePtr service_;
};

TEST_F(SyncPass, FollowsLocalChatsPublishesAndLetsGoAfterTheGrace) {
  fs::create_directories(repo_ / "sub");
  auto in_sub = chat("two");
  in_sub.cwd = (repo_ / "sub").string();
  write_file(repo_ / "a.txt", "changed\n");
  pass({chat("one"), in_sub, chat("elsewhere", "other-device")});
  ASSERT_EQ(service_->tracked.size(), 1u);
  auto entry = service_->tracked.begin()->second;
  EXPECT_EQ(entry->chats.size(), 2u);
  ASSERT_TRUE(run_until([&] { return !service_->diff_list()->empty(); }));
  const auto& diff = service_->diff_list()->front();
  EXPECT_EQ(diff.deviceId, "this-device");
  EXPECT_EQ(diff.files.size(), 1u);
  ASSERT_TRUE(run_until([&] { return !service_->status_list()->empty(); }));
  EXPECT_EQ(service_->status_list()->front().entries.size(), 1u);

  // An identical status wakes nobody; a changed flag replaces it.
  auto statuses = service_->statuses();
  const auto current = service_->status_list()->front();
  const auto version = statuses.version();
  publish_status(*service_, current.checkoutId, current.entries, current.complete);
  EXPECT_EQ(statuses.version(), version);
  publish_status(*service_, current.checkoutId, current.entries, !current.complete);
  EXPECT_EQ(statuses.version(), version + 1);
  publish_status(*service_, "untracked-checkout", {}, true);
  EXPECT_EQ(service_->status_list()->size(), 1u);

  pass({});
  EXPECT_EQ(service_->tracked.size(), 1u) << "kept through the unclaimed grace";
  now_ += 119s;
  pass({});
  EXPECT_EQ(service_->tracked.size(), 1u);
  now_ += 1s;
  pass({});
  EXPECT_TRUE(service_->tracked.empty());
  EXPECT_TRUE(service_->diff_list()->empty());
  EXPECT_TRUE(service_->status_list()->empty());
}

TEST_F(SyncPass, ArchivedChatsFollowOnlyWhileSomeoneWatchesThem) {
  auto archived = chat("old");
  archived.archived = true;
  service_->current_chats = [archived] { return std::vector<registry::Chat>{archived}; };
  pass({archived});
  EXPECT_TRUE(service_->tracked.empty());
  {
    auto guard = acquire_interest(service_, "old");
    EXPECT_TRUE(service_->wake_pending);
    pass({archived});
    EXPECT_EQ(service_->tracked.size(), 1u);
  }
  now_ += 29s;
  pass({archived});
  EXPECT_EQ(service_->tracked.size(), 1u) << "inside the interest grace";
  now_ += 1s;
  pass({archived});
  EXPECT_TRUE(service_->tracked.empty()) << "its only chat is archived: removed at once";
}

TEST_F(SyncPass, TurnRecordsStayWithTheChatsOfTheCurrentList) {
  // "made" came after the pass took its list; "archived" is archived and unwatched; "deleted"
  // is in no list.
  auto archived = chat("archived");
  archived.archived = true;
  const auto current = snapshot({chat("one"), chat("made"), archived});
  service_->current_chat_list = [current] { return current; };
  for (const char* id : {"one", "made", "archived", "deleted"}) service_->turns[id] = TurnRecord{};
  pass({chat("one"), archived});
  std::set<std::string> kept;
  for (const auto& [id, turn] : service_->turns) kept.insert(id);
  EXPECT_EQ(kept, (std::set<std::string>{"made", "one"}));
}

TEST_F(SyncPass, IdentityIsKeptThroughATransientFailureAndDroppedWhenTheFolderGoes) {
  const std::string cwd = repo_.string();
  auto first = finish(io_, resolve_checkout_identity(service_, cwd, true));
  ASSERT_TRUE(first);
  fs::rename(repo_ / ".git", repo_ / "git-away");
  auto kept = finish(io_, resolve_checkout_identity(service_, cwd, true));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->checkout_id, first->checkout_id);
  fs::remove_all(repo_);
  auto gone = finish(io_, resolve_checkout_identity(service_, cwd, true));
  EXPECT_FALSE(gone);
  EXPECT_FALSE(service_->identity_memo.contains(cwd));
}

// Chats whose folders are not there (new chats' folders before their first turn) beside one in
// a checkout: only the checkout is followed and remembered, in ordinary and forced passes, and a
// remembered folder that goes is forgotten at the next forced pass.
TEST_F(SyncPass, ChatsWhoseFolderIsNotThereAreNotFollowed) {
  std::vector<registry::Chat> chats;
  for (int i = 0; i < 30; ++i) {
    auto missing = chat("new-" + std::to_string(i));
    missing.cwd = (dir_.path() / "not-yet" / std::to_string(i)).string();
    chats.push_back(missing);
  }
  auto relative = chat("relative");
  relative.cwd = "~/.no-such-folder/chat";
  chats.push_back(relative);
  chats.push_back(chat("in-repo"));
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced pass" : "ordinary pass");
    finish(io_, sync_pass(service_, snapshot(chats), force));
    EXPECT_EQ(service_->tracked.size(), 1u);
    ASSERT_EQ(service_->identity_memo.size(), 1u);
    EXPECT_EQ(service_->identity_memo.begin()->first, repo_.string());
  }
  fs::remove_all(repo_);
  finish(io_, sync_pass(service_, snapshot(chats), false));
  EXPECT_EQ(service_->identity_memo.size(), 1u) << "an ordinary pass trusts what it remembers";
  util::testing::LogCapture logs;
  finish(io_, sync_pass(service_, snapshot(chats), true));
  EXPECT_TRUE(service_->identity_memo.empty());
  // Only the remembered checkout is reported gone, not the folders that never were there.
  EXPECT_EQ(logs.count("diff-sync: checkout gone"), 1u) << logs.text();
}

// A chat's stored folder is read as its runs read it: "~/rest" under the home folder, a scratch
// path under the data folder's scratch root; without a home folder "~" stays as written.
TEST_F(SyncPass, FoldersUnderHomeAndScratchAreTheFoldersTheRunsUse) {
  const fs::path home = fs::canonical(dir_.path()) / "home";
  const fs::path data = fs::canonical(dir_.path()) / "data";
  testing::seed_repo(home / "proj");
  testing::seed_repo(data / "scratch" / "2026-12-30-abc");
  DiffSyncConfig config;
  config.device_id = "this-device";
  config.data_dir = data;
  config.home = home.string();
  config.debounce = 1ms;
  finish(io_, service_->stop());
  service_ = DiffSyncService::create(io_.get_executor(), config);

  auto in_home = chat("in-home");
  in_home.cwd = "~/proj";
  auto in_scratch = chat("in-scratch");
  in_scratch.cwd = "~/.rovedizi/scratch/2026-12-30-abc";
  auto home_itself = chat("home-itself");
  home_itself.cwd = "~";
  pass({in_home, in_scratch, home_itself});
  std::set<std::string> remembered;
  for (const auto& [folder, identity] : service_->identity_memo) remembered.insert(folder);
  EXPECT_EQ(remembered, (std::set<std::string>{(home / "proj").string(),
                                               (data / "scratch" / "2026-12-30-abc").string()}));
  EXPECT_EQ(service_->tracked.size(), 2u);

  // A chat that comes later in the same folder joins its checkout.
  auto later = chat("later");
  later.cwd = "~/proj/";
  pass({in_home, in_scratch, home_itself, later});
  std::size_t chats = 0;
  for (const auto& [id, entry] : service_->tracked) chats += entry->chats.size();
  EXPECT_EQ(service_->tracked.size(), 2u);
  EXPECT_EQ(chats, 3u);
}

// A row seen without its folder: when the folder appears but the row comes again unchanged, an
// ordinary pass trusts the earlier look; a changed row, a forced pass, or another chat in the
// same folder makes the pass look again.
TEST_F(SyncPass, ARowSeenWithoutItsFolderIsLookedForAgainOnlyWhenSomethingChanged) {
  using Row = registry::ChatList::Row;
  const fs::path later = fs::canonical(dir_.path()) / "later";
  auto row = [&](std::string id, std::optional<std::string> title = std::nullopt) {
    auto c = chat(std::move(id));
    c.cwd = later.string();
    c.title = std::move(title);
    return std::make_shared<const registry::Chat>(std::move(c));
  };
  auto list = [](std::vector<Row> rows) {
    return std::make_shared<const registry::ChatList>(std::move(rows));
  };
  struct Case {
    std::string name;
    bool force;
    std::function<std::vector<Row>(const Row&)> next;  // the rows of the second pass
    std::set<std::string> followed;                    // the chats followed after it
  };
  const std::vector<Case> cases{
      {"the same row", false, [](const Row& r) { return std::vector<Row>{r}; }, {}},
      {"the same row beside another chat elsewhere",
       false,
       [&](const Row& r) {
         auto other = std::make_shared<const registry::Chat>(chat("b-elsewhere"));
         return std::vector<Row>{r, other};
       },
       {"b-elsewhere"}},
      {"the row changed",
       false,
       [&](const Row&) { return std::vector<Row>{row("a-new", "titled")}; },
       {"a-new"}},
      {"a forced pass", true, [](const Row& r) { return std::vector<Row>{r}; }, {"a-new"}},
      {"another chat in the folder",
       false,
       [&](const Row& r) {
         return std::vector<Row>{r, row("b-same-folder")};
       },
       {"a-new", "b-same-folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(later);
    DiffSyncConfig config;
    config.device_id = "this-device";
    config.now = [this] { return now_; };
    auto service = DiffSyncService::create(io_.get_executor(), config);
    const Row first = row("a-new");
    finish(io_, sync_pass(service, list({first}), false));
    EXPECT_TRUE(service->tracked.empty());
    testing::seed_repo(later);
    finish(io_, sync_pass(service, list(c.next(first)), c.force));
    std::set<std::string> followed;
    for (const auto& [id, entry] : service->tracked)
      for (const auto& followed_chat : entry->chats) followed.insert(followed_chat.id);
    EXPECT_EQ(followed, c.followed);
    finish(io_, service->stop());
  }
}

// The chat list as the engine lists it, change by change (unchanged rows and chunks shared with
// the list before), followed by one service pass after pass: after every kind of change it
// follows, notes and writes what a service seeing that list for the first time does.
TEST_F(SyncPass, PassesOverAChangingListEndAsAFirstPassOverItDoes) {
  registry::Registry replica("this-device");
  replica.local_only = true;
  std::int64_t clock = 1'000;
  replica.wall_clock = [&clock] { return clock; };
  const fs::path plain = fs::canonical(dir_.path()) / "plain";
  fs::create_directories(plain);
  auto put = [&](std::string id, std::string cwd, std::string device = "this-device") {
    registry::FieldMap set;
    set["id"] = id;
    set["deviceId"] = std::move(device);
    set["cwd"] = std::move(cwd);
    registry::write_field(replica, "chats", id, registry::OpKind::Upsert, std::move(set));
  };
  auto update = [&](const std::string& id, const char* field, boost::json::value value) {
    registry::FieldMap set;
    set[field] = std::move(value);
    registry::write_field(replica, "chats", id, registry::OpKind::Update, std::move(set));
  };
  auto scratch = [&](int i) { return (dir_.path() / "not-yet" / std::to_string(i)).string(); };
  for (int i = 0; i < 200; ++i) put("new-" + std::to_string(1000 + i), scratch(i));
  for (const char* id : {"repo-a", "repo-b"}) put(id, repo_.string());
  put("far-0", repo_.string(), "other-device");
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"a new chat whose folder is not there yet", [&] { put("new-2000", scratch(2000)); }},
      {"a new chat in the checkout", [&] { put("repo-c", repo_.string()); }},
      {"a chat without a folder renamed", [&] { update("new-1100", "title", "renamed"); }},
      {"a chat in the checkout renamed", [&] { update("repo-a", "title", "renamed"); }},
      {"a chat in the checkout archived", [&] { update("repo-b", "archived", true); }},
      {"a chat without a folder deleted",
       [&] {
         registry::delete_rows(replica, {{"chats", "new-1050"}});
       }},
      {"another device's chat in the checkout",
       [&] { put("far-1", repo_.string(), "other-device"); }},
      {"a new chat in a folder that is no checkout", [&] { put("plain-a", plain.string()); }},
      {"a chat without a folder moved into the checkout",
       [&] { update("new-1150", "cwd", boost::json::value(repo_.c_str())); }},
      {"a chat in the checkout deleted",
       [&] {
         registry::delete_rows(replica, {{"chats", "repo-c"}});
       }},
      {"every chat in the checkout gone",
       [&] {
         registry::delete_rows(replica, {{"chats", "repo-a"}, {"chats", "new-1150"}});
       }},
      {"nothing", [] {}},
  };
  // The checkouts followed with their chats (one that lost its chats waits out its grace in
  // the service that followed it, and is left out), and what the pass noted of each chat.
  struct Outcome {
    std::map<std::string, std::set<std::string>> followed;
    std::map<std::string, std::uint8_t> notes;
    bool operator==(const Outcome&) const = default;
  };
  auto outcome = [](const DiffSyncService& service) {
    Outcome out;
    for (const auto& [id, entry] : service.tracked) {
      if (entry->unclaimed_since) continue;
      auto& chats = out.followed[id];
      for (const auto& followed : entry->chats) chats.insert(followed.id);
    }
    for (const auto& [row, note] : service.row_notes) out.notes[row->id] = note;
    return out;
  };
  registry::TypedCache<registry::Chat> cache;
  auto listed = [&] {
    return std::make_shared<const registry::ChatList>(registry::list_chat_rows(replica, cache));
  };
  finish(io_, sync_pass(service_, listed(), false));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock += 1;
    step.change();
    const auto list = listed();
    finish(io_, sync_pass(service_, list, false));
    DiffSyncConfig config;
    config.device_id = "this-device";
    config.now = [this] { return now_; };
    auto first = DiffSyncService::create(io_.get_executor(), config);
    finish(io_, sync_pass(first, list, false));
    EXPECT_EQ(outcome(*service_), outcome(*first));
    finish(io_, first->stop());
  }
}

// Each folder is answered as a look of its own would answer it, whether its parent holds other
// asked folders or not, is missing, is a file, or is reached through a link.
TEST(MissingFolders, AnswerAsALookOfEachFolderWould) {
  harness::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "here" / "a");
  fs::create_directories(root / "here" / "b");
  std::ofstream(root / "here" / "file") << "x";
  std::ofstream(root / "plain") << "x";
  fs::create_directory_symlink(root / "here", root / "link");
  fs::create_symlink(root / "nowhere", root / "here" / "dangling");
  struct Case {
    std::string folder;
    bool missing;
  };
  const std::vector<Case> cases{
      {(root / "here" / "a").string(), false},
      {(root / "here" / "b").string(), false},
      {(root / "here" / "file").string(), false},  // a file is there, as for stat
      {(root / "here" / "dangling").string(), true},
      {(root / "here" / "gone").string(), true},
      {(root / "here" / "a").string() + "/", false},
      {(root / "here" / ".").string(), false},
      {(root / "link" / "a").string(), false},
      {(root / "link" / "gone").string(), true},
      {(root / "absent" / "x").string(), true},
      {(root / "absent" / "y").string(), true},
      {(root / "absent" / "..").string(), true},
      {(root / "plain" / "x").string(), true},  // under a file
      {(root / "plain" / "y").string(), true},
      {"~/.no-such-folder/one", true},
      {"~/.no-such-folder/two", true},
      {"relative-name-only", true},
      {"/", false},
  };
  std::vector<std::string_view> folders;
  for (const auto& c : cases) folders.push_back(c.folder);
  // Asked alone, then all together (parents shared by several folders), twice over.
  for (const auto& c : cases) {
    const std::vector<std::string_view> one{c.folder};
    EXPECT_EQ(missing_folders(one), std::vector<bool>{c.missing}) << c.folder << " alone";
  }
  folders.insert(folders.end(), folders.begin(), folders.end());
  const auto gone = missing_folders(folders);
  ASSERT_EQ(gone.size(), folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i)
    EXPECT_EQ(gone[i], cases[i % cases.size()].missing) << folders[i] << " together";
}

TEST(LiveWatch, TreesPastEightThousandDirectoriesAreTooLarge) {
  harness::testing::TempDir dir;
  for (std::size_t i = 0; i < kLiveWatchDirectoryLimit; ++i)
    fs::create_directory(dir.path() / std::to_string(i));
  EXPECT_FALSE(tree_too_large(dir.path()));
  fs::create_directory(dir.path() / "0" / "one-more");
  EXPECT_TRUE(tree_too_large(dir.path()));
}

// A followed chat's row gets its checkout's id once: not again while it holds that id, and not
// at all when the row went after the pass took its list.
TEST_F(SyncPass, ThePassWritesTheCheckoutIdIntoTheChatRowOnce) {
  auto shared = std::make_shared<registry::SharedRegistry>();
  shared->replica = registry::Registry("this-device");
  int announced = 0;
  DiffSyncConfig config;
  config.device_id = "this-device";
  config.debounce = 1ms;
  config.registry = shared;
  config.registry_changed = [&announced] { ++announced; };
  service_ = DiffSyncService::create(io_.get_executor(), config);
  auto row = chat("one");
  auto deleted = chat("deleted");
  {
    std::lock_guard lock(shared->mutex);
    ASSERT_TRUE(registry::upsert_chat(shared->replica, row));
  }
  pass({row, deleted});
  ASSERT_EQ(service_->tracked.size(), 1u);
  const std::string id = service_->tracked.begin()->first;
  std::optional<registry::Chat> stored;
  {
    std::lock_guard lock(shared->mutex);
    stored = registry::get_chat(shared->replica, "one");
    EXPECT_FALSE(registry::row_exists(shared->replica, "chats", "deleted"));
  }
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->checkout_id, id);
  EXPECT_EQ(announced, 1) << "the deleted chat's row is not written";
  finish(io_, sync_pass(service_, snapshot({*stored}), true));
  EXPECT_EQ(announced, 1) << "a row holding the id is not written again";
}

// The loop takes one of its ready triggers at random: a chat list that changes again during
// every pass does not hold off the repair tick, whose forced pass forgets a folder that went
// (ordinary passes trust the identity they remember).
TEST_F(SyncPass, AChatListChangingDuringEveryPassStillLetsTheRepairTickCome) {
  auto chats = std::make_shared<util::Watch<ChatsSnapshot>>(
      util::make_watch<ChatsSnapshot>(io_.get_executor(), snapshot({})));
  auto churn = std::make_shared<bool>(true);
  DiffSyncConfig config;
  config.device_id = "this-device";
  config.debounce = 1ms;
  config.repair_interval = 20ms;
  // Every pass reads the clock: each one sends the list again, as a busy registry would.
  config.now = [chats, churn, executor = io_.get_executor()] {
    if (*churn)
      boost::asio::post(executor, [chats] { chats->sender.send(chats->sender.borrow()); });
    return Clock::now();
  };
  service_ = DiffSyncService::create(io_.get_executor(), config);
  start_diff_sync_loop(service_, chats->sender.subscribe());
  chats->sender.send(snapshot({chat("one")}));
  ASSERT_TRUE(run_until([&] { return service_->identity_memo.contains(repo_.string()); }));
  fs::remove_all(repo_);
  EXPECT_TRUE(run_until([&] { return service_->identity_memo.empty(); }));
  *churn = false;
}

TEST_F(SyncPass, ALiveWatchNudgesOnAnotherProgramsEdit) {
  pass({chat("one")});
  ASSERT_TRUE(run_until([&] { return !service_->diff_list()->empty(); }));
  auto entry = service_->tracked.begin()->second;
  ASSERT_TRUE(run_until([&] { return !entry->registrations.empty(); }));
  EXPECT_EQ(entry->registrations.size(), 1u) << "a normal checkout: the root alone";
  const std::string before = service_->diff_list()->front().checksum;
  // Wait for the watch to be live, then edit as another program would.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; std::chrono::steady_clock::now() < deadline &&
                  service_->diff_list()->front().checksum == before;
       ++i) {
    write_file(repo_ / "a.txt", "edited elsewhere " + std::to_string(i) + "\n");
    auto until = std::chrono::steady_clock::now() + 1s;
    while (service_->diff_list()->front().checksum == before &&
           std::chrono::steady_clock::now() < until)
      io_.run_one_for(10ms);
  }
  EXPECT_NE(service_->diff_list()->front().checksum, before);
}

}  // namespace
}  // namespace rovedizi::diff_sync
