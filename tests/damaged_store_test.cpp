// Damaged files in the data folder do not stop the engine: an overwritten page of docs.sqlite3
// found after it opens, a chat document whose stored bytes no longer read.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>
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

}  // namespace
}  // namespace damaged_store_e2e
}  // namespace rovedizi
