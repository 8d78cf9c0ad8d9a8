// ForkSideChat over a real registry replica and the document host.

#include "engine/dispatch/side_chat.h"

#include <string>

#include <gtest/gtest.h>

#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "registry/chat_rows.h"
#include "registry/chats.h"
#include "registry/handle.h"
#include "registry/registry.h"

namespace rovedizi::dispatch {
namespace {

using chat_doc::EntryRole;
using chat_doc::EntryStatus;
using chat_doc::MessagePart;
using chat_doc::SessionMessageEntry;

// Gives each test a fresh registry with one source chat "src" beside the fixture's document host.
// `persist` stays unset unless a test installs one, so saving succeeds at once by default.
class SideChatTest : public dochost::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    registry_.shared = std::make_shared<registry::SharedRegistry>();
    // Has to match the host's own device id, or each fork of "src" would be refused as asked on
    // the wrong device.
    registry_.shared->replica.device_id = "device-a";
    registry::Chat source;
    source.id = "src";
    source.device_id = "device-a";
    source.title = "Refactor";
    source.cwd = "/work/repo";
    // The session fields and the room_gen of 1 are set so that the copy test can tell what is
    // cleared, kept or replaced in the new row.
    source.harness_session_id = "sess-1";
    source.harness_session_harness = "claude";
    source.room_gen = 1;
    upsert(source);
  }
  void upsert(const registry::Chat& chat) {
    std::lock_guard lock(registry_.shared->mutex);
    // A fatal assert in a helper leaves only the helper: the test is marked failed but its body
    // goes on.
    ASSERT_TRUE(registry::upsert_chat(registry_.shared->replica, chat));
  }
  // Entries go to the document of "src" alone, in call order, which is the order the copy is cut
  // by.
  void append(std::string id, EntryRole role, std::optional<EntryStatus> status,
              std::vector<MessagePart> parts = {}) {
    SessionMessageEntry e;
    e.id = std::move(id);
    e.role = role;
    e.status = status;
    e.device_id = "device-a";
    e.parts = std::move(parts);
    ASSERT_TRUE(chat_doc::schema::append_message(*open("src")->doc, e));
  }
  // A chat row whose deviceId is no text: this registry cannot read it.
  void write_unreadable(const std::string& id) {
    // The typed upsert cannot express this row, so the fields are written directly.
    registry::FieldMap broken;
    broken["id"] = id;
    broken["deviceId"] = 42;
    std::lock_guard lock(registry_.shared->mutex);
    registry::write_field(registry_.shared->replica, "chats", id, registry::OpKind::Upsert,
                          std::move(broken));
  }
  Reply fork(std::string chat_id, std::optional<std::string> parent = std::nullopt) {
    rpc_types::ForkParams p;
    p.chatId = std::move(chat_id);
    p.sourceChatId = "src";
    if (parent) p.parentChatId = *parent;
    // The handler gets a copy of the handle, but the copy shares the same registry, so rows it
    // writes are visible to the test afterwards.
    return run(handle_fork_side_chat(*host_, registry_, p));
  }
  std::vector<std::string> ids(const std::string& chat) {
    std::vector<std::string> out;
    auto entries = chat_doc::schema::read_messages(*open(chat)->doc).value();
    for (const auto& e : entries) {
      out.push_back(e.id);
    }
    return out;
  }

  registry::RegistryHandle registry_;
};

TEST_F(SideChatTest, CopiesUpToTheLastCompletedResponseAndAddsTheMarker) {
  // The last value is the input's resolved flag. It starts as false so that the test can see the
  // copy change it.
  MessagePart question{MessagePart::Input{"p1", "r1", {}, false}};
  append("u1", EntryRole::User, std::nullopt);
  append("a1", EntryRole::Assistant, EntryStatus::Complete, {question});
  append("u2", EntryRole::User, std::nullopt);
  append("a2", EntryRole::Assistant, EntryStatus::Streaming);
  // A parent of blanks only must be treated as no parent, which is why the reply names "src".
  auto reply = fork("side", std::string("   "));
  ASSERT_TRUE(reply) << engine::to_string(reply.error());
  EXPECT_EQ(reply->at("id"), "side");
  EXPECT_EQ(reply->at("parentChatId"), "src");
  EXPECT_EQ(ids("side"), (std::vector<std::string>{"u1", "a1", "fork:side"}));
  auto copied = chat_doc::schema::read_messages(*open("side")->doc).value();
  // A question in copied history must not stay open in the side chat, so the copy at index 1
  // arrives resolved.
  EXPECT_TRUE(std::get<MessagePart::Input>(copied[1].parts[0].value).resolved);
  const auto& marker = std::get<MessagePart::Fork>(copied[2].parts[0].value);
  EXPECT_EQ(marker.id, "fork:side");
  EXPECT_EQ(marker.source_chat_id, "src");
  EXPECT_EQ(marker.source_title, "Refactor");
  EXPECT_EQ(copied[2].role, EntryRole::System);
  // The source is unchanged.
  auto source = chat_doc::schema::read_messages(*open("src")->doc).value();
  // Only the copied entry was resolved; the question in the source is still open and can be
  // answered there.
  EXPECT_FALSE(std::get<MessagePart::Input>(source[1].parts[0].value).resolved);
  auto row = registry::read_chat_row(registry_, "side").value();
  // What identifies the source's session or title is gone, while the harness and working directory
  // carry over. room_gen is 2 although the source has 1.
  EXPECT_FALSE(row.title);
  EXPECT_FALSE(row.harness_session_id);
  EXPECT_EQ(row.harness_session_harness, "claude");
  EXPECT_EQ(row.cwd, "/work/repo");
  EXPECT_EQ(row.room_gen, 2u);
  EXPECT_EQ(row.parent_chat_id, "src");
}

TEST_F(SideChatTest, RepeatingTheCallReportsTheSameChatAndAppendsNothing) {
  append("a1", EntryRole::Assistant, EntryStatus::Complete);
  auto first = fork("side");
  ASSERT_TRUE(first);
  auto second = fork("side");
  ASSERT_TRUE(second);
  // The second reply is built from the stored row, so it agrees down to the creation time.
  EXPECT_EQ(*first, *second);
  // A second run of the copying path would show up here as repeated entries or another marker.
  EXPECT_EQ(ids("side"), (std::vector<std::string>{"a1", "fork:side"}));
}

// A fork whose row could not be saved is answered only once a retry has saved it: the retry
// finds the row written in memory and still waits for the save.
TEST_F(SideChatTest, ARetryAfterAFailedSaveIsAnsweredOnlyOnceTheRowIsSaved) {
  append("a1", EntryRole::Assistant, EntryStatus::Complete);
  int saves = 0;
  bool failing = true;
  // The counter and the flag are captured by reference, so flipping `failing` later also reaches
  // the copies of the handle that each fork call receives.
  registry_.persist =
      [&]() -> boost::asio::awaitable<std::expected<void, registry::RegistrySaveError>> {
    ++saves;
    if (failing) {
      co_return std::unexpected(
          registry::RegistrySaveError{registry::RegistrySaveError::Case::Failed, "disk full"});
    }
    co_return std::expected<void, registry::RegistrySaveError>{};
  };
  // The save is the last step before the answer, so this failure leaves the document stored and
  // the row in memory.
  EXPECT_FALSE(fork("side"));
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(fork("side"));
  // The retry takes the branch for an existing row. If it answered from memory alone, the count
  // would stay at 1 and the call would succeed.
  EXPECT_EQ(saves, 2);
  failing = false;
  auto retried = fork("side");
  ASSERT_TRUE(retried) << engine::to_string(retried.error());
  EXPECT_EQ(saves, 3);
  EXPECT_EQ(retried->at("id"), "side");
}

TEST_F(SideChatTest, RefusalsTable) {
  auto text = [](const Reply& r) { return engine::to_string(r.error()); };
  // Nothing has been appended to "src" yet, so there is no completed response to copy up to.
  EXPECT_EQ(text(fork("side")), "Wait for a completed response before starting a side chat");
  append("a1", EntryRole::Assistant, EntryStatus::Complete);
  // This row has no parent, so it cannot pass for an earlier run of the same fork, whose parent
  // would be "src".
  registry::Chat other;
  other.id = "taken";
  other.device_id = "device-a";
  upsert(other);
  EXPECT_EQ(text(fork("taken")), "Chat id already exists");
  rpc_types::ForkParams missing{"side", "gone", {}};
  EXPECT_EQ(text(run(handle_fork_side_chat(*host_, registry_, missing))),
            "Source chat no longer exists");
  // Writing under the id "src" again moves the source to another device for the rest of the table.
  registry::Chat remote;
  remote.id = "src";
  remote.device_id = "device-b";
  upsert(remote);
  EXPECT_EQ(text(fork("side")), "Fork must be created on the source device");
  // A source row this registry cannot read is the read's failure, not a missing chat.
  write_unreadable("src");
  const std::string unreadable = text(fork("side"));
  EXPECT_TRUE(unreadable.starts_with("doc: ")) << unreadable;
  // None of the refused forks above may have left a row for "side" behind.
  EXPECT_FALSE(registry::read_chat_row(registry_, "side"));
}

// A row of the new chat's id that this registry cannot read is answered as the read's failure;
// the side chat never takes its place.
TEST_F(SideChatTest, AnUnreadableRowOfTheNewIdIsNeverOverwritten) {
  append("a1", EntryRole::Assistant, EntryStatus::Complete);
  write_unreadable("side");
  auto answer = fork("side");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(engine::to_string(answer.error()).starts_with("doc: "))
      << engine::to_string(answer.error());
  // Taken only after the fork has returned, because the handler can lock the same mutex itself.
  std::lock_guard lock(registry_.shared->mutex);
  // The raw row is fetched because a typed read would fail on it.
  auto row = registry::get_row(registry_.shared->replica, "chats", "side");
  ASSERT_TRUE(row);
  EXPECT_EQ(registry::row_to_json(row->fields).at("deviceId"), 42);
  // The side chat's row would carry a parent, so its absence shows that no fields were merged into
  // the unreadable row.
  EXPECT_FALSE(row->fields.contains("parentChatId"));
}

TEST_F(SideChatTest, MarkerTitleFallsBackToThePreviewThenNewSession) {
  append("a1", EntryRole::Assistant, EntryStatus::Complete);
  // Takes the place of the seeded source row. Its title is unset, so the marker must fall through
  // to the preview.
  registry::Chat untitled;
  untitled.id = "src";
  untitled.device_id = "device-a";
  untitled.last_message_preview = "hello there";
  upsert(untitled);
  ASSERT_TRUE(fork("s1"));
  auto s1 = chat_doc::schema::read_messages(*open("s1")->doc).value();
  EXPECT_EQ(std::get<MessagePart::Fork>(s1.back().parts[0].value).source_title, "hello there");
  untitled.last_message_preview.reset();
  upsert(untitled);
  // A new id is needed for the second case: forking "s1" again would only report the existing
  // chat, with the old marker still in its document.
  ASSERT_TRUE(fork("s2"));
  auto s2 = chat_doc::schema::read_messages(*open("s2")->doc).value();
  EXPECT_EQ(std::get<MessagePart::Fork>(s2.back().parts[0].value).source_title, "New session");
}

}  // namespace
}  // namespace rovedizi::dispatch
