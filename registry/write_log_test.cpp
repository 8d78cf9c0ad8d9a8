#include "registry/write_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "registry/chats.h"
#include "registry/exchange.h"
#include "registry/registry_store.h"
#include "registry/testing/fixtures.h"
#include "registry/testing/log_capture.h"
#include "store/testing/sync_trace.h"
#include "store/testing/temp_store.h"
#include "util/testing/file_size_limit.h"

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

// The log's text without the zero-filled space laid out after its records.
std::string records_text(const std::filesystem::path& path) {
  std::string text = read_text(path);
  text.erase(text.find_last_not_of('\0') + 1);
  return text;
}

// Writes `text` right after the log's last record, where the next append goes, as a crash
// part-way through an append leaves it.
void write_after_records(const std::filesystem::path& path, std::string_view text) {
  const auto at = records_text(path).size();
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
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
    ASSERT_TRUE(opened) << to_string(opened.error());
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
  EXPECT_EQ(records_text(log_path()), kWriteLogHeader);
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

// A save is taken under the lock and written after it: a snapshot written after later writes
// holds the state it was taken in, and the later writes go to the log with the next save.
TEST_P(WriteLogTest, ASnapshotWrittenAfterLaterWritesHoldsTheStateItWasTakenIn) {
  rename("a", "1");
  SaveTaken taken;
  {
    std::lock_guard lock(shared().mutex);
    taken = take_save(shared(), SaveKind::Snapshot);
  }
  rename("b", "2");
  rename("a", "3");
  ASSERT_TRUE(write_save(shared(), *store_, std::move(taken)));
  EXPECT_EQ(snapshot_titles(), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(records_text(log_path()), kWriteLogHeader);
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  EXPECT_EQ(snapshot_titles(), (std::map<std::string, std::string>{{"a", "1"}}));
  reopen();
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
}

// A save taken and given back unwritten (its wait was cancelled) leaves its writes owed, in
// front of the later ones; a whole snapshot given back makes the next save a snapshot again.
TEST_P(WriteLogTest, ASaveGivenBackIsWrittenByTheNextSave) {
  for (const SaveKind kind : {SaveKind::Log, SaveKind::Snapshot}) {
    SCOPED_TRACE(kind == SaveKind::Log ? "log" : "snapshot");
    reopen();
    const std::string chat = kind == SaveKind::Log ? "l" : "s";
    rename(chat, "1");
    SaveTaken taken;
    {
      std::lock_guard lock(shared().mutex);
      taken = take_save(shared(), kind);
    }
    give_back(shared(), std::move(taken));
    rename(chat, "2");
    ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
    const auto records = read_log_text(read_text(log_path())).records;
    if (kind == SaveKind::Log) {
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0][0].set->at("title"), "1");
      EXPECT_EQ(records[1][0].set->at("title"), "2");
    } else {
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(snapshot_titles().at(chat), "2");
    }
    reopen();
    EXPECT_EQ(titles().at(chat), "2");
  }
}

// A crash half-way through an append leaves a torn last record: it is dropped, the open goes
// on, and the file is cut back so that later appends replay too.
TEST_P(WriteLogTest, ATornLastRecordIsDropped) {
  rename("a", "kept");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  std::string torn;
  append_log_record(torn, {op(OpKind::Upsert, "chats", "z", stamp(9'000'000'000'000),
                              fields({{"id", "z"}, {"deviceId", "dev1"}, {"title", "torn"}}))});
  write_after_records(log_path(), torn.substr(0, torn.size() / 2));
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

// A line whose checksum matches and whose text is `body`.
std::string line_with_checksum(std::string_view body) {
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return fmt::format("{:08x} {}\n", crc, body);
}

// Replaces the log's record line that names `id` with `line`, as damage on the disk leaves it.
void damage_record(const std::filesystem::path& path, const std::string& id,
                   std::string_view line) {
  std::string text = read_text(path);
  const auto at = text.find("\"" + id + "\"");
  ASSERT_NE(at, std::string::npos);
  const auto start = text.rfind('\n', at) + 1;
  const auto end = text.find('\n', at) + 1;
  text.replace(start, end - start, line);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Damage before the last record is more than a crash leaves: the damaged line is skipped, every
// acknowledged write before and after it is replayed, the whole file is kept aside for a look,
// and the log goes on taking writes that the next open replays.
TEST_P(WriteLogTest, ADamagedRecordIsSkippedAndTheRecordsAfterItAreKept) {
  const std::vector<std::pair<std::string, std::string>> damage = {
      {"bad checksum", "00000000 []\n"},
      {"unknown op", line_with_checksum(R"([{"op":"frobnicate","table":"chats","id":"a"}])")},
      {"not json", line_with_checksum("[{")},
  };
  for (const auto& [name, line] : damage) {
    SCOPED_TRACE(name);
    opened_.reset();
    std::filesystem::remove(log_path());
    ASSERT_TRUE(store_->delete_doc(kSnapshotDocId));
    reopen();
    rename("a", "L-0");
    ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
    rename("x", "damaged");
    ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
    for (int i = 1; i <= 4; ++i) {
      rename("c" + std::to_string(i), "L-" + std::to_string(i));
      ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
    }
    opened_.reset();
    damage_record(log_path(), "x", line);
    std::vector<std::filesystem::path> copies_before;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("registry1.log.damaged-"))
        copies_before.push_back(entry.path());
    }
    const std::map<std::string, std::string> written = {
        {"a", "L-0"}, {"c1", "L-1"}, {"c2", "L-2"}, {"c3", "L-3"}, {"c4", "L-4"}};
    testing::LogCapture logs;
    reopen();
    EXPECT_EQ(titles(), written);
    EXPECT_EQ(logs.count("skipped=1"), 1u);
    int copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("registry1.log.damaged-")) ++copies;
    }
    EXPECT_EQ(copies, static_cast<int>(copies_before.size()) + 1);
    for (const auto& path : copies_before) std::filesystem::remove(path);
  }
}

// The log was rewritten without the damaged line: a write after the open lands after the kept
// records, and a crash before the next snapshot replays them all.
TEST_P(WriteLogTest, ALogRewrittenWithoutItsDamageTakesLaterWrites) {
  rename("a", "kept");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  rename("x", "damaged");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  rename("b", "after the damage");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  opened_.reset();
  damage_record(log_path(), "x", "00000000 []\n");
  {
    auto log = WriteLog::open(log_path());
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ(log->second.records.size(), 2u);
    EXPECT_EQ(log->second.skipped, 1u);
    EXPECT_EQ(records_text(log_path()).find("00000000 []"), std::string::npos);
    std::string later;
    append_log_record(later, {op(OpKind::Upsert, "chats", "c", stamp(9'000'000'000'000),
                                 fields({{"id", "c"}, {"deviceId", "dev1"}, {"title", "later"}}))});
    ASSERT_TRUE(log->first->append(later));
  }
  auto again = WriteLog::open(log_path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.records.size(), 3u);
  EXPECT_EQ(again->second.skipped, 0u);
  EXPECT_FALSE(again->second.damaged_before_end);
  again->first.reset();
  reopen();
  EXPECT_EQ(titles(), (std::map<std::string, std::string>{
                          {"a", "kept"}, {"b", "after the damage"}, {"c", "later"}}));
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
  EXPECT_EQ(records_text(log_path()), kWriteLogHeader);
}

TEST_P(WriteLogTest, ALogGrownPastTheSnapshotIsFoldedIntoIt) {
  const std::string big(2000, 'x');
  for (int i = 0; i < 600; ++i) {
    rename("a", big + std::to_string(i));
    ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  }
  EXPECT_LE(records_text(log_path()).size(), kLogSnapshotFloor + 4096);
  EXPECT_LE(std::filesystem::file_size(log_path()), kLogSnapshotFloor + 4096 + kWriteLogSpaceChunk);
  EXPECT_EQ(snapshot_titles().empty(), false);
  reopen();
  EXPECT_EQ(titles().at("a"), big + "599");
}

INSTANTIATE_TEST_SUITE_P(SyncedAndLocalOnly, WriteLogTest, ::testing::Bool());

// The store's file system layer is traced from before the store opens.
class TracedWriteLogTest : public WriteLogTest {
 protected:
  // The store's files close while the trace that opened them still stands.
  void TearDown() override {
    opened_.reset();
    store_.reset();
  }
  store::testing::SyncTrace trace_;
};

// A power loss drops what was not flushed: the snapshot that replaces the log must be on disk
// while the log still holds the writes it covers.
TEST_P(TracedWriteLogTest, TheSnapshotIsOnDiskBeforeTheLogIsEmptied) {
  // The first commit after a checkpoint starts the store's log anew, which syncs it anyway.
  ASSERT_TRUE(export_registry_snapshot(shared(), *store_));
  rename("a", "logged");
  ASSERT_TRUE(persist_registry(shared(), *store_, SaveKind::Log));
  ASSERT_NE(records_text(log_path()), kWriteLogHeader);
  // The save's own commit syncs on this thread; the store's checkpoint thread may sync the
  // database's log again later, once the write log is emptied, which the promise allows.
  std::vector<bool> log_held_writes;
  const auto saver = std::this_thread::get_id();
  trace_.on_sync = [&](const std::string& name) {
    if (name.ends_with("-wal") && std::this_thread::get_id() == saver)
      log_held_writes.push_back(records_text(log_path()) != kWriteLogHeader);
  };
  ASSERT_TRUE(export_registry_snapshot(shared(), *store_));
  trace_.on_sync = nullptr;
  ASSERT_FALSE(log_held_writes.empty());
  EXPECT_TRUE(log_held_writes.back());
  EXPECT_EQ(records_text(log_path()), kWriteLogHeader);
  EXPECT_EQ(snapshot_titles().at("a"), "logged");
}

INSTANTIATE_TEST_SUITE_P(SyncedAndLocalOnly, TracedWriteLogTest, ::testing::Bool());

// Damage in the log text: what is kept, how many lines were skipped, and whether more than a
// torn last record was damaged.
TEST(WriteLogText, KeepsEveryWholeRecordAroundDamagedLines) {
  std::string one;
  append_log_record(one, {op(OpKind::Delete, "chats", "a", stamp(1))});
  std::string two;
  append_log_record(two, {op(OpKind::Delete, "chats", "b", stamp(2))});
  std::string bad_sum = two;
  bad_sum[0] = bad_sum[0] == '0' ? '1' : '0';
  const std::string header(kWriteLogHeader);
  const std::string space(1000, '\0');
  // A torn write whose later bytes reached the disk and its first ones did not.
  const std::string front_lost = std::string(10, '\0') + two.substr(10);
  struct Case {
    std::string name;
    std::string text;
    std::size_t records;
    bool damaged_before_end;
    bool clean_end;
    std::size_t skipped;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 0, false, true, 0},
      {"header only", header, 0, false, true, 0},
      {"two whole records", header + one + two, 2, false, true, 0},
      {"torn last record", header + one + two.substr(0, 20), 1, false, false, 0},
      {"bad checksum last", header + one + bad_sum, 1, false, false, 0},
      {"bad checksum in the middle", header + bad_sum + one, 1, true, false, 1},
      {"two bad lines between records", header + one + bad_sum + bad_sum + two, 2, true, false, 2},
      {"not json", header + "00000000 [\n" + one, 1, true, false, 1},
      {"another header", "rovedizi registry log 2\n" + one, 0, false, false, 0},
      {"damaged header", "rovedizi regxstry log 1\n" + one + two, 2, true, false, 1},
      {"damaged header alone", std::string("rovedizi regxstry log 1"), 0, false, false, 0},
      {"header and space", header + space, 0, false, true, 0},
      {"records and space", header + one + two + space, 2, false, true, 0},
      {"torn record in the space", header + one + two.substr(0, 20) + space, 1, false, false, 0},
      {"bad checksum before the space", header + one + bad_sum + space, 1, false, false, 0},
      {"front of a record lost before the space", header + one + front_lost + space, 1, false,
       false, 0},
      {"space before more records", header + one + space + two + one, 2, true, false, 1},
  };
  for (const auto& c : cases) {
    const auto contents = read_log_text(c.text);
    EXPECT_EQ(contents.records.size(), c.records) << c.name;
    EXPECT_EQ(contents.damaged_before_end, c.damaged_before_end) << c.name;
    EXPECT_EQ(contents.clean_end, c.clean_end) << c.name;
    EXPECT_EQ(contents.skipped, c.skipped) << c.name;
    if (c.damaged_before_end) {
      // The text the file is rewritten to reads back as the same records, undamaged.
      const auto kept = read_log_text(contents.kept);
      EXPECT_EQ(kept.records.size(), c.records) << c.name;
      EXPECT_FALSE(kept.damaged_before_end) << c.name;
      EXPECT_EQ(contents.valid_bytes, contents.kept.size()) << c.name;
    } else {
      EXPECT_TRUE(contents.kept.empty()) << c.name;
    }
  }
}

// ---- The laid-out space, on real files ----

std::string record(const std::string& id, std::int64_t ms, std::size_t title_size = 10) {
  std::string line;
  append_log_record(line, {op(OpKind::Upsert, "chats", id, stamp(ms),
                              fields({{"id", boost::json::string(id)},
                                      {"title", boost::json::string(title_size, 't')}}))});
  return line;
}

struct OpenedLog {
  std::shared_ptr<WriteLog> log;
  std::vector<std::string> ids;  // the chat of each record read at the open
};

OpenedLog open_log(const std::filesystem::path& path) {
  auto opened = WriteLog::open(path);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return {};
  OpenedLog out{opened->first, {}};
  for (const auto& ops : opened->second.records) out.ids.push_back(ops.at(0).id);
  return out;
}

using Ids = std::vector<std::string>;

class WriteLogSpace : public ::testing::Test {
 protected:
  std::uint64_t file_size() const { return std::filesystem::file_size(path_); }
  void write_file(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }

  store::testing::TempDir dir_;
  const std::filesystem::path path_ = dir_.path() / kWriteLogFileName;
};

// Appends overwrite the space the log laid out: the file keeps its size, and a reopen reads
// every record, reports nothing torn and keeps the space for the next appends.
TEST_F(WriteLogSpace, AppendsFillTheSpaceAndReopenWithEveryRecord) {
  auto log = open_log(path_).log;
  ASSERT_TRUE(log);
  EXPECT_EQ(file_size(), kWriteLogSpaceChunk);
  ASSERT_TRUE(log->append(record("a", 1)));
  ASSERT_TRUE(log->append(record("b", 2) + record("c", 3)));
  EXPECT_EQ(file_size(), kWriteLogSpaceChunk);
  EXPECT_EQ(log->size(), records_text(path_).size());
  log.reset();

  testing::LogCapture capture;
  auto reopened = open_log(path_);
  EXPECT_EQ(reopened.ids, (Ids{"a", "b", "c"}));
  EXPECT_EQ(capture.count("write log"), 0u);
  EXPECT_EQ(file_size(), kWriteLogSpaceChunk);
  ASSERT_TRUE(reopened.log->append(record("d", 4)));
  reopened.log.reset();
  EXPECT_EQ(open_log(path_).ids, (Ids{"a", "b", "c", "d"}));
}

// An append that does not fit grows the file by its records and a new chunk of space, in one
// write: the next appends fit again.
TEST_F(WriteLogSpace, AnAppendPastTheSpaceLaysOutTheNextChunk) {
  auto log = open_log(path_).log;
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append(record("a", 1, 200'000)));
  EXPECT_EQ(file_size(), kWriteLogSpaceChunk);
  ASSERT_TRUE(log->append(record("b", 2, 200'000)));
  EXPECT_EQ(file_size(), 2 * kWriteLogSpaceChunk);
  ASSERT_TRUE(log->append(record("c", 3)));
  EXPECT_EQ(file_size(), 2 * kWriteLogSpaceChunk);
  log.reset();
  EXPECT_EQ(open_log(path_).ids, (Ids{"a", "b", "c"}));
}

// What a crash can leave, from laying out space to appending into it, and a log written before
// logs had space: every whole record is read; the file is cut back to its records only when
// more than zeros follows them; and the log takes appends after its records.
TEST_F(WriteLogSpace, EveryStateACrashLeavesReopensWithItsWholeRecordsAndAppends) {
  const std::string header(kWriteLogHeader);
  const std::string one = record("a", 1);
  const std::string two = record("b", 2);
  const std::string zeros(1000, '\0');
  struct Case {
    std::string name;
    std::string text;
    Ids ids;
    bool cut_back;
  };
  const std::vector<Case> cases = {
      {"space laid out, nothing appended",
       header + std::string(kWriteLogSpaceChunk - header.size(), '\0'),
       {},
       false},
      {"part of the space laid out", header + zeros, {}, false},
      {"records written with part of their space", header + one + two + zeros, {"a", "b"}, false},
      {"an append torn in the space", header + one + two.substr(0, 20) + zeros, {"a"}, true},
      {"an append whose front never reached the disk",
       header + one + std::string(10, '\0') + two.substr(10) + zeros,
       {"a"},
       true},
      {"a log without space", header + one + two, {"a", "b"}, false},
      {"a log without space, torn", header + one + two.substr(0, 20), {"a"}, true},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    auto opened = open_log(path_);
    ASSERT_TRUE(opened.log) << c.name;
    EXPECT_EQ(opened.ids, c.ids) << c.name;
    EXPECT_EQ(file_size(), c.cut_back ? opened.log->size() : c.text.size()) << c.name;
    ASSERT_TRUE(opened.log->append(record("z", 9))) << c.name;
    opened.log.reset();
    Ids after = c.ids;
    after.push_back("z");
    EXPECT_EQ(open_log(path_).ids, after) << c.name;
  }
}

// A clear after the log grew drops every record and leaves one chunk of space again.
TEST_F(WriteLogSpace, AClearDropsTheRecordsAndLaysOutOneChunk) {
  auto log = open_log(path_).log;
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append(record("a", 1, 300'000)));
  ASSERT_TRUE(log->append(record("b", 2)));
  ASSERT_GT(file_size(), kWriteLogSpaceChunk);
  ASSERT_TRUE(log->clear());
  EXPECT_EQ(records_text(path_), kWriteLogHeader);
  EXPECT_EQ(file_size(), kWriteLogSpaceChunk);
  EXPECT_EQ(log->size(), WriteLog::empty_size());
  ASSERT_TRUE(log->append(record("c", 3)));
  log.reset();
  EXPECT_EQ(open_log(path_).ids, (Ids{"c"}));
}

// A file that cannot grow by a chunk still takes the records alone; one that cannot take them
// reports the failure, keeps what it held and takes the next append.
TEST_F(WriteLogSpace, AFileWithoutRoomForTheSpaceStillTakesRecordsThatFit) {
  const std::string header(kWriteLogHeader);
  const std::string one = record("a", 1);
  const std::string two = record("b", 2);
  write_file(header + one);  // no space yet
  auto log = open_log(path_).log;
  ASSERT_TRUE(log);
  const std::uint64_t held = header.size() + one.size() + two.size();
  {
    util::testing::FileSizeLimit limit(held + 10);
    EXPECT_TRUE(log->append(two));
  }
  EXPECT_EQ(file_size(), held);
  {
    util::testing::FileSizeLimit limit(held + 10);
    auto failed = log->append(record("c", 3));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::file_too_large);
  }
  EXPECT_EQ(file_size(), held);
  EXPECT_EQ(log->size(), held);
  ASSERT_TRUE(log->append(record("d", 4)));
  EXPECT_EQ(file_size(), kWriteLogSpaceChunk);
  log.reset();
  EXPECT_EQ(open_log(path_).ids, (Ids{"a", "b", "d"}));
}

// An append inside the space that fails part-way is cut back to the last record: nothing of
// it is read later, and the next append follows the last whole record.
TEST_F(WriteLogSpace, AFailedAppendInsideTheSpaceLeavesNoPartOfIt) {
  auto log = open_log(path_).log;
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append(record("a", 1)));
  const std::uint64_t held = log->size();
  {
    util::testing::FileSizeLimit limit(held + 10);
    EXPECT_FALSE(log->append(record("b", 2)));
  }
  EXPECT_EQ(log->size(), held);
  EXPECT_EQ(records_text(path_).size(), held);
  ASSERT_TRUE(log->append(record("c", 3)));
  log.reset();
  EXPECT_EQ(open_log(path_).ids, (Ids{"a", "c"}));
}

// A clear on a file that cannot hold a chunk leaves the header alone, and the log goes on.
TEST_F(WriteLogSpace, AClearWithoutRoomForTheSpaceKeepsTheHeader) {
  auto log = open_log(path_).log;
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append(record("a", 1)));
  {
    util::testing::FileSizeLimit limit(1000);
    ASSERT_TRUE(log->clear());
  }
  EXPECT_EQ(read_text(path_), kWriteLogHeader);
  ASSERT_TRUE(log->append(record("b", 2)));
  log.reset();
  EXPECT_EQ(open_log(path_).ids, (Ids{"b"}));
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
