// The change stream and its watcher: burst normalisation, hubs shared per checkout, sequences,
// lag, the repair resync and the end of the native watch, on real folders with inotify.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <thread>

#include "engine/checkouts/workspace/change_hub.h"
#include "engine/checkouts/workspace/watcher.h"
#include "platform/fs_events/fs_events.h"
#include "registry/chats.h"
#include "store/testing/temp_store.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::workspace {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using fs_events::Event;
using fs_events::EventKind;
using fs_events::ModifyKind;
using fs_events::RenameMode;
using rpc_types::ChangeKind;

fs_watch::IntakeItem item(EventKind kind, std::vector<fs::path> paths,
                          ModifyKind modify = ModifyKind::Any,
                          RenameMode rename = RenameMode::Any) {
  Event event;
  event.kind = kind;
  event.modify = modify;
  event.rename = rename;
  event.paths = std::move(paths);
  return {event, std::chrono::steady_clock::now()};
}

std::string describe(const NormalizedBurst& burst) {
  std::string out;
  for (const auto& c : burst.changes) {
    out += std::string(rpc_types::word_of(c.kind)) + ":" + c.path;
    if (c.oldPath) out += "<" + *c.oldPath;
    out += " ";
  }
  if (burst.resync_required) out += "resync";
  return out;
}

TEST(NormalizeBurst, MergesPerPathAndKeepsRenamesAndSavesApart) {
  const fs::path root = "/w";
  struct Case {
    const char* name;
    std::vector<fs_watch::IntakeItem> items;
    std::string expected;
  } cases[] = {
      {"created then written",
       {item(EventKind::Create, {"/w/a"}), item(EventKind::Modify, {"/w/a"}, ModifyKind::Data)},
       "created:a "},
      {"created then removed",
       {item(EventKind::Create, {"/w/a"}), item(EventKind::Remove, {"/w/a"})},
       "removed:a "},
      {"removed then created",
       {item(EventKind::Remove, {"/w/a"}), item(EventKind::Create, {"/w/a"})},
       "created:a "},
      {"atomic save",
       {item(EventKind::Create, {"/w/.rovedizi-save-1.tmp"}),
        item(EventKind::Modify, {"/w/.rovedizi-save-1.tmp"}, ModifyKind::Data),
        item(EventKind::Modify, {"/w/.rovedizi-save-1.tmp", "/w/f"}, ModifyKind::Name,
             RenameMode::Both)},
       "modified:f "},
      {"rename inside",
       {item(EventKind::Modify, {"/w/a", "/w/b"}, ModifyKind::Name, RenameMode::Both)},
       "renamed:b<a "},
      {"rename from outside",
       {item(EventKind::Modify, {"/x/a", "/w/b"}, ModifyKind::Name, RenameMode::Both)},
       ""},
      {"moved out and in",
       {item(EventKind::Modify, {"/w/a"}, ModifyKind::Name, RenameMode::From),
        item(EventKind::Modify, {"/w/b"}, ModifyKind::Name, RenameMode::To)},
       "removed:a created:b "},
      {"git folders in any case",
       {item(EventKind::Modify, {"/w/.git/index"}, ModifyKind::Data),
        item(EventKind::Create, {"/w/sub/.GIT/x"})},
       ""},
      {"sorted bytewise",
       {item(EventKind::Create, {"/w/b"}), item(EventKind::Create, {"/w/a/z"}),
        item(EventKind::Create, {"/w/a"})},
       "created:a created:a/z created:b "},
      {"removed then modified",
       {item(EventKind::Remove, {"/w/a"}), item(EventKind::Modify, {"/w/a"}, ModifyKind::Data)},
       "removed:a "},
      {"renamed then created",
       {item(EventKind::Modify, {"/w/a", "/w/b"}, ModifyKind::Name, RenameMode::Both),
        item(EventKind::Create, {"/w/b"})},
       "renamed:b<a "},
      {"renamed then removed",
       {item(EventKind::Modify, {"/w/a", "/w/b"}, ModifyKind::Name, RenameMode::Both),
        item(EventKind::Remove, {"/w/b"})},
       "removed:b "},
      {"a rename replaces what it lands on",
       {item(EventKind::Remove, {"/w/b"}),
        item(EventKind::Modify, {"/w/a", "/w/b"}, ModifyKind::Name, RenameMode::Both)},
       "renamed:b<a "},
      {"a rename with one path",
       {item(EventKind::Modify, {"/w/a"}, ModifyKind::Name, RenameMode::Both)},
       "modified:a "},
      {"other name changes, other and any kinds",
       {item(EventKind::Modify, {"/w/a"}, ModifyKind::Name, RenameMode::Other),
        item(EventKind::Other, {"/w/b"}), item(EventKind::Any, {"/w/c"}),
        item(EventKind::Modify, {"/w/d"}, ModifyKind::Metadata)},
       "modified:a modified:b modified:c modified:d "},
      {"access", {item(EventKind::Access, {"/w/a"})}, ""},
      {"renames into and out of git folders",
       {item(EventKind::Modify, {"/w/.git/x", "/w/b"}, ModifyKind::Name, RenameMode::Both),
        item(EventKind::Modify, {"/w/a", "/w/.Git/y"}, ModifyKind::Name, RenameMode::Both)},
       ""},
      {"a rename onto a save sibling",
       {item(EventKind::Modify, {"/w/a", "/w/.rovedizi-save-2.tmp"}, ModifyKind::Name,
             RenameMode::Both)},
       ""},
      {"the root itself, outside it and a name that is not UTF-8",
       {item(EventKind::Modify, {"/w"}, ModifyKind::Data), item(EventKind::Create, {"/wx/a"}),
        item(EventKind::Create, {"/w/\xff"})},
       ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(normalize_burst(root, c.items, false)), c.expected) << c.name;
  std::vector<fs_watch::IntakeItem> errors{
      {fs_events::WatchError{}, std::chrono::steady_clock::now()}};
  EXPECT_EQ(describe(normalize_burst(root, errors, false)), "resync");
  // The kernel dropped events (its queue overflowed): what the burst shows is not all there was.
  std::vector<fs_watch::IntakeItem> lost{{Event::rescan_event(), std::chrono::steady_clock::now()}};
  EXPECT_EQ(describe(normalize_burst(root, lost, false)), "resync");
  EXPECT_EQ(describe(normalize_burst(root, {}, true)), "resync");
}

// One watcher task over a hub of its own and an intake the test fills.
class Watcher : public ::testing::Test {
 protected:
  // Spawns the watcher; `done` is set when it ends.
  void start(WatcherSettings settings) {
    asio::co_spawn(io_, run_watcher(hub_, intake_, wake_, true, std::move(settings)),
                   [done = done_](std::exception_ptr) { *done = true; });
  }
  // Queues a created event for the file "f<1000 + i>".
  void create(std::size_t i) {
    intake_->queue_event(item(EventKind::Create, {"/w/f" + std::to_string(1000 + i)}).report);
  }
  std::deque<WorkspaceChangeBatch> batches() {
    std::lock_guard lock(hub_->publication_mutex);
    return hub_->ring;
  }

  asio::io_context io_;
  util::CancelToken service_token_;
  std::shared_ptr<WorkspaceWatchHub> hub_ =
      std::make_shared<WorkspaceWatchHub>(io_.get_executor(), "c", "/w", service_token_);
  std::shared_ptr<WatcherWake> wake_ = make_watcher_wake(io_.get_executor());
  std::shared_ptr<fs_watch::EventIntake> intake_ =
      std::make_shared<fs_watch::EventIntake>(kEventSlots, thread_safe_waker(wake_));
  std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
};

// An intake that overflowed before the watcher read it: the watcher first asks for a resync,
// then publishes what the intake did hold as one burst.
TEST_F(Watcher, AnOverflowedIntakeGivesAResyncThenTheHeldBurst) {
  for (std::size_t i = 0; i <= kEventSlots; ++i) create(i);
  EXPECT_TRUE(intake_->overflow().load());
  start(WatcherSettings{});
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (batches().size() < 2 && std::chrono::steady_clock::now() < until) io_.run_one_for(10ms);
  auto got = batches();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sequence, 1u);
  EXPECT_TRUE(got[0].resyncRequired);
  EXPECT_TRUE(got[0].changes.empty());
  EXPECT_EQ(got[1].sequence, 2u);
  EXPECT_FALSE(got[1].resyncRequired);
  ASSERT_EQ(got[1].changes.size(), kEventSlots);
  EXPECT_EQ(got[1].changes.front().path, "f1000");
  EXPECT_EQ(got[1].changes.back().path, "f1255");
  EXPECT_FALSE(intake_->overflow().load());
  hub_->cancel();
  while (!*done_ && std::chrono::steady_clock::now() < until) io_.run_one_for(10ms);
  EXPECT_TRUE(*done_);
  EXPECT_EQ(batches().size(), 2u);
}

// An overflow while a burst is being collected: that burst requires a resync, and the overflow's
// own wake-up publishes one more resync after it.
TEST_F(Watcher, AnOverflowDuringABurstMarksItAndOneMoreResyncFollows) {
  // The watcher's clock stands still unless the test moves it.
  const auto origin = std::chrono::steady_clock::now();
  auto ahead = std::make_shared<std::chrono::milliseconds>(0);
  WatcherSettings settings;
  settings.now = [origin, ahead] { return origin + *ahead; };
  start(settings);
  create(0);
  io_.poll();  // the watcher takes the first event and waits for more
  for (std::size_t i = 1; i <= kEventSlots + 1; ++i) create(i);
  EXPECT_TRUE(intake_->overflow().load());
  auto step = [&](std::chrono::milliseconds by) {
    *ahead += by;
    wake_now(*wake_);
    io_.restart();
    io_.poll();
  };
  step(std::chrono::milliseconds(50));   // the held events join the burst
  step(std::chrono::milliseconds(200));  // 100 ms of quiet: the burst closes
  auto got = batches();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sequence, 1u);
  EXPECT_TRUE(got[0].resyncRequired);
  EXPECT_EQ(got[0].changes.size(), kEventSlots + 1);
  EXPECT_EQ(got[1].sequence, 2u);
  EXPECT_TRUE(got[1].resyncRequired);
  EXPECT_TRUE(got[1].changes.empty());
  hub_->cancel();
  io_.restart();
  io_.poll();
  EXPECT_TRUE(*done_);
}

// A service over a registry with one projectless chat in a temporary folder.
class Hubs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "folder");
    auto shared = std::make_shared<registry::SharedRegistry>();
    shared->replica = registry::Registry("here");
    registry::Chat chat;
    chat.id = "chat";
    chat.device_id = "here";
    chat.cwd = (root_ / "folder").string();
    registry::write_field(shared->replica, "chats", "chat", registry::OpKind::Upsert,
                          registry::chat_row_fields(chat));
    WorkspaceServiceConfig config;
    config.device_id = "here";
    config.data_dir = root_;
    config.registry = shared;
    config.repair_period = repair_;
    config.watcher_clock = [ahead = ahead_] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead->load());
    };
    service_ = WorkspaceFileService::create(io_.get_executor(), config);
  }
  void TearDown() override { util::testing::run_until_done(io_, service_->shutdown()); }

  std::unique_ptr<WorkspaceChangeSubscription> open() {
    rpc_types::WorkspaceTarget target;
    target.chatId = "chat";
    auto opened =
        util::testing::run_until_complete(io_, open_change_subscription(service_, target));
    EXPECT_TRUE(opened) << (opened ? "" : to_string(opened.error()));
    return opened ? std::move(*opened) : nullptr;
  }

  // Whether the hub has its native watch.
  static bool watched(WorkspaceWatchHub& hub) {
    std::lock_guard lock(hub.native_mutex);
    return hub.native != nullptr;
  }

  // The next item of `stream`, or nothing at its end or after `limit`.
  std::optional<WorkspaceChangeBatch> next(rpc::RpcStream& stream,
                                           std::chrono::milliseconds limit = 5s) {
    // Shared with the read: one that ends after the limit writes into a live slot.
    auto got = std::make_shared<std::optional<std::optional<boost::json::value>>>();
    asio::co_spawn(
        io_, stream.next(),
        [got](std::exception_ptr, std::optional<boost::json::value> v) { *got = std::move(v); });
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (io_.stopped()) io_.restart();
    while (!*got && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(10ms);
      if (io_.stopped()) io_.restart();
    }
    if (!*got || !**got) return std::nullopt;
    const auto& object = (***got).as_object();
    WorkspaceChangeBatch batch;
    batch.sequence = object.at("sequence").to_number<std::uint64_t>();
    batch.resyncRequired = object.at("resyncRequired").as_bool();
    for (const auto& c : object.at("changes").as_array()) {
      WorkspaceFileChange change;
      change.path = std::string(c.at("path").as_string());
      if (auto* op = c.as_object().if_contains("operationId"))
        change.operationId = std::string(op->as_string());
      batch.changes.push_back(change);
    }
    return batch;
  }

  std::chrono::milliseconds repair_{std::chrono::seconds(120)};
  // How far the watchers' clock runs ahead of the steady clock, in milliseconds.
  std::shared_ptr<std::atomic<std::int64_t>> ahead_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  store::testing::TempDir dir_;
  fs::path root_;
  asio::io_context io_;
  WorkspaceFileServicePtr service_;
};

TEST_F(Hubs, FirstItemIsAResyncAndAnotherProgramsWriteFollows) {
  auto subscription = open();
  auto hub = subscription_hub(*subscription);
  auto stream = watch_changes(std::move(subscription));
  auto first = next(*stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 0u);
  EXPECT_TRUE(first->resyncRequired);
  EXPECT_TRUE(first->changes.empty());

  ASSERT_EQ(std::system(("echo hi > " + (root_ / "folder" / "new.txt").string()).c_str()), 0);
  auto batch = next(*stream);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->sequence, 1u);
  ASSERT_EQ(batch->changes.size(), 1u);
  EXPECT_EQ(batch->changes[0].path, "new.txt");
}

TEST_F(Hubs, AContinuousStreamOfWritesGivesABatchAboutEverySecond) {
  auto stream = watch_changes(open());
  ASSERT_TRUE(next(*stream));
  // A write every 20 ms for 3 s never leaves the 100 ms of quiet that closes a burst; only the
  // one-second cap publishes while it lasts, so batches come during the writing, but few.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    const auto until = std::chrono::steady_clock::now() + 3s;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      std::ofstream(root_ / "folder" / "stream.txt") << i;
      std::this_thread::sleep_for(20ms);
    }
    writing = false;
    // One more write once the flag is down: the read the loop below is waiting in may have
    // begun after the cap published the last writes, and this write's batch ends it.
    std::ofstream(root_ / "folder" / "stream.txt") << "end";
  });
  // One read at a time: each batch that arrives while the writer runs is counted.
  int during = 0;
  bool ended = false;
  while (writing && !ended) {
    auto got = std::make_shared<std::optional<std::optional<boost::json::value>>>();
    asio::co_spawn(
        io_, stream->next(),
        [got](std::exception_ptr, std::optional<boost::json::value> v) { *got = std::move(v); });
    while (!*got) {
      io_.restart();
      io_.run_one_for(10ms);
    }
    ended = !**got;
    if (!ended && writing) {
      EXPECT_FALSE((***got).as_object().at("resyncRequired").as_bool());
      ++during;
    }
  }
  writer.join();
  ASSERT_FALSE(ended);
  EXPECT_GE(during, 2);
  // Far fewer than the 150 writes; a loaded machine's stalls of the writer over 100 ms each
  // close a burst of their own, so the bound leaves room for them.
  EXPECT_LT(during, 30);
}

TEST_F(Hubs, StreamsShareAHubAndALaggingStreamGetsOneResync) {
  auto one = open();
  auto hub = subscription_hub(*one);
  auto first = watch_changes(std::move(one));
  ASSERT_TRUE(next(*first));
  for (int i = 0; i < 3; ++i) publish_changes(*hub, false, {});
  auto second_sub = open();
  EXPECT_EQ(subscription_hub(*second_sub), hub);
  auto second = watch_changes(std::move(second_sub));
  EXPECT_EQ(next(*second)->sequence, 3u);
  for (int i = 0; i < 65; ++i) publish_changes(*hub, false, {});
  auto lagged = next(*first);
  ASSERT_TRUE(lagged);
  EXPECT_TRUE(lagged->resyncRequired);
  EXPECT_EQ(lagged->sequence, 68u);
  publish_changes(*hub, false, {});
  EXPECT_EQ(next(*first)->sequence, 69u);
}

TEST_F(Hubs, TwoOpeningsAtOnceEndOnOneHubWithOneNativeWatch) {
  const auto before = fs_events::active_watch_count();
  rpc_types::WorkspaceTarget target;
  target.chatId = "chat";
  using Opened = std::optional<Handled<std::unique_ptr<WorkspaceChangeSubscription>>>;
  auto one = std::make_shared<Opened>();
  auto two = std::make_shared<Opened>();
  for (const auto& out : {one, two})
    asio::co_spawn(
        io_, open_change_subscription(service_, target),
        [out](std::exception_ptr, Handled<std::unique_ptr<WorkspaceChangeSubscription>> opened) {
          *out = std::move(opened);
        });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!(*one && *two) && std::chrono::steady_clock::now() < until) {
    io_.run_one_for(10ms);
    if (io_.stopped()) io_.restart();
  }
  ASSERT_TRUE(*one && **one);
  ASSERT_TRUE(*two && **two);
  auto hub = subscription_hub(****one);
  EXPECT_EQ(subscription_hub(****two), hub);
  EXPECT_EQ(hub->subscribers.load(), 2u);
  EXPECT_EQ(fs_events::active_watch_count(), before + 1);
  std::lock_guard lock(service_->watch_hubs_mutex);
  EXPECT_EQ(service_->watch_hubs.size(), 1u);
}

TEST_F(Hubs, LastStreamEndsTheNativeWatchAndANewHubStartsAtZero) {
  auto before = fs_events::active_watch_count();
  {
    auto sub = open();
    auto hub = subscription_hub(*sub);
    auto stream = watch_changes(std::move(sub));
    ASSERT_TRUE(next(*stream));
    EXPECT_GT(fs_events::active_watch_count(), before);
    publish_changes(*hub, false, {});
  }
  EXPECT_EQ(fs_events::active_watch_count(), before);
  EXPECT_TRUE(service_->watch_hubs.empty());
  auto again = watch_changes(open());
  EXPECT_EQ(next(*again)->sequence, 0u);
}

TEST_F(Hubs, OverBudgetHubHasNoNativeWatchButGetsRepairResyncs) {
  repair_ = 300ms;
  SetUp();
  for (int i = 0; i < 9; ++i) fs::create_directories(root_ / "folder" / std::to_string(i));
  auto config = service_->config();
  config.watch_budget = 8;
  service_ = WorkspaceFileService::create(io_.get_executor(), config);
  auto sub = open();
  auto hub = subscription_hub(*sub);
  EXPECT_FALSE(watched(*hub));
  auto stream = watch_changes(std::move(sub));
  ASSERT_TRUE(next(*stream));
  std::ofstream(root_ / "folder" / "x") << "x";
  auto repair = next(*stream, 3s);
  ASSERT_TRUE(repair);
  EXPECT_TRUE(repair->resyncRequired);
  EXPECT_TRUE(repair->changes.empty());
}

TEST_F(Hubs, WatchedCheckoutGetsARepairResyncEvery120SecondsOfItsClock) {
  auto sub = open();
  auto hub = subscription_hub(*sub);
  EXPECT_TRUE(watched(*hub));
  auto stream = watch_changes(std::move(sub));
  ASSERT_TRUE(next(*stream));
  auto published = [&] {
    std::lock_guard lock(hub->publication_mutex);
    return hub->counter;
  };
  // Runs the clock to `ms` past the start, wakes the watcher and lets it run for a while.
  auto advance = [&](std::int64_t ms) {
    ahead_->store(ms);
    if (hub->wake_watcher) hub->wake_watcher();
    auto until = std::chrono::steady_clock::now() + 300ms;
    io_.restart();
    while (std::chrono::steady_clock::now() < until) {
      io_.run_one_for(10ms);
      if (io_.stopped()) io_.restart();
    }
  };
  advance(110'000);  // short of the period: nothing
  EXPECT_EQ(published(), 0u);
  advance(120'500);
  auto repair = next(*stream);
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->sequence, 1u);
  EXPECT_TRUE(repair->resyncRequired);
  EXPECT_TRUE(repair->changes.empty());
  advance(200'000);  // the next one is a whole period after the last
  EXPECT_EQ(published(), 1u);
  advance(250'000);
  auto again = next(*stream);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sequence, 2u);
  EXPECT_TRUE(again->resyncRequired);
}

TEST_F(Hubs, ShutdownEndsStreamsAndRefusesNewOnes) {
  auto stream = watch_changes(open());
  ASSERT_TRUE(next(*stream));
  util::testing::run_until_done(io_, service_->shutdown());
  EXPECT_FALSE(next(*stream));
  rpc_types::WorkspaceTarget target;
  target.chatId = "chat";
  auto refused = util::testing::run_until_complete(io_, open_change_subscription(service_, target));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "workspace file service is shutting down");
}

}  // namespace
}  // namespace rovedizi::workspace
