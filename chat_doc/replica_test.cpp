// Two replicas of one chat document exchanging their state as the chat sync does.
#include <gtest/gtest.h>

#include "chat_doc/meta.h"
#include "chat_doc/queue.h"
#include "chat_doc/session_command.h"
#include "chat_doc/testing/builders.h"
#include "chat_doc/transcript_delta.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"

namespace rovedizi::chat_doc::schema {
namespace {

using ::rovedizi::chat_doc::testing::text;

void exchange(ChatDoc& from, ChatDoc& to) {
  auto bytes = export_snapshot(from);
  ASSERT_TRUE(bytes.has_value());
  auto status = import_with_origin(to, *bytes, "sync");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_FALSE(status->has_pending());
}

TEST(ReplicaTest, TranscriptWrittenOnOneReplicaReadsBackOnAnother) {
  auto a = write_schema_version("chat-x").value();
  SessionMessageEntry user;
  user.id = "u1";
  user.role = EntryRole::User;
  user.created_at = 10;
  user.device_id = "dev-a";
  user.parts = {text("p", "please list files")};
  ASSERT_TRUE(append_message(*a, user).has_value());

  auto streaming = begin_streaming_entry(*a, "a1", "dev-a", 20).value();
  MessagePart::Tool tool;
  tool.id = "k";
  tool.call = ToolCall{ToolCall::Exec{"ls"}};
  std::vector<MessagePart> parts = {text("t0", "Sure"), MessagePart{tool}};
  ASSERT_TRUE(sync_streaming_parts(streaming, parts).has_value());
  parts[0] = text("t0", "Sure, here:");
  std::get<MessagePart::Tool>(parts[1].value).resolved = true;
  std::get<MessagePart::Tool>(parts[1].value).diff_stats = std::vector<ToolDiffStat>{{"f", 1, 0}};
  ASSERT_TRUE(finish_entry(std::move(streaming), parts, EntryOutcome::Complete, 70).has_value());

  SessionCommandEntry command;
  command.id = "c1";
  command.payload =
      SessionCommandPayload{SessionCommandPayload::Steer{"more", std::nullopt, std::nullopt}};
  command.issued_by = "dev-a";
  command.issued_at = 30;
  ASSERT_TRUE(write_command(*a, command).has_value());
  QueuedMessage queued;
  queued.id = "q1";
  queued.text = "next";
  queued.attachments = {"/x"};
  ASSERT_TRUE(queue_message(*a, queued).has_value());
  ASSERT_TRUE(write_context_usage(*a, 5, 50).has_value());

  ChatDoc b;
  exchange(*a, b);
  auto on_a = read_messages(*a).value();
  auto on_b = read_messages(b).value();
  ASSERT_EQ(on_a.size(), 2u);
  EXPECT_EQ(on_b, on_a);
  EXPECT_EQ(on_b[1].duration_ms, 50);
  EXPECT_EQ(on_b[1].parts, parts);
  EXPECT_EQ(read_commands(b).value(), read_commands(*a).value());
  EXPECT_EQ(read_queue(b), read_queue(*a));
  EXPECT_EQ(read_context_usage(b), (ContextUsage{5, 50}));
  EXPECT_EQ(read_chat_id(b), "chat-x");

  // A viewer of replica b follows the transcript through frames.
  std::vector<SessionMessageEntry> viewer;
  ASSERT_TRUE(transcript_delta::apply_frame(viewer, transcript_delta::diff_frame(nullptr, on_b))
                  .has_value());
  EXPECT_EQ(viewer, on_b);
}

// Concurrent appends on two replicas can order a remote entry before the local streaming entry;
// the streaming writer must keep writing into its own entry on either ordering.
TEST(ReplicaTest, StreamingSurvivesConcurrentRemoteAppend) {
  int remote_first = 0;
  for (crdt::PeerId remote_peer : {crdt::PeerId{1}, crdt::PeerId{1000}}) {
    SCOPED_TRACE(remote_peer);
    auto base = write_schema_version("chat-y").value();
    ChatDoc a(500);
    ChatDoc b(remote_peer);
    exchange(*base, a);
    exchange(*base, b);

    auto streaming = begin_streaming_entry(a, "local", "dev-a", 1).value();
    ASSERT_TRUE(sync_streaming_parts(streaming, {text("t0", "a")}).has_value());
    SessionMessageEntry remote;
    remote.id = "remote";
    remote.device_id = "dev-b";
    remote.parts = {text("r", "from b")};
    ASSERT_TRUE(append_message(b, remote).has_value());
    exchange(b, a);

    ASSERT_TRUE(sync_streaming_parts(streaming, {text("t0", "abc")}).has_value());
    ASSERT_TRUE(finish_entry(std::move(streaming), {text("t0", "abcd")}, EntryOutcome::Complete, 5)
                    .has_value());
    exchange(a, b);
    auto on_a = read_messages(a).value();
    EXPECT_EQ(read_messages(b).value(), on_a);
    ASSERT_EQ(on_a.size(), 2u);
    remote_first += on_a[0].id == "remote";
    for (const auto& e : on_a) {
      if (e.id == "remote") {
        EXPECT_EQ(e.parts, remote.parts);
        EXPECT_FALSE(e.status.has_value());
      } else {
        EXPECT_EQ(e.parts, std::vector<MessagePart>{text("t0", "abcd")});
        EXPECT_EQ(e.status, EntryStatus::Complete);
      }
    }
  }
  EXPECT_EQ(remote_first, 1) << "one of the two orders puts the remote entry first";
}

}  // namespace
}  // namespace rovedizi::chat_doc::schema
