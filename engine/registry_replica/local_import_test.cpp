// The local import on real SQLite stores, real registry replicas and real files in a temporary
// data directory: a local profile in profiles/local is copied into a synced workspace.

#include "engine/registry_replica/local_import.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "engine/registry_replica/profile_error.h"
#include "registry/chats.h"
#include "registry/exchange.h"
#include "store/testing/temp_store.h"
#include "util/read_file.h"

namespace rovedizi::registry_replica::local_import {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using store::testing::TempDir;

// Snapshots are opaque bytes to the store, so the tests save readable text and can later tell by
// content which side a snapshot came from.
store::Bytes bytes_of(std::string_view text) {
  return store::Bytes(text.begin(), text.end());
}

// Every chat starts at room generation 1, which makes the import's step to generation 2 visible in
// the synced row. Without a title the row carries none, and its progress item then shows null.
registry::Chat chat(std::string id, std::optional<std::string> title = std::nullopt) {
  registry::Chat c;
  c.id = std::move(id);
  c.device_id = "device-a";
  c.title = std::move(title);
  c.cwd = "/work/repo";
  c.room_gen = 1;
  return c;
}

// The path is built from the member, not from the parameter, because the parameter has been moved
// from by then; "s1" gives "/work/s1".
registry::Space space(std::string id) {
  registry::Space s;
  s.id = std::move(id);
  s.device_id = "device-a";
  s.path = "/work/" + s.id;
  return s;
}

// An output stream does not create missing folders, so they are made first. The stream is a
// temporary: it is flushed and closed at the end of the statement, and the whole text is on disk
// before the next step reads it.
void write_with_folders(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The synced side (store, registry, uploads) lives in the fixture for the whole test, while the
// local store exists only once a test calls `make_local`. A test that skips that call therefore
// runs against a profile folder without a store.
class LocalImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(synced_folder());
    service_ = make_service("org", "user");
    fs::create_directories(local_folder());
  }
  fs::path data() const { return dir_.path(); }
  fs::path local_folder() const { return data() / "profiles" / "local"; }
  fs::path synced_folder() const { return data() / "profiles" / "org-user"; }

  // Services made here differ only in organization and user. They share the fixture's store,
  // registry, uploads and journals folder, so what one imports the next finds already present.
  std::shared_ptr<LocalImportService> make_service(std::string org, std::string user) {
    auto service = std::make_shared<LocalImportService>();
    service->data_root = data();
    service->device_id = "device-a";
    service->org_id = std::move(org);
    service->user_id = std::move(user);
    service->journals = synced_folder() / "journals";
    // Opened on the first call only; later services get the same store object, and the tests
    // inspect it directly.
    if (!synced_store_)
      synced_store_ = store::DocsStore::open(synced_folder() / "docs.sqlite3").value();
    service->store = synced_store_;
    service->registry = synced_;
    service->uploads = uploads_;
    // The callback holds the fixture's address, so a service must not run an import after its
    // fixture is gone.
    service->registry_changed = [this] { ++announced_; };
    return service;
  }

  // The local profile: a documents store with a registry snapshot of these rows.
  std::shared_ptr<store::DocsStore> make_local(const std::vector<registry::Chat>& chats,
                                               const std::vector<registry::Space>& spaces) {
    auto local = store::DocsStore::open(local_folder() / "docs.sqlite3").value();
    registry::Registry replica("device-a");
    for (const auto& c : chats) EXPECT_TRUE(registry::upsert_chat(replica, c));
    for (const auto& s : spaces) registry::upsert_space(replica, s);
    // "registry1" is the row that makes a documents file count as a local workspace. It is written
    // after all the upserts, because the snapshot holds only what the replica contains at that
    // moment.
    EXPECT_TRUE(local->save_snapshot("registry1", bytes_of(registry::write_snapshot(replica))));
    return local;
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. The error text is
  // read only when the run failed, since a successful result has no error to read.
  std::vector<json::value> import(LocalImportService& service) {
    std::vector<json::value> items;
    auto ran = run(service, [&](json::value item) { items.push_back(std::move(item)); });
    EXPECT_TRUE(ran) << (ran ? "" : to_string(ran.error()));
    return items;
  }

  // Returns a copy taken under the registry's mutex, so the caller may use the row after the lock
  // is released.
  std::optional<registry::Chat> synced_chat(std::string_view id) {
    std::lock_guard lock(synced_->mutex);
    return registry::get_chat(synced_->replica, id);
  }

  // Declared first and so destroyed last: the stores below are released before their temporary
  // folder goes.
  TempDir dir_;
  // The synced replica gets the same device id as the local one and the service before anything is
  // written to it.
  std::shared_ptr<registry::SharedRegistry> synced_ = [] {
    auto shared = std::make_shared<registry::SharedRegistry>();
    shared->replica.device_id = "device-a";
    return shared;
  }();
  std::shared_ptr<store::DocsStore> synced_store_;
  boost::asio::io_context io_;
  // Takes its executor from `io_`, which is declared earlier and therefore outlives it. The main
  // folder is a path the tests never create, as only the extra folders are looked at.
  std::shared_ptr<UploadsStore> uploads_ = std::make_shared<UploadsStore>(
      fs::path("/nowhere/uploads"), std::nullopt, io_.get_executor());
  std::shared_ptr<LocalImportService> service_;
  int announced_ = 0;
};

TEST_F(LocalImportTest, WithoutALocalStoreThereIsNothingToImport) {
  for (bool with_store : {false, true}) {
    // The first pass has no store file at all; the second opens one and drops it at once, leaving
    // a file without the "registry1" row. Both must give the same two items, a start and a summary
    // of zeros.
    if (with_store) {
      // A store without a registry snapshot counts as no store.
      (void)store::DocsStore::open(local_folder() / "docs.sqlite3").value();
    }
    auto status_now = status(*service_);
    ASSERT_TRUE(status_now);
    EXPECT_EQ(status_now->availableChats, 0u);
    EXPECT_EQ(status_now->availableSpaces, 0u);
    EXPECT_FALSE(status_now->importedBefore);
    auto items = import(*service_);
    ASSERT_EQ(items.size(), 2u) << with_store;
    EXPECT_EQ(items[0], json::parse(R"({"kind":"start","chats":0,"spaces":0})"));
    EXPECT_EQ(items[1], json::parse(R"({"kind":"summary","importedChats":0,"importedSpaces":0,
        "skippedChats":0,"skippedSpaces":0,"journalsCopied":0,"ledgerRowsMerged":0,"errors":[]})"));
  }
}

// Each id covers one case: "c1" has everything to copy, "c2" already has a synced snapshot but no
// row, "c/3" needs an escaped file name, and "both" is already a synced row and must stay
// untouched.
TEST_F(LocalImportTest, CopiesWhatTheSyncedWorkspaceLacksAndLeavesTheRest) {
  auto local = make_local({chat("c1", "First"), chat("c2"), chat("c/3"), chat("both")},
                          {space("s1"), space("s-both")});
  ASSERT_TRUE(local->save_snapshot("c1", bytes_of("local c1")));
  ASSERT_TRUE(local->save_snapshot("c2", bytes_of("local c2")));
  ASSERT_TRUE(local->save_snapshot("both", bytes_of("local both")));
  ASSERT_TRUE(local->mark_command_processed_at("cmd-1", 11));
  ASSERT_TRUE(local->mark_command_processed_at("cmd-2", 12));
  write_with_folders(local_folder() / "journals" / "c1.jsonl", "c1 journal");
  write_with_folders(local_folder() / "journals" / "c1.resume", "c1 resume");
  // The journal's file name escapes the slash as "_" and its hex code 2f, so chat "c/3" is looked
  // up as "c_2f3".
  write_with_folders(local_folder() / "journals" / "c_2f3.jsonl", "c/3 journal");
  write_with_folders(local_folder() / "journals" / "both.jsonl", "both journal");
  fs::create_directories(local_folder() / "uploads");
  // Already in the synced workspace: the chat "both" and the space "s-both" (rows), c2's
  // snapshot and the ledger row cmd-2.
  {
    std::lock_guard lock(synced_->mutex);
    ASSERT_TRUE(registry::upsert_chat(synced_->replica, chat("both", "synced")));
    registry::upsert_space(synced_->replica, space("s-both"));
  }
  // A snapshot without a registry row does not make the chat present: c2 is still imported, but
  // its synced snapshot must win over the local one.
  ASSERT_TRUE(synced_store_->save_snapshot("c2", bytes_of("synced c2")));
  ASSERT_TRUE(synced_store_->mark_command_processed_at("cmd-2", 99));

  // Four local chats less "both" leave 3, and two local spaces less "s-both" leave 1.
  auto before = status(*service_).value();
  EXPECT_EQ(before.availableChats, 3u);
  EXPECT_EQ(before.availableSpaces, 1u);
  EXPECT_FALSE(before.importedBefore);

  auto items = import(*service_);
  // One start, three chat items and one summary.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], json::parse(R"({"kind":"start","chats":3,"spaces":1})"));
  std::vector<std::string> order;
  for (std::size_t i = 1; i <= 3; ++i) {
    const auto& o = items[i].as_object();
    EXPECT_EQ(o.at("kind"), "chat");
    // The index counts from 0, while the item list has the start item at position 0; the item at
    // position 1 carries index 0.
    EXPECT_EQ(o.at("index"), i - 1);
    EXPECT_EQ(o.at("total"), 3);
    order.emplace_back(o.at("chatId").as_string());
    EXPECT_EQ(o.at("title"), order.back() == "c1" ? json::value("First") : json::value(nullptr));
  }
  // Compared as a set, so the test does not depend on the order in which chats are imported.
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()),
            (std::set<std::string>{"c1", "c2", "c/3"}));
  // Two journals are counted, those of c1 and c/3: c2 has none, "both" is skipped, and the resume
  // marker adds nothing to the count. One ledger row is merged, as cmd-2 was already there.
  EXPECT_EQ(items[4], json::parse(R"({"kind":"summary","importedChats":3,"importedSpaces":1,
      "skippedChats":1,"skippedSpaces":1,"journalsCopied":2,"ledgerRowsMerged":1,"errors":[]})"));

  for (const auto& id : {"c1", "c2", "c/3"}) {
    auto row = synced_chat(id);
    ASSERT_TRUE(row) << id;
    // Generation 1 in the local row becomes 2 in the synced one.
    EXPECT_EQ(row->room_gen, 2u) << id;
    EXPECT_EQ(row->cwd, "/work/repo");
  }
  EXPECT_EQ(synced_chat("both")->title, "synced");
  // Three chat rows and one space row make at least 4 announcements; the lower bound leaves room
  // for further ones.
  EXPECT_GE(announced_, 4);
  auto copied = synced_store_->load_snapshot_with_cursor("c1").value();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->bytes, bytes_of("local c1"));
  // The copied snapshot's epoch matches the new room generation of its row, 2.
  EXPECT_EQ(copied->epoch, 2u);
  EXPECT_EQ(synced_store_->load_snapshot("c2").value(), bytes_of("synced c2"));
  // A skipped chat brings none of its documents along, even where the synced store has no snapshot
  // for it.
  EXPECT_FALSE(synced_store_->snapshot_exists("both").value());
  const fs::path journals = synced_folder() / "journals";
  EXPECT_EQ(util::read_file(journals / "c1.jsonl").value(), "c1 journal");
  EXPECT_EQ(util::read_file(journals / "c1.resume").value(), "c1 resume");
  EXPECT_EQ(util::read_file(journals / "c_2f3.jsonl").value(), "c/3 journal");
  EXPECT_FALSE(fs::exists(journals / "both.jsonl"));
  // The union of both ledgers: cmd-1 from the local store and cmd-2, which both held.
  EXPECT_EQ(synced_store_->processed_commands().value().size(), 2u);
  EXPECT_EQ(uploads_->extra_folders(), std::vector<fs::path>{local_folder() / "uploads"});

  auto marker = read_marker(data());
  ASSERT_EQ(marker.imports.size(), 1u);
  EXPECT_EQ(marker.imports[0].org_id, "org");
  EXPECT_EQ(marker.imports[0].imported_chats, 3u);
  EXPECT_EQ(marker.imports[0].imported_spaces, 1u);
  // Availability is what the synced registry still lacks, so it drops to 0 once the rows are in.
  auto after = status(*service_).value();
  EXPECT_EQ(after.availableChats, 0u);
  EXPECT_EQ(after.availableSpaces, 0u);
  EXPECT_TRUE(after.importedBefore);
}

TEST_F(LocalImportTest, MarkerKeepsOneEntryPerOrganizationAndUser) {
  make_local({chat("c1")}, {});
  import(*service_);
  import(*service_);  // nothing new: the entry is replaced with zero counts
  auto other = make_service("org", "someone-else");
  import(*other);
  auto marker = read_marker(data());
  ASSERT_EQ(marker.imports.size(), 2u);
  EXPECT_EQ(marker.imports[0].user_id, "user");
  // The first run recorded 1 chat; a 0 here shows that the second run replaced the entry in place
  // instead of adding to its count or appending another.
  EXPECT_EQ(marker.imports[0].imported_chats, 0u);
  EXPECT_EQ(marker.imports[1].user_id, "someone-else");
  const std::string text = util::read_file(data() / "local-import.json").value();
  // Pins the stored layout: two-space indentation, "orgId" as an entry's first key and no final
  // newline. The missing .tmp file shows that the temporary was renamed, not left behind.
  EXPECT_TRUE(text.starts_with("{\n  \"imports\": [\n    {\n      \"orgId\": \"org\",\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_FALSE(fs::exists(data() / "local-import.json.tmp"));
}

// One text is valid JSON with an incomplete entry, the other is no JSON; both must be treated
// alike. Nothing of the bad marker is carried over, so the new one holds a single entry.
TEST_F(LocalImportTest, UnreadableMarkerIsMovedAsideAndReplaced) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"entry without importedSpaces",
       R"({"imports":[{"orgId":"o","userId":"u","importedAtMs":1,"importedChats":1}]})"},
      {"not JSON", "{imports"},
  };
  make_local({chat("c1")}, {});
  for (const auto& c : cases) {
    write_with_folders(data() / "local-import.json", c.text);
    EXPECT_FALSE(status(*service_).value().importedBefore) << c.name;
    EXPECT_EQ(util::read_file(data() / "local-import.json.corrupt").value(), c.text) << c.name;
    // Written again because the status call above has already moved the first copy aside; the
    // import must meet a bad marker of its own.
    write_with_folders(data() / "local-import.json", c.text);
    import(*service_);
    auto marker = read_marker(data());
    ASSERT_EQ(marker.imports.size(), 1u) << c.name;
    EXPECT_EQ(marker.imports[0].user_id, "user");
  }
}

TEST(LocalImportErrors, EachLedgerFailureHasItsText) {
  using Case = LedgerError::Case;
  const util::sqlite::SqliteError locked{5, 5, "database is locked"};
  const auto unreadable = store::DocsStoreError::sqlite(locked);
  const struct {
    LedgerError error;
    // The Read text is compared with the engine's rendering of the same store error, so the two
    // wordings cannot drift apart unnoticed.
    std::string text;
  } rows[] = {
      {{Case::Read, unreadable}, engine::to_string(engine::EngineError::store(unreadable))},
      {{Case::Statement, locked}, "store: sqlite: database is locked"},
      {{Case::Bind, {}}, "store: sqlite: bind failed"},
  };
  for (const auto& row : rows) EXPECT_EQ(to_string(row.error), row.text);
  // The marker's own faults read as the record faults they are.
  EXPECT_EQ(to_string(RecordFault{RecordFault::Kind::MarkerNotRecord, {}, 0, {}}),
            "the marker is not an object");
  EXPECT_EQ(to_string(RecordFault{RecordFault::Kind::EntryNotRecord, {}, 0, {}}),
            "an import entry is not an object");
  EXPECT_EQ(to_string(RecordFault{RecordFault::Kind::WrongType, "imports", 0, {}}),
            "invalid type for `imports`");
}

TEST(LocalImportErrors, EachProblemKeepsItsCauseAndHasItsText) {
  using Case = ImportProblem::Case;
  const auto denied = std::make_error_code(std::errc::permission_denied);
  const auto io = engine::EngineError::io(std::make_error_code(std::errc::is_a_directory));
  const LedgerError bind{LedgerError::Case::Bind, {}};
  const struct {
    ImportProblem problem;
    std::string text;
  } rows[] = {
      {{Case::Chat, "c1", io}, "chat c1: " + to_string(io)},
      {{Case::Ledger, {}, bind}, "command ledger: store: sqlite: bind failed"},
      {{Case::Marker, {}, denied}, "import marker: marker write: " + denied.message()},
  };
  for (const auto& row : rows) EXPECT_EQ(to_string(row.problem), row.text);
  // The chat's error stays the engine's own value.
  const auto* kept = std::get_if<engine::EngineError>(&rows[0].problem.cause);
  // Stops the test before the pointer is dereferenced below.
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(std::holds_alternative<engine::EngineError::Io>(kept->value));
}

// A marker that cannot be written is reported in the summary; the import itself stands.
TEST_F(LocalImportTest, AMarkerThatCannotBeWrittenIsReported) {
  make_local({chat("c1")}, {});
  // A file cannot be renamed over a folder, so writing the marker fails while the chat copy is
  // unaffected.
  fs::create_directories(data() / "local-import.json" / "in-the-way");
  auto items = import(*service_);
  const auto& summary = items.back().as_object();
  EXPECT_EQ(summary.at("importedChats"), 1);
  const auto& errors = summary.at("errors").as_array();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::string_view(errors[0].as_string()).starts_with("import marker: marker write: "))
      << errors[0];
}

// A chat's row is added after its files are copied. A chat that fails midway thus stays absent
// from the synced registry and still counts as lacking for a later import.
TEST_F(LocalImportTest, FailedChatIsReportedAndTheOthersAreImported) {
  make_local({chat("bad"), chat("good")}, {});
  write_with_folders(local_folder() / "journals" / "bad.jsonl", "bad journal");
  write_with_folders(local_folder() / "journals" / "good.jsonl", "good journal");
  // A folder where bad's resume marker should be: its copy fails after its journal's.
  fs::create_directories(local_folder() / "journals" / "bad.resume");
  auto items = import(*service_);
  const auto& summary = items.back().as_object();
  EXPECT_EQ(summary.at("importedChats"), 1);
  ASSERT_EQ(summary.at("errors").as_array().size(), 1u);
  const std::string error(summary.at("errors").as_array()[0].as_string());
  EXPECT_TRUE(error.starts_with("chat bad: io: ")) << error;
  EXPECT_TRUE(synced_chat("good"));
  EXPECT_FALSE(synced_chat("bad"));  // the failing step ends the chat before its row
  EXPECT_TRUE(fs::exists(synced_folder() / "journals" / "bad.jsonl"));  // earlier steps stay
}

// How the work splits between the threads is open, 20 and 0 being as valid as any other split, so
// only the sums are checked. A chat imported by both runs would push the sum above 20.
TEST_F(LocalImportTest, TwoImportsAtOnceImportEachChatOnce) {
  std::vector<registry::Chat> chats;
  for (int i = 0; i < 20; ++i) {
    chats.push_back(chat("c" + std::to_string(i)));
    write_with_folders(local_folder() / "journals" / ("c" + std::to_string(i) + ".jsonl"),
                       "journal");
  }
  make_local(chats, {space("s1")});
  std::vector<json::value> first, second;
  // Each thread writes only its own vector, and both are read only after the joins, so the results
  // need no lock.
  std::thread a([&] { first = import(*service_); });
  std::thread b([&] { second = import(*service_); });
  a.join();
  b.join();
  // The counts come from the last item, which is the summary. `to_number` accepts a signed or an
  // unsigned JSON integer, whichever the summary stores.
  auto count = [](const std::vector<json::value>& items, std::string_view key) {
    return items.back().as_object().at(key).to_number<std::int64_t>();
  };
  EXPECT_EQ(count(first, "importedChats") + count(second, "importedChats"), 20);
  EXPECT_EQ(count(first, "journalsCopied") + count(second, "journalsCopied"), 20);
  EXPECT_EQ(count(first, "importedSpaces") + count(second, "importedSpaces"), 1);
  EXPECT_TRUE(first.back().as_object().at("errors").as_array().empty());
  EXPECT_TRUE(second.back().as_object().at("errors").as_array().empty());
}

}  // namespace
}  // namespace rovedizi::registry_replica::local_import
