#include "registry/registry_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "registry/chats.h"
#include "registry/exchange.h"
#include "registry/sessions.h"
#include "registry/testing/log_capture.h"
#include "store/testing/temp_store.h"
#include "util/read_file.h"
#include "util/sqlite.h"

namespace rovedizi::registry {
namespace {

RegistryOpenConfig config(std::string name) {
  RegistryOpenConfig c;
  c.device_id = "dev1";
  c.device_name = std::move(name);
  c.engine_version = "0.4.0";
  c.cursor_sdk_version = "1.0";
  c.capabilities = {"a", "b"};
  return c;
}

TEST(RegistryStore, OpenWritesDeviceRowAndSnapshotAndReopens) {
  store::testing::TempDir dir;
  auto store = store::DocsStore::open(dir.db());
  ASSERT_TRUE(store);
  std::optional<TimePoint> created;
  {
    auto opened = open_registry(config("first name"), *store);
    ASSERT_TRUE(opened) << to_string(opened.error());
    auto devices = list_devices(opened->shared->replica);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "first name");
    EXPECT_EQ(devices[0].cursor_sdk_version, "1.0");
    created = devices[0].created_at;
    EXPECT_TRUE(*(*store)->snapshot_exists(kSnapshotDocId));
  }
  auto reopened = open_registry(config("new name"), *store);
  ASSERT_TRUE(reopened) << to_string(reopened.error());
  auto devices = list_devices(reopened->shared->replica);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "first name");  // a given name survives restarts
  EXPECT_EQ(devices[0].created_at, created);
  EXPECT_EQ(reopened->shared->replica.device_id, "dev1");
}

// The stored name of this device is kept as stored unless, trimmed, it is empty or the
// placeholder "unknown-device".
TEST(RegistryStore, StoredDeviceNameIsKeptUnlessBlankOrThePlaceholder) {
  const std::pair<std::string, std::string> cases[] = {
      {"my laptop", "my laptop"},
      {"  spaced  ", "  spaced  "},
      {"unknown-device", "given"},
      {"  unknown-device \t", "given"},
      {"   ", "given"},
      {"", "given"},
  };
  for (const auto& [stored, kept] : cases) {
    SCOPED_TRACE(stored);
    store::testing::TempDir dir;
    auto store = store::DocsStore::open(dir.db());
    ASSERT_TRUE(store);
    {
      auto opened = open_registry(config("given"), *store);
      ASSERT_TRUE(opened);
      {
        std::lock_guard lock(opened->shared->mutex);
        write_field(opened->shared->replica, "devices", "dev1", OpKind::Update,
                    FieldMap{{"name", boost::json::value(stored)}});
      }
      ASSERT_TRUE(export_registry_snapshot(*opened->shared, **store));
    }
    auto reopened = open_registry(config("given"), *store);
    ASSERT_TRUE(reopened);
    auto devices = list_devices(reopened->shared->replica);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, kept);
  }
}

TEST(RegistryStore, LocalOnlyOpenQueuesNothing) {
  store::testing::TempDir dir;
  auto store = store::DocsStore::open(dir.db());
  auto c = config("n");
  c.local_only = true;
  auto opened = open_registry(c, *store);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->shared->replica.pending.empty());
  EXPECT_TRUE(opened->shared->replica.local_writes);
}

TEST(RegistryStore, UnreadableSnapshotFailsTheOpen) {
  store::testing::TempDir dir;
  auto store = store::DocsStore::open(dir.db());
  ASSERT_TRUE((*store)->save_snapshot(
      kSnapshotDocId, store::testing::bytes(R"({"v":3,"deviceId":"d","serverSeq":0,)"
                                            R"("gcFloor":0,"clock":{"last_ms":0,)"
                                            R"("counter":0},"rows":[],"pending":[]})")));
  auto opened = open_registry(config("n"), *store);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().what, RegistryOpenError::Case::SnapshotUnloaded);
  ASSERT_TRUE(opened.error().snapshot_error);
  EXPECT_TRUE(opened.error().snapshot_error->is_schema());
  EXPECT_EQ(to_string(opened.error()),
            "registry snapshot load failed: schema: unknown registry snapshot version 3");
  EXPECT_EQ(store->use_count(), 1);  // no reclaim was started
}

// A newer engine's snapshot of another shape once failed this version's reading first, so it
// was taken for damage, set aside and overwritten; it fails the open and stays as it was.
TEST(RegistryStore, NewerSnapshotOfAnotherShapeFailsTheOpenAndStays) {
  const std::pair<const char*, std::string> shapes[] = {
      {"rows keyed by table", R"({"v":2,"rows":{"chats":{}},"pending":[]})"},
      {"no clock or counters", R"({"v":2,"deviceId":"d","rows":[],"pending":[]})"},
      {"a clock of another form", R"({"v":2,"deviceId":"d","serverSeq":"7","gcFloor":0,)"
                                  R"("clock":"0-0","rows":[{"t":"chats"}],"pending":[]})"},
  };
  for (const auto& [name, text] : shapes) {
    SCOPED_TRACE(name);
    store::testing::TempDir dir;
    auto store = store::DocsStore::open(dir.db());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->save_snapshot(kSnapshotDocId, store::testing::bytes(text)));
    auto opened = open_registry(config("n"), *store);
    ASSERT_FALSE(opened);
    EXPECT_EQ(to_string(opened.error()),
              "registry snapshot load failed: schema: unknown registry snapshot version 2");
    auto stored = (*store)->load_snapshot(kSnapshotDocId);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(store::text_of(**stored), text);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().filename().string().contains(".damaged-")) << entry.path();
  }
}

// A snapshot cut short or overwritten is set aside with its bytes kept, and the registry opens
// again from what the write log holds: the engine starts, and each later start too.
TEST(RegistryStore, DamagedSnapshotIsSetAsideAndTheLogRebuildsTheRegistry) {
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> damage =
      {
          {"cut in half", [](const std::string& s) { return s.substr(0, s.size() / 2); }},
          {"random bytes",
           [](const std::string& s) {
             std::string out(s.size(), '\0');
             for (std::size_t i = 0; i < out.size(); ++i)
               out[i] = static_cast<char>((i * 2654435761u) >> 13);
             return out;
           }},
      };
  for (const auto& [name, damaged] : damage) {
    SCOPED_TRACE(name);
    store::testing::TempDir dir;
    auto store = store::DocsStore::open(dir.db());
    ASSERT_TRUE(store);
    // The write reached the log only, as an acknowledged write does between snapshots; the
    // registry is then dropped the way a crash drops it.
    {
      auto opened = open_registry(config("n"), *store);
      ASSERT_TRUE(opened) << to_string(opened.error());
      {
        std::lock_guard lock(opened->shared->mutex);
        FieldMap set;
        set["id"] = std::string("c1");
        set["deviceId"] = std::string("n");
        set["title"] = std::string("logged");
        write_field(opened->shared->replica, "chats", "c1", OpKind::Upsert, std::move(set));
      }
      ASSERT_TRUE(persist_registry(*opened->shared, **store, SaveKind::Log));
    }
    std::string bytes;
    {
      auto stored = (*store)->load_snapshot(kSnapshotDocId);
      ASSERT_TRUE(stored && *stored);
      bytes = damaged(std::string(store::text_of(**stored)));
      ASSERT_TRUE((*store)->save_snapshot(kSnapshotDocId, store::bytes_of(bytes)));
    }
    testing::LogCapture log;
    std::optional<OpenedRegistry> opened;
    if (auto first = open_registry(config("n"), *store); first) {
      opened = std::move(*first);
    } else {
      FAIL() << to_string(first.error());
    }
    EXPECT_EQ(log.count("registry: snapshot unreadable, set aside"), 1u);
    {
      std::lock_guard lock(opened->shared->mutex);
      const auto chats = list_chats(opened->shared->replica);
      ASSERT_EQ(chats.size(), 1u);
      EXPECT_EQ(chats.front().title.value_or(""), "logged");
    }
    std::vector<std::filesystem::path> asides;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("registry1.snapshot.damaged-"))
        asides.push_back(entry.path());
    }
    ASSERT_EQ(asides.size(), 1u);
    auto kept = util::read_file(asides.front());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, bytes);
    opened.reset();
    auto again = open_registry(config("n"), *store);
    ASSERT_TRUE(again) << to_string(again.error());
  }
}

// A documents store that cannot be read fails the open with the store's own error, so that the
// engine reports it as a store failure.
TEST(RegistryStore, UnreadableStoreFailsTheOpenWithTheStoreError) {
  store::testing::TempDir dir;
  auto store = store::DocsStore::open(dir.db());
  ASSERT_TRUE(store);
  {
    auto db = util::sqlite::Database::open(dir.db());
    ASSERT_TRUE(db->exec("ALTER TABLE snapshots RENAME TO snapshots_gone"));
  }
  auto opened = open_registry(config("n"), *store);
  ASSERT_FALSE(opened);
  ASSERT_TRUE(opened.error().store_error);
  EXPECT_EQ(opened.error().what, RegistryOpenError::Case::StoreUnread);
  EXPECT_EQ(to_string(opened.error()), opened.error().store_error->message());
}

// The start-up reclaim belongs to the opened registry: it runs, and dropping the result
// returns only once nothing of the reclaim holds the store or can still log.
TEST(RegistryStore, OpenStartsTheReclaimAndItsOwnerWaitsForIt) {
  store::testing::TempDir dir;
  testing::LogCapture log;
  auto store = store::DocsStore::open(dir.db());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store::testing::leave_free_pages(**store));
  {
    auto opened = open_registry(config("n"), *store);
    ASSERT_TRUE(opened) << to_string(opened.error());
    opened->reclaim.wait();
    EXPECT_EQ(log.count("docs store: reclaimed free pages with VACUUM"), 1u);
  }
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(store::testing::leave_free_pages(**store));
    { auto opened = open_registry(config("n"), *store); }
    ASSERT_EQ(store->use_count(), 1) << "round " << round;
  }
}

// A replica of one device and a store to save it in.
class SnapshotOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::DocsStore::open(dir_.db());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    shared_.replica = Registry("dev1");
  }

  std::string stored_text() {
    auto stored = store_->load_snapshot(kSnapshotDocId);
    EXPECT_TRUE(stored && *stored);
    if (!stored || !*stored) return {};
    return std::string((*stored)->begin(), (*stored)->end());
  }

  // A whole snapshot save taken under the replica's lock, as the engine's save loop takes it.
  SaveTaken take_snapshot() {
    std::lock_guard lock(shared_.mutex);
    return take_save(shared_, SaveKind::Snapshot);
  }

  void rename_device(const std::string& name) {
    FieldMap set;
    set["name"] = name;
    std::lock_guard lock(shared_.mutex);
    write_field(shared_.replica, "devices", "dev1", OpKind::Upsert, std::move(set));
  }

  store::testing::TempDir dir_;
  std::shared_ptr<store::DocsStore> store_;
  SharedRegistry shared_;
};

// Two saves taken in one order and written in the other: the older snapshot must not replace
// the newer one.
TEST_F(SnapshotOrderTest, OlderSnapshotNeverReplacesANewerOne) {
  rename_device("old");
  auto older = take_snapshot();
  rename_device("new");
  auto newer = take_snapshot();
  const std::string newer_text = write_snapshot(*newer.snapshot);
  ASSERT_TRUE(write_save(shared_, *store_, std::move(newer)));
  ASSERT_TRUE(write_save(shared_, *store_, std::move(older)));
  EXPECT_EQ(stored_text(), newer_text);

  // A failed write stores nothing, so an older snapshot may still go in after it.
  rename_device("newest");
  auto newest = take_snapshot();
  const std::string newest_text = write_snapshot(*newest.snapshot);
  rename_device("after");
  auto after = take_snapshot();
  {
    auto db = util::sqlite::Database::open(dir_.db());
    ASSERT_TRUE(
        db->exec("CREATE TRIGGER refuse BEFORE UPDATE ON snapshots BEGIN SELECT "
                 "RAISE(ABORT, 'disk full'); END"));
    ASSERT_FALSE(write_save(shared_, *store_, std::move(after)));
    ASSERT_TRUE(db->exec("DROP TRIGGER refuse"));
  }
  ASSERT_TRUE(write_save(shared_, *store_, std::move(newest)));
  EXPECT_EQ(stored_text(), newest_text);
}

// A save the store refuses is logged with the failure text a caller of the export would see.
TEST_F(SnapshotOrderTest, AFailedSaveLogsItsFailureText) {
  ASSERT_TRUE(export_registry_snapshot(shared_, *store_));
  auto db = util::sqlite::Database::open(dir_.db());
  ASSERT_TRUE(
      db->exec("CREATE TRIGGER refuse BEFORE UPDATE ON snapshots BEGIN SELECT "
               "RAISE(ABORT, 'disk full'); END"));
  rename_device("refused");
  testing::LogCapture log;
  save_registry_snapshot(shared_, *store_);
  EXPECT_EQ(log.count("warning registry snapshot save failed error=registry snapshot save "
                      "failed: "),
            1u);
  EXPECT_EQ(log.count("disk full"), 1u);
}

// Saves from two threads, each after its own change: the store ends with the state the
// replica ends in.
TEST_F(SnapshotOrderTest, RacingSavesLeaveTheNewestState) {
  auto saver = [this](std::string prefix) {
    for (int i = 0; i < 150; ++i) {
      rename_device(prefix + std::to_string(i));
      ASSERT_TRUE(export_registry_snapshot(shared_, *store_));
    }
  };
  std::thread a(saver, "a");
  std::thread b(saver, "b");
  a.join();
  b.join();
  std::string expected;
  {
    std::lock_guard lock(shared_.mutex);
    expected = write_snapshot(shared_.replica);
  }
  EXPECT_EQ(stored_text(), expected);
}

// A local replica that starts again without its snapshot lists again each chat whose document
// survives and whose row went with the snapshot: a chat the write log still holds keeps its row
// as logged, a deleted one stays deleted, and only a local replica whose snapshot is gone asks.
TEST(RegistryStore, AReplicaStartedAgainListsTheChatsOnlyTheirDocumentsHold) {
  struct Case {
    const char* name;
    bool local_only;
    bool damaged;
    bool asked;
  };
  const Case cases[] = {
      {"a local replica whose snapshot is damaged", true, true, true},
      {"a synced replica whose snapshot is damaged", false, true, false},
      {"a local replica whose snapshot reads", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::testing::TempDir dir;
    auto store = store::DocsStore::open(dir.db());
    ASSERT_TRUE(store);
    RegistryOpenConfig settings = config("n");
    settings.local_only = c.local_only;
    {
      auto opened = open_registry(settings, *store);
      ASSERT_TRUE(opened) << to_string(opened.error());
      {
        std::lock_guard lock(opened->shared->mutex);
        auto& replica = opened->shared->replica;
        for (const char* id : {"logged", "deleted"}) {
          FieldMap set;
          set["id"] = std::string(id);
          set["deviceId"] = std::string("dev1");
          set["title"] = std::string("as logged");
          write_field(replica, "chats", id, OpKind::Upsert, std::move(set));
        }
        write_field(replica, "chats", "deleted", OpKind::Delete, {});
      }
      // The writes reached the write log only, as acknowledged writes between snapshots do.
      ASSERT_TRUE(persist_registry(*opened->shared, **store, SaveKind::Log));
    }
    if (c.damaged) {
      ASSERT_TRUE((*store)->save_snapshot(kSnapshotDocId, store::bytes_of("{cut")));
    }
    int asked = 0;
    settings.chats_in_documents = [&asked] {
      ++asked;
      std::vector<Chat> chats;
      for (const char* id : {"logged", "deleted", "only-a-document"}) {
        Chat chat;
        chat.id = id;
        chat.device_id = "dev1";
        chat.cwd = "/work/" + std::string(id);
        chat.room_gen = 2;
        chats.push_back(std::move(chat));
      }
      return chats;
    };
    testing::LogCapture log;
    auto again = open_registry(settings, *store);
    ASSERT_TRUE(again) << to_string(again.error());
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    std::lock_guard lock(again->shared->mutex);
    const auto& replica = again->shared->replica;
    EXPECT_FALSE(get_chat(replica, "deleted"));
    ASSERT_TRUE(get_chat(replica, "logged"));
    EXPECT_EQ(get_chat(replica, "logged")->title, "as logged");
    EXPECT_EQ(get_chat(replica, "logged")->cwd, std::nullopt);
    EXPECT_EQ(get_chat(replica, "only-a-document").has_value(), c.asked);
    if (c.asked) {
      EXPECT_EQ(get_chat(replica, "only-a-document")->cwd, "/work/only-a-document");
      EXPECT_EQ(log.count("registry: chats listed again from their documents count=1 "), 1u);
    }
    EXPECT_EQ(log.count("registry: chats listed again"), c.asked ? 1u : 0u);
  }
}

// A local replica whose snapshot is damaged keeps what its write log's updates hold of chats
// whose rows went with the snapshot: a chat listed again from its document takes from the
// document only the fields the log does not give (a field the log cleared stays clear), and a
// chat with no document is listed from the log alone, read-only.
TEST(RegistryStore, AChatListedAgainKeepsWhatTheWriteLogUpdated) {
  store::testing::TempDir dir;
  auto store = store::DocsStore::open(dir.db());
  ASSERT_TRUE(store);
  RegistryOpenConfig settings = config("n");
  settings.local_only = true;
  std::int64_t after_updates = 0;
  {
    auto opened = open_registry(settings, *store);
    ASSERT_TRUE(opened) << to_string(opened.error());
    auto& shared = *opened->shared;
    {
      std::lock_guard lock(shared.mutex);
      for (const char* id : {"with-document", "log-only"}) {
        Chat chat;
        chat.id = id;
        chat.device_id = "dev1";
        chat.title = "as first named";
        chat.branch = "main";
        chat.created_at = time_from_millis(1000);
        ASSERT_TRUE(upsert_chat(shared.replica, chat));
      }
    }
    ASSERT_TRUE(export_registry_snapshot(shared, **store));
    {
      std::lock_guard lock(shared.mutex);
      for (const char* id : {"with-document", "log-only"}) {
        write_field(shared.replica, "chats", id, OpKind::Update,
                    FieldMap{{"title", boost::json::value("renamed")},
                             {"branch", boost::json::value(nullptr)}});
      }
      after_updates = shared.replica.wall_clock();
    }
    ASSERT_TRUE(persist_registry(shared, **store, SaveKind::Log));
  }
  ASSERT_TRUE((*store)->save_snapshot(kSnapshotDocId, store::bytes_of("{cut")));
  settings.chats_in_documents = [] {
    Chat chat;
    chat.id = "with-document";
    chat.device_id = "dev1";
    chat.title = "from the document";
    chat.branch = "from-the-document";
    chat.cwd = "/work/checkout";
    chat.room_gen = 1;
    ChatConfig config;
    config.sandbox = proto::SandboxMode::ReadOnly;
    chat.config = config;
    return std::vector<Chat>{chat};
  };
  testing::LogCapture log;
  auto again = open_registry(settings, *store);
  ASSERT_TRUE(again) << to_string(again.error());
  std::lock_guard lock(again->shared->mutex);
  const auto& replica = again->shared->replica;
  auto relisted = get_chat(replica, "with-document");
  ASSERT_TRUE(relisted);
  EXPECT_EQ(relisted->title, "renamed");
  EXPECT_EQ(relisted->branch, std::nullopt);
  EXPECT_EQ(relisted->cwd, "/work/checkout");
  EXPECT_EQ(relisted->room_gen, 1u);
  ASSERT_TRUE(relisted->config);
  EXPECT_EQ(relisted->config->sandbox, proto::SandboxMode::ReadOnly);
  auto kept = get_chat(replica, "log-only");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title, "renamed");
  EXPECT_EQ(kept->branch, std::nullopt);
  EXPECT_EQ(kept->device_id, "dev1");
  EXPECT_TRUE(kept->cwd && !kept->cwd->empty());
  ASSERT_TRUE(kept->config);
  EXPECT_EQ(kept->config->sandbox, proto::SandboxMode::ReadOnly);
  // Dated no later than the writes the log kept of it (their clock, read once they were made).
  EXPECT_LE(millis_from_time(kept->created_at), after_updates);
  EXPECT_EQ(log.count("registry: chats listed again from their documents count=1 "), 1u);
  EXPECT_EQ(log.count("registry: chats kept by the write log alone listed again count=1"), 1u);
}

}  // namespace
}  // namespace rovedizi::registry
