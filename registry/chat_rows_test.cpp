// The chat row writers outside Mutate: which rows they write, which space a first run joins,
// and that every write is announced after the mutex is released.

#include "registry/chat_rows.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "proto/path_rules.h"
#include "registry/exchange.h"
#include "registry/sessions.h"
#include "registry/testing/log_capture.h"

namespace rovedizi::registry {
namespace {

namespace fs = std::filesystem;

// Each test starts with a fresh replica that acts as device d1 and whose wall clock stands still
// at 1'700'000'000'000 ms, so stored times can be compared exactly. The writers go through
// `handle`; the helpers reach into the replica without taking the mutex, so they belong on the
// test's own thread while no other thread is writing.
class ChatRowsTest : public ::testing::Test {
 protected:
  ChatRowsTest() {
    handle.shared = std::make_shared<SharedRegistry>();
    handle.shared->replica.device_id = "d1";
    handle.shared->replica.wall_clock = [] { return std::int64_t{1'700'000'000'000}; };
    // The mutex must be free when a writer announces.
    handle.notify_changed = [this] {
      EXPECT_TRUE(handle.shared->mutex.try_lock());
      // Gives back the lock the check has just taken; otherwise the next writer would wait for it
      // forever.
      handle.shared->mutex.unlock();
      ++announced;
    };
  }
  Registry& replica() { return handle.shared->replica; }
  std::optional<Chat> chat(std::string_view id) { return get_chat(replica(), id); }
  // Writes straight into the replica, past the handle, so a space added here does not count in
  // `announced`.
  void add_space(std::string id, std::string device, std::string path) {
    Space space;
    space.id = std::move(id);
    space.device_id = std::move(device);
    space.path = std::move(path);
    upsert_space(replica(), space);
  }

  RegistryHandle handle;
  // A plain int raised on whichever thread announces; a test that runs writers on several threads
  // has to replace the callback first.
  int announced = 0;
};

TEST_F(ChatRowsTest, SingleFieldWritesOnlyTouchExistingRows) {
  EXPECT_FALSE(set_chat_title(handle, "c1", "Title"));
  EXPECT_FALSE(chat("c1"));
  // `{}` is an empty std::function, which would throw if called, so this also shows that a chat
  // without a folder never asks for a main repository.
  ASSERT_TRUE(ensure_chat_row(handle, "c1", std::nullopt, {}));
  EXPECT_TRUE(set_chat_title(handle, "c1", "Title"));
  EXPECT_TRUE(set_chat_branch(handle, "c1", "rovedizi/title"));
  auto row = chat("c1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, std::optional<std::string>("Title"));
  EXPECT_EQ(row->branch, std::optional<std::string>("rovedizi/title"));
  EXPECT_EQ(row->device_id, "d1");
  EXPECT_FALSE(row->cwd);
  EXPECT_FALSE(row->space_id);
  EXPECT_EQ(announced, 4);
}

// The move to the chat2 rooms changes one field of a chat that exists: sent as an update, it
// cannot bring back a chat another device deleted meanwhile as a row holding only roomGen.
TEST_F(ChatRowsTest, RoomGenIsAnUpdateThatNeverRevivesADeletedChat) {
  EXPECT_FALSE(set_chat_room_gen(handle, "c1", 2));
  // A refused write must not leave an op queued for the server either.
  EXPECT_TRUE(replica().pending.empty());
  ASSERT_TRUE(ensure_chat_row(handle, "c1", std::nullopt, {}));
  take_unsent_batches(replica());  // the row's creation is on its way to the server
  ASSERT_TRUE(set_chat_room_gen(handle, "c1", 2));
  EXPECT_EQ(chat("c1")->room_gen, std::optional<std::uint32_t>(2));

  const RowOp& op = replica().pending.back().ops.back();
  EXPECT_EQ(op.op, OpKind::Update);
  EXPECT_EQ(op.set, (FieldMap{{"roomGen", 2}}));
  RegistryRow deleted_elsewhere;
  deleted_elsewhere.kind = "chats";
  deleted_elsewhere.id = "c1";
  deleted_elsewhere.deleted = true;
  // A very low stamp, so that the row staying deleted comes from the op being an update and not
  // from the deletion being the later write.
  deleted_elsewhere.del_hlc = "0000000000001-000000-d2";
  auto folded = apply_op_to_row(deleted_elsewhere, op);
  ASSERT_TRUE(folded.row);
  EXPECT_TRUE(folded.row->deleted);
  EXPECT_TRUE(folded.row->fields.empty());
}

TEST_F(ChatRowsTest, FirstRunInALinkedWorktreeJoinsTheMainRepositorysSpace) {
  // Both devices have a space at the same path and the foreign one is added first, so a match on
  // the path alone could pick the wrong one.
  add_space("theirs", "d2", "/repo");
  add_space("ours", "d1", "/repo");
  MainRepoLookup lookup = [](const fs::path& folder) -> std::optional<fs::path> {
    if (folder == "/wt/proj/swift-otter") return fs::path("/repo");
    return std::nullopt;
  };
  ASSERT_TRUE(ensure_chat_row(handle, "c1", "/wt/proj/swift-otter", lookup));
  EXPECT_EQ(chat("c1")->space_id, std::optional<std::string>("ours"));
  // Only the space follows the main repository; the chat keeps the worktree folder it was given.
  EXPECT_EQ(chat("c1")->cwd, std::optional<std::string>("/wt/proj/swift-otter"));
}

TEST_F(ChatRowsTest, SpaceOfAnotherDeviceIsNotUsed) {
  add_space("theirs", "d2", "/repo");
  MainRepoLookup lookup = [](const fs::path&) { return std::optional<fs::path>("/repo"); };
  ASSERT_TRUE(ensure_chat_row(handle, "c1", "/wt/x", lookup));
  auto space_id = chat("c1")->space_id;
  ASSERT_TRUE(space_id);
  EXPECT_NE(*space_id, "theirs");
  auto space = get_space(replica(), *space_id);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->device_id, "d1");
  EXPECT_EQ(space->path, "/repo");
  EXPECT_EQ(space->id.size(), 36u);

  // A second chat in the same folder finds the new space.
  ASSERT_TRUE(ensure_chat_row(handle, "c2", "/repo", lookup));
  EXPECT_EQ(chat("c2")->space_id, space_id);
  // The other device's space and the one made for c1; c2 must not have added a third.
  EXPECT_EQ(list_spaces(replica()).size(), 2u);
}

TEST_F(ChatRowsTest, ChatsFirstRunAtOnceInOneNewFolderShareOneSpace) {
  constexpr int kChats = 8;
  // The runs announce from several threads at once.
  handle.notify_changed = [] {};
  // Every first run has looked at the folder before any of them goes on.
  std::latch looked(kChats);
  MainRepoLookup lookup = [&](const fs::path&) -> std::optional<fs::path> {
    // This only gets through if the lookup is called without the registry's mutex: with it held,
    // the first run would wait here while the other seven could not get past the mutex.
    looked.arrive_and_wait();
    return std::nullopt;
  };
  std::vector<std::thread> runs;
  for (int i = 0; i < kChats; ++i) {
    runs.emplace_back([&, i] {
      EXPECT_TRUE(ensure_chat_row(handle, "c" + std::to_string(i), "/new/project", lookup));
    });
  }
  // Joined before the checks, because those read the replica without the mutex.
  for (auto& run : runs) run.join();
  std::set<std::string> spaces;
  for (const auto& space : list_spaces(replica())) {
    if (space.path == "/new/project") spaces.insert(space.id);
  }
  // Searching for the space and creating it must happen under one hold of the mutex, after the
  // lookup; otherwise several of the eight runs could find nothing and each create their own.
  ASSERT_EQ(spaces.size(), 1u);
  for (int i = 0; i < kChats; ++i) {
    EXPECT_EQ(chat("c" + std::to_string(i))->space_id, std::optional<std::string>(*spaces.begin()));
  }
}

TEST_F(ChatRowsTest, HomeAndBlankFoldersGetAScratchFolder) {
  // The same instant as the fixture's clock, since the scratch path is built from the chat id and
  // the time.
  const auto now = time_from_millis(1'700'000'000'000);
  for (const char* folder : {"~", " ~/ ", ""}) {
    // The folder text makes the ids differ ("c~", "c ~/ ", "c"), so each pass creates a row
    // instead of finding the previous one.
    std::string id = std::string("c") + folder;
    ASSERT_TRUE(ensure_chat_row(handle, id, std::string(folder), {}));
    EXPECT_EQ(chat(id)->cwd, std::optional<std::string>(proto::scratch_folder_path(id, now)));
    EXPECT_FALSE(chat(id)->space_id);
  }
  // A path that is already in the scratch area is kept, with only the blanks around it removed.
  ASSERT_TRUE(ensure_chat_row(handle, "s", " ~/.rovedizi/scratch/x ", {}));
  EXPECT_EQ(chat("s")->cwd, std::optional<std::string>("~/.rovedizi/scratch/x"));
  EXPECT_TRUE(list_spaces(replica()).empty());
}

TEST_F(ChatRowsTest, ExistingRowIsLeftAsItIs) {
  ASSERT_TRUE(ensure_chat_row(handle, "c1", std::nullopt, {}));
  // An existing row counts as success, but the folder passed here is not applied to it.
  ASSERT_TRUE(ensure_chat_row(handle, "c1", "/elsewhere", {}));
  EXPECT_FALSE(chat("c1")->cwd);
  // A number as `id` makes decode_chat fail, which gives a row that exists but cannot be read. It
  // must be reported, not treated as missing and written over.
  write_field(replica(), "chats", "bad", OpKind::Upsert, FieldMap{{"id", 3}});
  EXPECT_FALSE(ensure_chat_row(handle, "bad", std::nullopt, {}));
}

TEST_F(ChatRowsTest, LastMessagePreviewIsCutAtCharacters) {
  set_chat_last_message(handle, "c1", std::string(500, 'a'));
  auto row = chat("c1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->last_message_preview, std::optional<std::string>(std::string(120, 'a')));
  EXPECT_EQ(row->last_message_at, std::optional<TimePoint>(time_from_millis(1'700'000'000'000)));
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xC3\xA9";
  set_chat_last_message(handle, "c1", wide);
  // Each of the 130 characters takes two bytes, so the 120 that are kept make 240 bytes; a cut at
  // 120 bytes would have kept only 60 characters.
  EXPECT_EQ(chat("c1")->last_message_preview->size(), 240u);
}

TEST_F(ChatRowsTest, ReadAndDeleteRows) {
  ASSERT_TRUE(ensure_chat_row(handle, "c1", std::nullopt, {}));
  Session session;
  session.chat_id = "c1";
  session.device_id = "d1";
  write_session_row(replica(), session);
  EXPECT_TRUE(read_chat_row(handle, "c1"));
  EXPECT_TRUE(delete_chat_rows(handle, "c1"));
  EXPECT_FALSE(read_chat_row(handle, "c1"));
  EXPECT_FALSE(row_exists(replica(), "sessions", "c1"));
  // The first call already removed the row, so a repeated delete reports that there was none.
  EXPECT_FALSE(delete_chat_rows(handle, "c1"));

  testing::LogCapture log;
  write_field(replica(), "chats", "bad", OpKind::Upsert, FieldMap{{"id", 3}});
  EXPECT_FALSE(read_chat_row(handle, "bad"));
  EXPECT_EQ(log.count("registry chat read failed"), 1u);
}

TEST_F(ChatRowsTest, HostedByReadsTheRowsDevice) {
  ASSERT_TRUE(ensure_chat_row(handle, "mine", std::nullopt, {}));
  ASSERT_TRUE(ensure_chat_row(handle, "theirs", std::nullopt, {}));
  // Only deviceId changes; the other fields stay, so the row still decodes and names d2 as its
  // host.
  write_field(replica(), "chats", "theirs", OpKind::Upsert, FieldMap{{"deviceId", "d2"}});
  write_field(replica(), "chats", "bad", OpKind::Upsert, FieldMap{{"id", 3}});
  struct Row {
    const char* chat;
    bool hosted;
    std::size_t logged;
  };
  // Only a readable row that names another device gives false. The missing row and the unreadable
  // one both count as hosted, and just the unreadable one is logged.
  for (const Row& r : {Row{"mine", true, 0}, Row{"theirs", false, 0}, Row{"missing", true, 0},
                       Row{"bad", true, 1}}) {
    // A new capture for each row, so that a message logged for one does not count for the next.
    testing::LogCapture log;
    EXPECT_EQ(chat_hosted_by(handle, r.chat, "d1"), r.hosted) << r.chat;
    // The failure names the row and why it does not read.
    EXPECT_EQ(log.count(std::string("registry chat read failed chat=") + r.chat + " error="),
              r.logged)
        << r.chat;
  }
}

}  // namespace
}  // namespace rovedizi::registry
