// Chats moving onto their chat rooms, with real engines and the fake edge.
//
// A chat of the earlier sync generation (registry roomGen 1, a stored document of epoch 1)
// hosted on engine A: put to use and quiet, A posts the seed checkpoint of its whole transcript
// (seqCovered=0), keeps the old document as the rollback copy, stores the seed at epoch 2 and
// flips the registry row to roomGen 2; engine B, which had the chat open as a document of the
// earlier generation, drops it at the cutover and then shows the chat from that checkpoint.
//
// A chat2 chat whose document came back empty while its rollback copy holds 12 messages gets
// them back, in order, once its room has settled, and B sees them through the room.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/transcript_write.h"
#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "tests/testing/rpc_calls.h"
#include "tests/testing/synced_engines.h"

namespace rovedizi::tests {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The documents store of an engine's data folder.
std::filesystem::path docs_file(const std::filesystem::path& data_dir) {
  for (const auto& f : std::filesystem::recursive_directory_iterator(data_dir)) {
    if (f.path().filename() == "docs.sqlite3") return f.path();
  }
  return {};
}

// Runs statements on the store (the engine stopped, or only reading while it runs).
void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_busy_timeout(handle, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(handle);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Stores `bytes` as the snapshot `id` with `epoch` and cursor 0 (the engine stopped).
void put_snapshot(const std::filesystem::path& db, const std::string& id, const std::string& bytes,
                  int epoch) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle,
                               "INSERT OR REPLACE INTO snapshots (doc_id, bytes, saved_at, cursor, "
                               "epoch, cursor_verified) VALUES (?, ?, 1, 0, ?, 0)",
                               -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(handle);
  sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(stmt, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 3, epoch);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  const std::string error = sqlite3_errmsg(handle);
  sqlite3_close(handle);
  ASSERT_EQ(rc, SQLITE_DONE) << error;
}

// A chat document of `messages` user messages "salvaged 0", "salvaged 1", …
std::string chat_snapshot(const std::string& id, int messages) {
  auto doc = chat_doc::schema::write_schema_version(id).value();
  for (int i = 0; i < messages; ++i) {
    chat_doc::SessionMessageEntry e;
    e.id = "old-" + std::to_string(i);
    e.role = chat_doc::EntryRole::User;
    e.parts.push_back(
        chat_doc::MessagePart{chat_doc::MessagePart::Text{"t0", "salvaged " + std::to_string(i)}});
    e.created_at = 1 + i;
    e.device_id = "old-device";
    EXPECT_TRUE(chat_doc::schema::append_message(*doc, e));
  }
  return chat_doc::schema::export_snapshot(*doc).value();
}

// The epoch and cursor of a stored snapshot, or nothing without one.
std::optional<std::pair<int, long long>> snapshot_row(const std::filesystem::path& db,
                                                      const std::string& id) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return std::nullopt;
  }
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::pair<int, long long>> out;
  if (sqlite3_prepare_v2(handle, "SELECT epoch, cursor FROM snapshots WHERE doc_id = ?", -1, &stmt,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace(sqlite3_column_int(stmt, 0), sqlite3_column_int64(stmt, 1));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

// The roomGen of a chat in a WatchChats item, searched at any depth; nothing when it is absent.
std::optional<std::int64_t> room_gen_in(const json::value& v, const std::string& chat) {
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (auto found = room_gen_in(e, chat)) return found;
    }
  } else if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.contains("id") && o.at("id") == json::value(chat) && o.contains("roomGen") &&
        o.at("roomGen").is_int64()) {
      return o.at("roomGen").as_int64();
    }
    for (const auto& [key, value] : o) {
      if (auto found = room_gen_in(value, chat)) return found;
    }
  }
  return std::nullopt;
}

class ChatMigration : public SyncedEngines {
 protected:
  std::optional<std::int64_t> room_gen(RunningEngine& e, const std::string& chat) {
    const std::string item = run(first_item_of(e.port(), e.token(), "WatchChats", json::object{}));
    auto parsed = json::parse(item);
    return room_gen_in(parsed, chat);
  }
};

TEST_F(ChatMigration, AQuietS2ChatHostedHereIsSeededAndFlipped) {
  ASSERT_NO_FATAL_FAILURE(create_chat(*a_, "c-s2"));
  ASSERT_NE(call(*a_, "QueueMessage", json::parse(R"({"chatId":"c-s2","text":"before the move"})"))
                .find("\"id\""),
            std::string::npos);
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*a_, "c-s2").find("before the move") != std::string::npos; }, 60s));
  ASSERT_TRUE(app::testing::eventually(
      [&] { return a_->child().err().find("chat2 room closed chat=c-s2") != std::string::npos; },
      60s));

  // The registry row goes back to the earlier generation while A runs (so A's own copy of the
  // registry says so from its next start on); A stops, its store is made that of the earlier
  // generation, and the edge forgets the chat's room.
  std::ofstream(edge_->folder / "registry-set.json")
      << R"({"kind":"chats","id":"c-s2","set":{"roomGen":1}})";
  ASSERT_TRUE(app::testing::eventually([&] { return room_gen(*a_, "c-s2") == 1; }, 30s));
  a_->child().signal(SIGTERM);
  a_->child().wait();
  a_.reset();
  const auto db = docs_file(dir_a_.path() / "data");
  ASSERT_FALSE(db.empty());
  ASSERT_NO_FATAL_FAILURE(exec_sql(
      db,
      "UPDATE snapshots SET epoch = 1, cursor = 0 WHERE doc_id = 'c-s2';"
      "DELETE FROM chat_outbox WHERE doc_id = 'c-s2';"
      "DELETE FROM chat_outbox_initialized WHERE doc_id = 'c-s2';"
      "DELETE FROM chat_sync_jobs WHERE doc_id = 'c-s2';"));
  std::ofstream(edge_->folder / "forget-c-s2") << "1";
  ASSERT_TRUE(app::testing::eventually(
      [&] { return !std::filesystem::exists(edge_->folder / "forget-c-s2"); }, 30s));
  const std::size_t posts_before = edge_->requests("/chat2/c-s2/checkpoint", true).size();

  a_ = start(dir_a_);
  ASSERT_TRUE(a_->listening()) << a_->child().err();
  ASSERT_TRUE(app::testing::eventually([&] { return room_gen(*a_, "c-s2") == 1; }, 60s));

  // B opens the chat while it is still of the earlier generation: a document of its own, no room.
  ASSERT_TRUE(app::testing::eventually([&] { return room_gen(*b_, "c-s2") == 1; }, 60s));
  EXPECT_EQ(transcript(*b_, "c-s2").find("before the move"), std::string::npos);

  // Put to use, the chat is seeded once it has been quiet.
  EXPECT_NE(transcript(*a_, "c-s2").find("before the move"), std::string::npos);
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        return a_->child().err().find("chat2 seeded; registry flipped to roomGen 2 chat=c-s2") !=
               std::string::npos;
      },
      60s))
      << a_->child().err();
  const auto posts = edge_->requests("/chat2/c-s2/checkpoint?seqCovered=0");
  ASSERT_EQ(posts.size() + posts_before, edge_->requests("/chat2/c-s2/checkpoint", true).size());
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].at("method"), json::value("POST"));
  EXPECT_EQ(posts[0].at("auth"), json::value("Bearer"));
  EXPECT_FALSE(posts[0].at("body").at("frontier").as_string().empty());

  const auto seeded = snapshot_row(db, "c-s2");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->first, 2);
  EXPECT_EQ(seeded->second, 0);
  EXPECT_TRUE(snapshot_row(db, "c-s2.pre-chat2"));
  EXPECT_TRUE(app::testing::eventually([&] { return room_gen(*a_, "c-s2") == 2; }, 30s));
  EXPECT_TRUE(app::testing::eventually([&] { return room_gen(*b_, "c-s2") == 2; }, 60s));

  // B's open document of the earlier generation is dropped at the cutover (the chat is hosted
  // elsewhere, so B does not reopen it); A shows the seeded chat, and B shows it from the seed
  // checkpoint.
  EXPECT_TRUE(app::testing::eventually(
      [&] {
        return b_->child().err().find("s2 handle dropped on chat2 cutover; watchers resubscribe "
                                      "onto the new room chat=c-s2") != std::string::npos;
      },
      60s));
  EXPECT_EQ(b_->child().err().find("reopened as chat2 after cutover drop"), std::string::npos);
  EXPECT_NE(transcript(*a_, "c-s2").find("before the move"), std::string::npos);
  EXPECT_TRUE(app::testing::eventually(
      [&] { return transcript(*b_, "c-s2").find("before the move") != std::string::npos; }, 120s))
      << b_->child().err();
  EXPECT_EQ(a_->child().err().find("/ws?token="), std::string::npos) << "a room URL was logged";
}

// A chat2 chat hosted on A whose document came back empty while its rollback copy holds 12
// messages (and whose room the edge no longer has): 5 s after A starts, once the chat's room
// has settled, the 12 messages are copied back in order, and B sees them through the room.
TEST_F(ChatMigration, AnEmptiedChatGetsItsRollbackCopysMessagesOnceItsRoomSettles) {
  ASSERT_NO_FATAL_FAILURE(create_chat(*a_, "c-salv"));
  ASSERT_NE(call(*a_, "QueueMessage", json::parse(R"({"chatId":"c-salv","text":"a first turn"})"))
                .find("\"id\""),
            std::string::npos);
  ASSERT_TRUE(app::testing::eventually(
      [&] { return a_->child().err().find("chat2 room closed chat=c-salv") != std::string::npos; },
      60s));
  a_->child().signal(SIGTERM);
  a_->child().wait();
  a_.reset();
  const auto db = docs_file(dir_a_.path() / "data");
  ASSERT_FALSE(db.empty());
  ASSERT_NO_FATAL_FAILURE(put_snapshot(db, "c-salv", chat_snapshot("c-salv", 0), 2));
  ASSERT_NO_FATAL_FAILURE(put_snapshot(db, "c-salv.pre-chat2", chat_snapshot("c-salv", 12), 1));
  ASSERT_NO_FATAL_FAILURE(exec_sql(db,
                                   "DELETE FROM chat_outbox WHERE doc_id = 'c-salv';"
                                   "DELETE FROM chat_outbox_initialized WHERE doc_id = 'c-salv';"
                                   "DELETE FROM chat_sync_jobs WHERE doc_id = 'c-salv';"));
  std::ofstream(edge_->folder / "forget-c-salv") << "1";
  ASSERT_TRUE(app::testing::eventually(
      [&] { return !std::filesystem::exists(edge_->folder / "forget-c-salv"); }, 30s));

  a_ = start(dir_a_);
  ASSERT_TRUE(a_->listening()) << a_->child().err();
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        return a_->child().err().find(
                   "transcript salvaged into chat2 lineage chat=c-salv messages=12") !=
               std::string::npos;
      },
      60s))
      << a_->child().err();
  const std::string on_a = transcript(*a_, "c-salv");
  std::size_t at = 0;
  for (int i = 0; i < 12; ++i) {
    const std::size_t found = on_a.find("\"salvaged " + std::to_string(i) + "\"", at);
    ASSERT_NE(found, std::string::npos) << i << ": " << on_a;
    at = found;
  }
  EXPECT_TRUE(app::testing::eventually(
      [&] { return transcript(*b_, "c-salv").find("\"salvaged 11\"") != std::string::npos; }, 90s))
      << b_->child().err();
  EXPECT_EQ(occurrences(transcript(*a_, "c-salv"), "\"salvaged 0\""), 1u);
}

}  // namespace
}  // namespace rovedizi::tests
