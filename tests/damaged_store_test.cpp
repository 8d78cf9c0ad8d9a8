// Damaged files in the data folder do not stop the engine: an overwritten page of docs.sqlite3
// found after it opens, a chat document whose stored bytes no longer read, a store cut short or
// overwritten (its chats listed again from the documents that survive), a damaged write-ahead
// log, a damaged automation runs store and a device-id that is no text.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "app/testing/child.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/engine_process.h"
#include "tests/testing/journal_files.h"
#include "util/json_write.h"

namespace rovedizi {
namespace damaged_store_e2e {
namespace {
namespace fs = std::filesystem;
using app::testing::eventually;
using app::testing::TempDir;
using tests::Engine;
using tests::kLong;

const std::map<std::string, std::optional<std::string>> kEnv = {
    {"ROVEDIZI_ADAPTER_PREWARM", "0"},
    // The first turn runs to the end of the test, so the messages behind it stay queued.
    {"ROVEDIZI_MOCK_DELAY_MS", "600000"}};

void stop(Engine& engine) {
  ASSERT_TRUE(engine.call("StopEngine", "null"));
  EXPECT_EQ(engine.process().child().wait_exit(std::chrono::seconds(30)), 0);
}

// Runs SQL on the stopped engine's store (its log checkpointed into the file first).
void run_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
}

// The store's page size, read from its file header (two bytes at offset 16; 1 means 65536).
std::size_t page_size_of(const std::string& content) {
  if (content.size() < 18) return 4096;
  const std::size_t size =
      (static_cast<unsigned char>(content[16]) << 8) | static_cast<unsigned char>(content[17]);
  return size == 1 ? 65536 : size;
}

std::string file_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Overwrites with random bytes the first page of an index of the snapshots table holding the
// chat's id: every lookup of a chat's document by its id walks it.
void damage_index_page_of(const fs::path& file, const std::string& chat) {
  run_sql(file, "PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string content = file_content(file);
  const std::size_t page_bytes = page_size_of(content);
  constexpr char kIndexLeaf = 0x0a;
  for (auto at = content.find(chat); at != std::string::npos; at = content.find(chat, at + 1)) {
    const std::size_t page = at / page_bytes;
    if (content[page * page_bytes] != kIndexLeaf) continue;
    std::mt19937 random(7);
    std::string noise(page_bytes, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(page * page_bytes));
    out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    return;
  }
  ADD_FAILURE() << "no index page holds " << chat;
}

// One chat with a running turn and a message queued behind it.
void start_chat(Engine& engine, const std::string& chat, const std::string& queued) {
  engine.create_chat(chat);
  engine.queue(chat, "running");
  ASSERT_TRUE(eventually([&] { return engine.session_status(chat) == "working"; }, kLong));
  engine.queue(chat, queued);
}

TEST(DamagedStore, AnOverwrittenPageIsSetAsideAndEveryReadableChatStays) {
  TempDir dir;
  {
    Engine engine(dir, kEnv);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    start_chat(engine, "chat-1", "alpha");
    start_chat(engine, "chat-2", "beta");
    stop(engine);
  }
  const fs::path file = tests::find_file(dir.path(), "docs.sqlite3");
  ASSERT_FALSE(file.empty());
  damage_index_page_of(file, "chat-1");

  Engine again(dir, kEnv);
  ASSERT_TRUE(again.listening()) << again.process().child().err();
  EXPECT_EQ(again.queue_texts("chat-1"), (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(again.queue_texts("chat-2"), (std::vector<std::string>{"beta"}));
  again.queue("chat-1", "gamma");
  EXPECT_EQ(again.queue_texts("chat-1"), (std::vector<std::string>{"alpha", "gamma"}));
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    aside += entry.path().filename().string().starts_with("docs.sqlite3.corrupt-") &&
             !entry.path().string().ends_with("-wal") && !entry.path().string().ends_with("-shm");
  EXPECT_EQ(aside, 1u);
  const std::string log = again.process().child().err();
  const auto warned = log.find("docs store: database damaged; set aside");
  ASSERT_NE(warned, std::string::npos) << log;
  EXPECT_EQ(log.find("docs store: database damaged", warned + 1), std::string::npos);
  EXPECT_NE(log.find(file.string(), warned), std::string::npos);
}

// Flips bytes in the middle of the chat's stored document and gives its row `epoch`.
void damage_snapshot(const fs::path& file, const std::string& chat, int epoch) {
  run_sql(file, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT bytes FROM snapshots WHERE doc_id=?1", -1, &read, nullptr),
      SQLITE_OK);
  sqlite3_bind_text(read, 1, chat.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
  const auto* data = static_cast<const char*>(sqlite3_column_blob(read, 0));
  std::string bytes(data, static_cast<std::size_t>(sqlite3_column_bytes(read, 0)));
  sqlite3_finalize(read);
  ASSERT_GT(bytes.size(), 16u);
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 8; ++i) bytes[i] ^= '\x5a';
  sqlite3_stmt* write = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE snapshots SET bytes=?1, epoch=?2 WHERE doc_id=?3", -1,
                               &write, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(write, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(write, 2, epoch);
  sqlite3_bind_text(write, 3, chat.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(write), SQLITE_DONE);
  sqlite3_finalize(write);
  sqlite3_close(db);
}

bool transcript_holds(Engine& engine, const std::string& chat, const std::string& text) {
  return util::json_compact(engine.transcript(chat)).find(text) != std::string::npos;
}

// A chat whose stored document no longer reads is used again: its bytes are kept beside the
// store and it starts again empty, whether a room holds it or only this device does.
TEST(DamagedStore, AChatWhoseDocumentNoLongerReadsTakesMessagesAgain) {
  struct Case {
    const char* name;
    int epoch;
    const char* warning;
  };
  const Case cases[] = {
      {"kept in its room", 2,
       "chat snapshot unreadable, set aside; the chat starts again from the room"},
      {"kept on this device only", 1,
       "chat snapshot unreadable, set aside; the chat starts again empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::map<std::string, std::optional<std::string>> env = {
        {"ROVEDIZI_ADAPTER_PREWARM", "0"}};
    {
      Engine engine(dir, env);
      ASSERT_TRUE(engine.listening()) << engine.process().child().err();
      engine.create_chat("chat-1");
      engine.queue("chat-1", "before");
      ASSERT_TRUE(eventually([&] { return transcript_holds(engine, "chat-1", "before"); }, kLong));
      ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "idle"; }, kLong));
      stop(engine);
    }
    const fs::path file = tests::find_file(dir.path(), "docs.sqlite3");
    ASSERT_FALSE(file.empty());
    damage_snapshot(file, "chat-1", c.epoch);

    Engine again(dir, env);
    ASSERT_TRUE(again.listening()) << again.process().child().err();
    ASSERT_FALSE(again.queue("chat-1", "after").empty());
    EXPECT_TRUE(eventually([&] { return transcript_holds(again, "chat-1", "after"); }, kLong));
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
      kept += entry.path().filename().string().find(".snapshot.damaged-") != std::string::npos;
    EXPECT_EQ(kept, 1u);
    EXPECT_NE(again.process().child().err().find(c.warning), std::string::npos);
  }
}

const std::map<std::string, std::optional<std::string>> kQuickTurns = {
    {"ROVEDIZI_ADAPTER_PREWARM", "0"}};

void write_content(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// One way of damaging a stored file, for a table of cases.
struct FileDamage {
  const char* name;
  void (*apply)(const fs::path&);
};

void cut_in_half(const fs::path& file) {
  fs::resize_file(file, fs::file_size(file) / 2);
}

// The files beside `file` set aside under "<its name>.corrupt-<ms>", companions left out.
std::vector<fs::path> set_aside(const fs::path& file) {
  std::vector<fs::path> found;
  const std::string prefix = file.filename().string() + ".corrupt-";
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm"))
      found.push_back(entry.path());
  }
  return found;
}

std::size_t count_of(const std::string& log, std::string_view text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Each listed chat's id and title ("null" for none), from the first WatchChats item.
std::map<std::string, std::string> listed_titles(Engine& engine) {
  std::map<std::string, std::string> titles;
  auto item = engine.first("WatchChats", "{}");
  if (!item) return {{"no WatchChats item", ""}};
  const boost::json::array* rows = item->if_array();
  if (!rows && item->is_object()) {
    for (const auto& [key, v] : item->as_object())
      if (v.is_array()) rows = &v.as_array();
  }
  if (!rows) return {{"not a chat listing: " + util::json_compact(*item), ""}};
  for (const auto& row : *rows) {
    const auto* o = row.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    const auto* title = o ? o->if_contains("title") : nullptr;
    titles[id && id->is_string() ? std::string(id->as_string()) : util::json_compact(row)] =
        title && title->is_string() ? std::string(title->as_string()) : "null";
  }
  return titles;
}

// The ids of the chats the first WatchChats item lists.
std::set<std::string> listed_chats(Engine& engine) {
  std::set<std::string> ids;
  for (const auto& [id, title] : listed_titles(engine)) ids.insert(id);
  return ids;
}

// The ids of the documents the store holds among `chats` (read beside the running engine).
std::set<std::string> stored_documents(const fs::path& file, const std::set<std::string>& chats) {
  std::set<std::string> ids;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT doc_id FROM snapshots", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string id(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        if (chats.contains(id)) ids.insert(id);
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return ids;
}

void kill_engine(Engine& engine) {
  ASSERT_EQ(::kill(engine.process().child().pid(), SIGKILL), 0);
  const auto status = engine.process().child().wait_status(std::chrono::seconds(30));
  ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

// Six chats, each with one finished turn; the engine stopped, so the store's log is folded in,
// or killed, so the log holds what the run wrote.
std::set<std::string> six_finished_chats(const TempDir& dir, bool killed) {
  std::set<std::string> chats;
  Engine engine(dir, kQuickTurns);
  EXPECT_TRUE(engine.listening()) << engine.process().child().err();
  for (int i = 1; i <= 6; ++i) {
    const std::string chat = "chat-" + std::to_string(i);
    engine.create_chat(chat);
    engine.queue(chat, "hello " + std::to_string(i));
    chats.insert(chat);
  }
  for (const auto& chat : chats) EXPECT_TRUE(tests::turns_done(engine, chat, 1)) << chat;
  if (killed) {
    kill_engine(engine);
  } else {
    EXPECT_TRUE(engine.stop());
  }
  return chats;
}

// Overwrites the head of a stored document's bytes (its log checkpointed into the file first).
void overwrite_stored_head(const fs::path& file, const std::string& doc_id) {
  run_sql(file, "PRAGMA wal_checkpoint(TRUNCATE)");
  run_sql(
      file,
      "UPDATE snapshots SET bytes=CAST(randomblob(16)||substr(bytes,17) AS BLOB) WHERE doc_id='" +
          doc_id + "'");
}

// Overwrites the first record line of the registry's write log that names `chat`: its creation.
void damage_first_record_of(const fs::path& log, const std::string& chat) {
  std::string content = file_content(log);
  const auto at = content.find("\"" + chat + "\"");
  ASSERT_NE(at, std::string::npos);
  const auto start = content.rfind('\n', at) + 1;
  const auto end = content.find('\n', at);
  ASSERT_NE(end, std::string::npos);
  content.replace(start, end - start, end - start, 'x');
  write_content(log, content);
}

// A store cut short or with its header overwritten, the registry's snapshot in it overwritten,
// or the registry's write log damaged after a kill: every chat whose document survives is listed
// (from the registry's snapshot when that survived, else again from the document) and takes
// messages, and a damaged file is kept exactly as it was found.
TEST(DamagedStore, ChatsWhoseDocumentsSurviveAreListedAgain) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path&);
    bool file_set_aside;
    bool killed;
    // How many chats a warning names as listed again: every one that survives unless given.
    std::optional<std::size_t> relisted;
  };
  const auto overwrite_head = [](const fs::path& file) {
    std::string content = file_content(file);
    content.replace(0, 100, random_bytes(100, 11));
    write_content(file, content);
  };
  const Case cases[] = {
      {"cut in half", cut_in_half, true, false, std::nullopt},
      {"its first 100 bytes overwritten", overwrite_head, true, false, std::nullopt},
      {"its first 100 bytes overwritten after a kill, its log full", overwrite_head, true, true,
       std::nullopt},
      {"the registry's snapshot in it overwritten",
       [](const fs::path& file) { overwrite_stored_head(file, "registry1"); }, false, false,
       std::nullopt},
      {"the registry's write log damaged where it creates a chat",
       [](const fs::path& file) {
         damage_first_record_of(file.parent_path() / "registry1.log", "chat-1");
       },
       false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::set<std::string> chats = six_finished_chats(dir, c.killed);
    const fs::path file = tests::find_file(dir.path(), "docs.sqlite3");
    ASSERT_FALSE(file.empty());
    const fs::path wal = file.string() + "-wal";
    if (c.killed) {
      ASSERT_GT(fs::file_size(wal), 32u);
    }
    c.damage(file);
    const std::string found = file_content(file);
    const std::string found_log = c.killed ? file_content(wal) : "";

    Engine again(dir, kQuickTurns);
    ASSERT_TRUE(again.listening()) << again.process().child().err();
    const auto aside = set_aside(file);
    ASSERT_EQ(aside.size(), c.file_set_aside ? 1u : 0u);
    if (c.file_set_aside) {
      EXPECT_TRUE(file_content(aside[0]) == found) << "the set-aside file is not the file as found";
    }
    if (c.killed && c.file_set_aside) {
      EXPECT_TRUE(file_content(aside[0].string() + "-wal") == found_log)
          << "the set-aside log is not the log as found";
    }
    const std::set<std::string> surviving = stored_documents(file, chats);
    EXPECT_FALSE(surviving.empty());
    EXPECT_EQ(listed_chats(again), surviving);
    for (const auto& chat : surviving) EXPECT_FALSE(again.queue(chat, "again").empty()) << chat;
    // When the registry's snapshot went (alone, or with the file's damage) the chats come back
    // from their documents, all named in one warning.
    const std::string log = again.process().child().err();
    const std::size_t warnings = count_of(log, "registry: chats listed again");
    EXPECT_LE(warnings, 1u) << log;
    if (!c.file_set_aside) {
      EXPECT_EQ(warnings, 1u) << log;
    }
    if (warnings == 1) {
      EXPECT_EQ(count_of(log, "registry: chats listed again from their documents count=" +
                                  std::to_string(c.relisted.value_or(surviving.size())) + " "),
                1u)
          << log;
    }
    EXPECT_TRUE(again.stop());
  }
}

void rename(Engine& engine, const std::string& chat, const std::string& title) {
  const std::string params = util::json_compact(
      boost::json::object{{"op", "renameChat"}, {"chatId", chat}, {"title", title}});
  ASSERT_EQ(util::json_compact(engine.value("Mutate", params)), R"({"ok":true})");
}

// Six chats, four with a finished turn, each renamed before a clean stop (the name lands in the
// registry's snapshot) and again in a second run that is killed (the newer name is in the
// registry's write log alone). Gives each chat's newest name.
std::map<std::string, std::string> chats_renamed_twice(const TempDir& dir) {
  std::map<std::string, std::string> titles;
  {
    Engine engine(dir, kQuickTurns);
    EXPECT_TRUE(engine.listening()) << engine.process().child().err();
    for (int i = 1; i <= 6; ++i) {
      const std::string chat = "chat-" + std::to_string(i);
      engine.create_chat(chat);
      if (i <= 4) engine.queue(chat, "hello " + std::to_string(i));
    }
    for (int i = 1; i <= 4; ++i)
      EXPECT_TRUE(tests::turns_done(engine, "chat-" + std::to_string(i), 1)) << i;
    for (int i = 1; i <= 6; ++i)
      rename(engine, "chat-" + std::to_string(i), "first " + std::to_string(i));
    EXPECT_TRUE(engine.stop());
  }
  Engine engine(dir, kQuickTurns);
  EXPECT_TRUE(engine.listening()) << engine.process().child().err();
  for (int i = 1; i <= 6; ++i) {
    const std::string chat = "chat-" + std::to_string(i);
    rename(engine, chat, "second " + std::to_string(i));
    titles[chat] = "second " + std::to_string(i);
  }
  EXPECT_NE(file_content(tests::find_file(dir.path(), "registry1.log")).find("second 6"),
            std::string::npos);
  kill_engine(engine);
  return titles;
}

// A store that lost the registry's snapshot after a kill, by the snapshot's row damaged or the
// whole file cut, zeroed or overwritten: every chat the registry's write log names is listed,
// with or without a document, under the newest name the log holds.
TEST(DamagedStore, EveryChatTheWriteLogHoldsIsListedWithItsNewestName) {
  const FileDamage cases[] = {
      {"the registry's snapshot in it overwritten",
       [](const fs::path& file) { overwrite_stored_head(file, "registry1"); }},
      {"cut in half", cut_in_half},
      {"zeroed",
       [](const fs::path& file) { write_content(file, std::string(fs::file_size(file), '\0')); }},
      {"garbage",
       [](const fs::path& file) { write_content(file, random_bytes(fs::file_size(file), 5)); }},
  };
  for (const FileDamage& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto titles = chats_renamed_twice(dir);
    const fs::path file = tests::find_file(dir.path(), "docs.sqlite3");
    ASSERT_FALSE(file.empty());
    c.apply(file);

    Engine again(dir, kQuickTurns);
    ASSERT_TRUE(again.listening()) << again.process().child().err();
    EXPECT_EQ(listed_titles(again), titles) << again.process().child().err();
    EXPECT_TRUE(again.stop());
    // The chats listed again are rows of the registry like any other: the next start keeps them.
    Engine third(dir, kQuickTurns);
    ASSERT_TRUE(third.listening()) << third.process().child().err();
    EXPECT_EQ(listed_titles(third), titles);
    EXPECT_TRUE(third.stop());
  }
}

// The chat's row in the first WatchChats item; empty when it is not listed.
boost::json::object listed_row(Engine& engine, const std::string& chat) {
  auto item = engine.first("WatchChats", "{}");
  if (!item) return {};
  const boost::json::array* rows = item->if_array();
  if (!rows && item->is_object()) {
    for (const auto& [key, v] : item->as_object())
      if (v.is_array()) rows = &v.as_array();
  }
  for (const auto& row : rows ? *rows : boost::json::array()) {
    const auto* o = row.if_object();
    if (o && o->contains("id") && o->at("id") == boost::json::value(chat)) return *o;
  }
  return {};
}

std::string sandbox_of(const boost::json::object& row) {
  const auto* config = row.if_contains("config");
  const auto* sandbox =
      config && config->is_object() ? config->as_object().if_contains("sandbox") : nullptr;
  return sandbox && sandbox->is_string() ? std::string(sandbox->as_string()) : "none";
}

// A chat listed again from its document once the registry's snapshot went takes the sandbox and
// the folder its newest run recorded, and its next turn runs with them; a chat that kept no
// record of its sandbox comes back read-only.
TEST(DamagedStore, AChatListedAgainKeepsTheSandboxAndFolderItsRunRecorded) {
  TempDir dir;
  const fs::path checkout = dir.path() / "checkout";
  fs::create_directories(checkout);
  ASSERT_EQ(std::system(("git init -q " + checkout.string()).c_str()), 0);
  {
    Engine engine(dir, kQuickTurns);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    const std::string create = util::json_compact(boost::json::object{
        {"op", "createChat"},
        {"chatId", "read-only"},
        {"deviceId", engine.process().device_id()},
        {"cwd", checkout.string()},
        {"config", boost::json::object{{"harness", "mock"}, {"sandbox", "read-only"}}}});
    ASSERT_EQ(util::json_compact(engine.value("Mutate", create)), R"({"ok":true})");
    boost::json::object request{
        {"prompt", "hello"},        {"harness", "mock"},      {"attachments", boost::json::array()},
        {"cwd", checkout.string()}, {"sandbox", "read-only"}, {"autoApprove", false}};
    tests::queue_command(
        engine, "read-only",
        boost::json::object{{"kind", "run"}, {"messageId", "m-1"}, {"request", request}});
    ASSERT_TRUE(tests::turns_done(engine, "read-only", 1));
    engine.create_chat("unrecorded");
    engine.queue("unrecorded", "hello");
    ASSERT_TRUE(tests::turns_done(engine, "unrecorded", 1));
    ASSERT_TRUE(engine.stop());
  }
  const fs::path file = tests::find_file(dir.path(), "docs.sqlite3");
  ASSERT_FALSE(file.empty());
  overwrite_stored_head(file, "registry1");

  Engine again(dir, kQuickTurns);
  ASSERT_TRUE(again.listening()) << again.process().child().err();
  ASSERT_TRUE(again.logged("registry: chats listed again from their documents count=2 "))
      << again.process().child().err();
  const auto row = listed_row(again, "read-only");
  EXPECT_EQ(sandbox_of(row), "read-only") << util::json_compact(row);
  EXPECT_EQ(row.contains("cwd") ? row.at("cwd") : boost::json::value(),
            boost::json::value(checkout.string()));
  const auto unrecorded = listed_row(again, "unrecorded");
  EXPECT_EQ(sandbox_of(unrecorded), "read-only") << util::json_compact(unrecorded);
  again.queue("read-only", "/settings");
  EXPECT_TRUE(eventually(
      [&] { return transcript_holds(again, "read-only", "sandbox: read-only, approvals: asked"); },
      kLong))
      << util::json_compact(again.transcript("read-only"));
  EXPECT_TRUE(again.stop());
}

// The length of one frame of the write-ahead log: a 24-byte header and a page.
std::size_t frame_size(const std::string& log) {
  const std::size_t page =
      (static_cast<unsigned char>(log[8]) << 24) | (static_cast<unsigned char>(log[9]) << 16) |
      (static_cast<unsigned char>(log[10]) << 8) | static_cast<unsigned char>(log[11]);
  return 24 + page;
}

// The store file `name` of an engine killed after one chat's finished turn.
fs::path killed_after_a_turn(const TempDir& dir, const char* name) {
  Engine engine(dir, kQuickTurns);
  EXPECT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  engine.queue("chat-1", "hello");
  EXPECT_TRUE(tests::turns_done(engine, "chat-1", 1));
  const fs::path file = tests::find_file(dir.path(), name);
  EXPECT_FALSE(file.empty());
  kill_engine(engine);
  return file;
}

// A write-ahead log damaged while the engine lay killed: the engine starts, keeps a copy of the
// log exactly as found beside it, and warns once.
TEST(DamagedStore, ADamagedWriteAheadLogIsCopiedAsFoundAndWarned) {
  const FileDamage damages[] = {
      {"bytes flipped in its first frame",
       [](const fs::path& log) {
         std::string content = file_content(log);
         for (std::size_t i = 32 + 24 + 100; i < 32 + 24 + 116; ++i) content[i] ^= '\x5a';
         write_content(log, content);
       }},
      {"its header overwritten",
       [](const fs::path& log) {
         std::string content = file_content(log);
         content.replace(0, 32, random_bytes(32, 5));
         write_content(log, content);
       }},
      {"cut inside its first frame",
       [](const fs::path& log) { fs::resize_file(log, 32 + frame_size(file_content(log)) / 2); }},
  };
  struct Store {
    const char* file;
    const char* warning;
  };
  const Store stores[] = {
      {"docs.sqlite3", "docs store: write-ahead log damaged; a copy kept"},
      {"automation-runs.sqlite3", "automation runs: write-ahead log damaged; a copy kept"},
  };
  for (const Store& store : stores) {
    for (const FileDamage& damage : damages) {
      SCOPED_TRACE(std::string(store.file) + ", " + damage.name);
      TempDir dir;
      const fs::path log = killed_after_a_turn(dir, store.file).string() + "-wal";
      if (::testing::Test::HasFailure()) return;
      ASSERT_GT(fs::file_size(log), 32 + frame_size(file_content(log)));
      damage.apply(log);
      const std::string found = file_content(log);

      Engine again(dir, kQuickTurns);
      ASSERT_TRUE(again.listening()) << again.process().child().err();
      const auto copies = set_aside(log);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_TRUE(file_content(copies[0]) == found) << "the copy is not the log as found";
      const std::string log_text = again.process().child().err();
      EXPECT_EQ(count_of(log_text, store.warning), 1u) << log_text;
      EXPECT_EQ(count_of(log_text, "write-ahead log damaged"), 1u) << log_text;
      EXPECT_TRUE(again.stop());
    }
  }
}

// A write cut by a full disk leaves frames after the log's last commit that never finished: the
// next start reads every commit, keeps no copy and warns of no loss.
TEST(DamagedStore, AWriteAheadLogTornAfterItsLastCommitIsNoDamage) {
  struct Tear {
    const char* name;
    std::size_t whole_frames;  // frames of the unfinished write written whole, page half-blank
    std::size_t cut_bytes;     // bytes of the next frame written before the disk filled
  };
  const Tear tears[] = {
      {"a frame cut short", 0, 1000},
      {"a whole frame half written and one cut short", 1, 500},
  };
  for (const Tear& tear : tears) {
    SCOPED_TRACE(tear.name);
    TempDir dir;
    const fs::path log = killed_after_a_turn(dir, "docs.sqlite3").string() + "-wal";
    if (::testing::Test::HasFailure()) return;
    std::string content = file_content(log);
    const std::size_t frame = frame_size(content);
    ASSERT_GE(content.size(), 32 + frame);
    ASSERT_EQ((content.size() - 32) % frame, 0u);
    // A frame of the unfinished write: the log's salts, no commit mark, a page not all written.
    std::string unfinished = content.substr(content.size() - frame);
    unfinished.replace(4, 4, 4, '\0');
    unfinished.replace(24 + (frame - 24) / 2, (frame - 24) / 2, (frame - 24) / 2, '\0');
    for (std::size_t i = 0; i < tear.whole_frames; ++i) content += unfinished;
    content += unfinished.substr(0, tear.cut_bytes);
    write_content(log, content);

    Engine again(dir, kQuickTurns);
    ASSERT_TRUE(again.listening()) << again.process().child().err();
    EXPECT_TRUE(set_aside(log).empty());
    const std::string log_text = again.process().child().err();
    EXPECT_EQ(count_of(log_text, "write-ahead log damaged"), 0u) << log_text;
    again.queue("chat-1", "again");
    EXPECT_TRUE(tests::turns_done(again, "chat-1", 2));
    EXPECT_TRUE(again.stop());
  }
}

// An automation runs store cut short or overwritten once its log is folded in: the engine
// starts with no runs, the file set aside as found.
TEST(DamagedStore, ADamagedAutomationRunsStoreIsSetAsideAndStartsEmpty) {
  const FileDamage cases[] = {
      {"cut in half", cut_in_half},
      {"garbage",
       [](const fs::path& file) { write_content(file, random_bytes(fs::file_size(file), 3)); }},
  };
  for (const FileDamage& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      Engine engine(dir, kQuickTurns);
      ASSERT_TRUE(engine.listening()) << engine.process().child().err();
      ASSERT_TRUE(engine.stop());
    }
    const fs::path file = tests::find_file(dir.path(), "automation-runs.sqlite3");
    ASSERT_FALSE(file.empty());
    ASSERT_GT(fs::file_size(file), 0u);
    c.apply(file);
    const std::string found = file_content(file);

    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      Engine again(dir, kQuickTurns);
      ASSERT_TRUE(again.listening()) << again.process().child().err();
      auto listed = again.call("ListAutomations", "null");
      EXPECT_TRUE(listed) << listed.error();
      const auto aside = set_aside(file);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(file_content(aside[0]) == found) << "the set-aside file is not the file as found";
      EXPECT_EQ(count_of(again.process().child().err(), "automations: run store damaged"),
                start == 1 ? 1u : 0u);
      EXPECT_TRUE(again.stop());
    }
  }
}

// A device-id of bytes that are no text, found by the first start of a data folder (before its
// registry recorded any id), is this device's id for good: every start takes it, its
// ill-formed bytes read as U+FFFD, and the file stays as it was.
TEST(DamagedStore, ADeviceIdThatIsNoTextIsKept) {
  TempDir dir;
  const fs::path file = dir.path() / "data" / "device-id";
  fs::create_directories(file.parent_path());
  std::string content = "3f0c2a4e-0000-4000-8000-000000000001";
  content[3] = '\xff';
  content[20] = '\xc3';
  write_content(file, content);
  std::string expected = content;
  expected.replace(20, 1, "\xef\xbf\xbd");
  expected.replace(3, 1, "\xef\xbf\xbd");

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Engine engine(dir, kQuickTurns);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    auto info = engine.call("EngineInfo", "null");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->at("deviceId"), boost::json::value(expected));
    EXPECT_EQ(count_of(engine.process().child().err(), "device-id is not UTF-8 text"), 1u);
    tests::create_chat_in(engine, "chat-" + std::to_string(start), expected, dir.path());
    EXPECT_EQ(listed_chats(engine).size(), static_cast<std::size_t>(start));
    EXPECT_TRUE(engine.stop());
    EXPECT_TRUE(file_content(file) == content);
  }
}

}  // namespace
}  // namespace damaged_store_e2e
}  // namespace rovedizi
