#include "registry/write_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "registry/chats.h"
#include "registry/exchange.h"
#include "registry/registry_store.h"
#include "registry/testing/fixtures.h"
#include "registry/testing/log_capture.h"
#include "store/testing/temp_store.h"

namespace rovedizi::registry {
namespace {

using testing::fields;
using testing::op;
using testing::stamp;

RegistryOpenConfig config(bool local_only = false) {
  RegistryOpenConfig c;
  c.device_id = "dev1";
  c.device_name = "one";
  c.engine_version = "0.4.0";
  c.local_only = local_only;
  return c;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void append_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// A registry opened from a store in a temp folder; reopening drops the old one the way a crash
// does: nothing is saved on the way out.
class WriteLogTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto opened = store::DocsStore::open(dir_.db());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    reopen();
  }

  void reopen() {
    opened_.reset();
    auto opened = open_registry(config(GetParam()), store_);
    ASSERT_TRUE(opened) << opened.error().message;
    opened_ = std::move(*opened);
  }

  SharedRegistry& shared() { return *opened_->shared; }

  void rename(const std::string& chat, const std::string& title) {
    std::lock_guard lock(shared().mutex);
    FieldMap set;
    set["id"] = chat;
    set["deviceId"] = "dev1";
    set["title"] = title;
    write_field(shared().replica, "chats", chat, OpKind::Upsert, std::move(set));
  }

  std::map<std::string, std::string> titles() {
    std::lock_guard lock(shared().mutex);
    std::map<std::string, std::string> out;
    for (const auto& chat : list_chats(shared().replica)) out[chat.id] = chat.title.value_or("");
    return out;
  }

  // The titles the stored snapshot alone holds.
  std::map<std::string, std::string> snapshot_titles() {
    auto stored = store_->load_snapshot(kSnapshotDocId);
    EXPECT_TRUE(stored && *stored);
    auto replica = load_snapshot(
        std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()),
        "dev1");
    EXPECT_TRUE(replica);
    set_local_only(*replica, GetParam());
    std::map<std::string, std::string> out;
    for (const auto& chat : list_chats(*replica)) out[chat.id] = chat.title.value_or("");
    return out;
  }

  std::filesystem::path log_path() const { return dir_.path() / kWriteLogFileName; }

  store::testing::TempDir dir_;
  std::shared_ptr<store::DocsStore> store_;
  std::optional<OpenedRegistry> opened_;
};

// A crash after the log append and before any snapshot save loses no saved write.
TEST_P(WriteLogTest, CrashBetweenTheLogAppendAndTheSnapshotLosesNothing) {
  rename("a", "first");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  rename("b", "second");
  rename("a", "third");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  EXPECT_TRUE(snapshot_titles().empty());  // only the log holds them
  reopen();
  const std::map<std::string, std::string> expected = {{"a", "third"}, {"b", "second"}};
  EXPECT_EQ(titles(), expected);
  // The open saved a snapshot holding them and emptied the log.
  EXPECT_EQ(snapshot_titles(), expected);
  EXPECT_EQ(read_text(log_path()), kWriteLogHeader);
  rename("c", "fourth");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  reopen();
  EXPECT_EQ(titles().at("c"), "fourth");
}

// A write that was never saved is not in the log, and an append covers every write since the
// last save, in one record each.
TEST_P(WriteLogTest, OneAppendCarriesEveryWriteSinceTheLastSave) {
  rename("a", "1");
  rename("b", "2");
  rename("c", "3");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  const auto contents = read_log_text(read_text(log_path()));
  ASSERT_EQ(contents.records.size(), 3u);
  EXPECT_EQ(contents.records[2][0].id, "c");
  rename("d", "lost");  // never saved
  reopen();
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

// A crash half-way through an append leaves a torn last record: it is dropped, the open goes
// on, and the file is cut back so that later appends replay too.
TEST_P(WriteLogTest, ATornLastRecordIsDropped) {
  rename("a", "kept");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  std::string torn;
  append_log_record(torn, {op(OpKind::Upsert, "chats", "z", stamp(9'000'000'000'000),
                              fields({{"id", "z"}, {"deviceId", "dev1"}, {"title", "torn"}}))});
  append_text(log_path(), torn.substr(0, torn.size() / 2));
  opened_.reset();
  auto log = WriteLog::open(log_path());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->second.records.size(), 1u);
  EXPECT_EQ(read_text(log_path()).find("torn"), std::string::npos);  // cut off the file
  log->first.reset();
  reopen();
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"a", "kept"}}));
  rename("b", "later");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  reopen();
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"a", "kept"}, {"b", "later"}}));
}

// Damage before the last record is more than a crash leaves: the records before it are
// replayed and the whole file is kept aside for a look.
TEST_P(WriteLogTest, ALogDamagedBeforeItsEndIsKeptAside) {
  rename("a", "kept");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  append_text(log_path(), "00000000 []\n");
  std::string after;
  append_log_record(after, {op(OpKind::Delete, "chats", "a", stamp(9'000'000'000'000))});
  append_text(log_path(), after);
  reopen();
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"a", "kept"}}));
  int copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().starts_with("registry1.log.damaged-")) ++copies;
  }
  EXPECT_EQ(copies, 1);
}

TEST_P(WriteLogTest, ALogThatALaterSnapshotCoversReplaysNothing) {
  rename("a", "x");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  const std::string logged = read_text(log_path());
  // A crash after the snapshot was stored and before the log was emptied.
  ASSERT_TRUE(export_registry_snapshot(shared(), *store_));
  { std::ofstream(log_path(), std::ios::binary | std::ios::trunc) << logged; }
  testing::LogCapture log;
  reopen();
  EXPECT_EQ(log.count("registry: replayed the write log records=1 ops=0"), 1u);
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"a", "x"}}));
}

TEST_P(WriteLogTest, ChangesTheLogDoesNotCarryMakeTheNextSaveASnapshot) {
  rename("a", "x");
  {
    std::lock_guard lock(shared().mutex);
    apply_remote_rows(shared().replica, 5, false, 0, {});
  }
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  EXPECT_EQ(snapshot_titles().at("a"), "x");
  EXPECT_EQ(read_text(log_path()), kWriteLogHeader);
}

TEST_P(WriteLogTest, ALogGrownPastTheSnapshotIsFoldedIntoIt) {
  const std::string big(2000, 'x');
  for (int i = 0; i < 600; ++i) {
    rename("a", big + std::to_string(i));
    ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  }
  EXPECT_LE(read_text(log_path()).size(), kLogSnapshotFloor + 4096);
  EXPECT_EQ(snapshot_titles().empty(), false);
  reopen();
  EXPECT_EQ(titles().at("a"), big + "599");
}

INSTANTIATE_TEST_SUITE_P(SyncedAndLocalOnly, WriteLogTest, ::testing::Bool());

// Damage in the log text: what is kept, and whether more than a torn last record was lost.
TEST(WriteLogText, KeepsEveryWholeRecordBeforeTheFirstDamage) {
  std::string one;
  append_log_record(one, {op(OpKind::Delete, "chats", "a", stamp(1))});
  std::string two;
  append_log_record(two, {op(OpKind::Delete, "chats", "b", stamp(2))});
  std::string bad_sum = two;
  bad_sum[0] = bad_sum[0] == '0' ? '1' : '0';
  const std::string header(kWriteLogHeader);
  struct Case {
    std::string name;
    std::string text;
    std::size_t records;
    bool damaged_before_end;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 0, false},
      {"header only", header, 0, false},
      {"two whole records", header + one + two, 2, false},
      {"torn last record", header + one + two.substr(0, 20), 1, false},
      {"bad checksum last", header + one + bad_sum, 1, false},
      {"bad checksum in the middle", header + bad_sum + one, 0, true},
      {"not json", header + "00000000 [\n" + one, 0, true},
      {"another header", "rovedizi registry log 2\n" + one, 0, false},
  };
  for (const auto& c : cases) {
    const auto contents = read_log_text(c.text);
    EXPECT_EQ(contents.records.size(), c.records) << c.name;
    EXPECT_EQ(contents.damaged_before_end, c.damaged_before_end) << c.name;
  }
}

TEST(WriteLogText, ReplayMovesTheClockPastEveryReplayedStamp) {
  testing::TestRegistry t("dev1", 1'000);
  replay_log_records(
      t.replica,
      {{op(OpKind::Upsert, "chats", "a", format_stamp(5'000, 7, "dev1"), fields({{"id", "a"}}))}});
  EXPECT_EQ(t.replica.clock.last_ms, 5'000);
  EXPECT_GT(next_hlc(t.replica), format_stamp(5'000, 7, "dev1"));
}

}  // namespace
}  // namespace rovedizi::registry
