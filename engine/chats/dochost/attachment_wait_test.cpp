// Messages and commands whose attachments are still uploading wait for UploadCommit, then run
// with the stored file; and the upload handlers' replies.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "chat_doc/queue.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/host_error.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "engine/chats/dochost/turn_handoff.h"
#include "engine/chats/dochost/upload_cache.h"
#include "engine/dispatch/chat_handlers.h"
#include "engine/dispatch/upload_handlers.h"
#include "util/base64.h"
#include "util/testing/run_until_idle.h"
#include "util/time.h"

namespace rovedizi::dochost {
namespace {

namespace json = boost::json;
using chat_doc::SessionCommandPayload;
using chat_doc::SessionCommandStatus;

// Host fixture whose document host has an upload cache, so a test can queue work first and land
// its file later, or the other way round.
class AttachmentWaitTest : public testing::HostFixture {
 protected:
  DocHostOptions options() override {
    DocHostOptions o = HostFixture::options();
    o.uploads = cache_;
    return o;
  }
  // Sends the bytes as one chunk, commits them and returns the stored file's path. A refused call
  // fails the test, since value() then throws.
  std::string upload(const std::string& id, const std::string& name, const std::string& bytes) {
    rpc_types::UploadChunkParams chunk;
    chunk.uploadId = id;
    chunk.data = util::base64_encode(bytes);
    EXPECT_EQ(json::serialize(run(dispatch::handle_upload_chunk(*host_, chunk)).value()),
              R"({"ok":true})");
    auto committed = run(dispatch::handle_upload_commit(*host_, {id, name})).value();
    return std::string(committed.at("path").as_string());
  }
  // Reads the document anew on each call, so the polling loops see a change of status. The id must
  // exist before a caller uses the result unchecked.
  std::optional<chat_doc::SessionCommandEntry> command(const std::string& id) {
    auto commands = chat_doc::schema::read_commands(*open("c1")->doc).value();
    for (auto& c : commands) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  }

  // Built from the fixture's directory and io context, which as base members exist before this one
  // and are destroyed after it.
  std::shared_ptr<UploadCache> cache_ =
      std::make_shared<UploadCache>(dir_.path() / "uploads", io_.get_executor());
};

TEST_F(AttachmentWaitTest, QueuedMessageWaitsForItsUploadThenRunsWithTheStoredFile) {
  rpc_types::QueueMessageParams p;
  p.chatId = "c1";
  p.text = "look at this";
  p.attachments = std::vector<std::string>{"pending://up-0001/a.png"};
  run(dispatch::handle_queue_message(*host_, p));
  // The wait is set once the drain has looked for the upload on the blocking pool.
  ASSERT_TRUE(run_until([&] { return host_->attachment_waits().contains("c1"); }));
  EXPECT_TRUE(sessions_.turns.empty());
  EXPECT_EQ(chat_doc::schema::read_queue(*open("c1")->doc).size(), 1u);
  const std::string path = upload("up-0001", "a.png", "png bytes");
  ASSERT_TRUE(run_until([&] { return sessions_.turns.size() == 1; }));
  EXPECT_EQ(sessions_.turns[0].attachments, std::vector<std::string>{path});
  // The stored path has to reach the prompt as well as the attachment list, and no pending
  // reference may be left in it.
  EXPECT_NE(sessions_.turns[0].prompt.find(path), std::string::npos);
  EXPECT_EQ(sessions_.turns[0].prompt.find("pending://"), std::string::npos);
}

TEST_F(AttachmentWaitTest, RunCommandIsDeferredUntilItsUploadLands) {
  SessionCommandPayload::Run run_payload;
  run_payload.message_id = "m1";
  // The reference stands both in the prompt and in the list, so the test sees that both are
  // replaced.
  run_payload.request.prompt = "see file pending://up-0002/notes.txt";
  run_payload.request.attachments = {"pending://up-0002/notes.txt"};
  rpc_types::QueueCommandParams p;
  p.chatId = "c1";
  p.command = SessionCommandPayload{run_payload};
  const std::string id = std::string(
      run(dispatch::handle_queue_command(*host_, p)).value().at("commandId").as_string());
  // Running until idle gives the drain its chance at the command first; a Pending status after
  // that means it was put off, not that nobody had looked.
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  EXPECT_TRUE(host_->attachment_waits().contains("c1"));
  EXPECT_EQ(command(id)->status, SessionCommandStatus::Pending);
  // Deferring must leave no processed record, since the same command is still to run below.
  EXPECT_FALSE(store_->command_processed(id).value());
  const std::string path = upload("up-0002", "notes.txt", "text");
  ASSERT_TRUE(run_until([&] { return sessions_.turns.size() == 1; }));
  EXPECT_EQ(sessions_.turns[0].attachments, std::vector<std::string>{path});
  EXPECT_EQ(sessions_.turns[0].prompt, "see file " + path);
  EXPECT_TRUE(run_until([&] { return command(id)->status == SessionCommandStatus::Applied; }));
  // The transcript shows the message as the agent got it.
  const auto messages = chat_doc::schema::read_messages(*open("c1")->doc).value();
  ASSERT_EQ(messages.size(), 1u);
  // The creation time is taken from the entry itself because the test cannot know it, so only the
  // other fields are really tested.
  EXPECT_EQ(messages[0],
            make_user_entry("m1", "see file " + path, messages[0].created_at, host_->device_id()));
}

TEST_F(AttachmentWaitTest, CommandWhoseAttachmentsNeverArrivedIsRejectedAfterFifteenMinutes) {
  auto entry = open("c1");
  chat_doc::SessionCommandEntry c;
  c.id = "cmd-old";
  SessionCommandPayload::Run run_payload;
  run_payload.message_id = "m1";
  run_payload.request.prompt = "late";
  run_payload.request.attachments = {"pending://up-0003/a.png"};
  c.payload = SessionCommandPayload{run_payload};
  c.issued_by = "device-b";
  // 900,000 ms is 15 * 60 * 1,000, so the command is already fifteen minutes old when the drain
  // first sees it.
  c.issued_at = util::now_unix_ms() - 900'000;
  // Written straight into the document, not through the handler, so that the test can choose the
  // issue time and the issuer.
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, c));
  ASSERT_TRUE(
      run_until([&] { return command("cmd-old")->status != SessionCommandStatus::Pending; }));
  EXPECT_EQ(command("cmd-old")->status, SessionCommandStatus::Rejected);
  EXPECT_EQ(command("cmd-old")->resolution, "attachments never arrived");
  // The rejection is recorded as processed, and no turn was started on the way.
  EXPECT_TRUE(store_->command_processed("cmd-old").value());
  EXPECT_TRUE(sessions_.turns.empty());
}

TEST_F(AttachmentWaitTest, SteerDeliversLandedUploadsAsTheirLocalFiles) {
  // Landed before the command is queued, so this steer has nothing to wait for.
  const std::string path = upload("up-0004", "a.txt", "text");
  sessions_.deliver_outcome = DeliverOutcome::Delivered;
  SessionCommandPayload::Steer steer;
  steer.message_id = "m1";
  // The same reference twice, with an indent and trailing blanks around the first: both are
  // replaced and the spacing has to come through unchanged.
  steer.prompt = "read these\n  - pending://up-0004/a.txt  \n- pending://up-0004/a.txt";
  rpc_types::QueueCommandParams p;
  p.chatId = "c1";
  p.command = SessionCommandPayload{steer};
  const std::string id = std::string(
      run(dispatch::handle_queue_command(*host_, p)).value().at("commandId").as_string());
  ASSERT_TRUE(run_until([&] { return command(id)->status == SessionCommandStatus::Applied; }));
  ASSERT_EQ(sessions_.delivered.size(), 1u);
  EXPECT_EQ(sessions_.delivered[0], "c1:read these\n  - " + path + "  \n- " + path);
}

TEST_F(AttachmentWaitTest, HeldRunKeepsItsConfigurationWhileItsImagesUpload) {
  auto entry = open("c1");
  RunConfig held;
  held.prompt = "held";
  held.model = "held-model";
  {
    // held_run_configs is shared with the host's own work, so it is filled under send_mutex.
    std::lock_guard lock(entry->send_mutex);
    entry->held_run_configs["m1"] = held;
  }
  chat_doc::QueuedMessage message;
  message.id = "m1";
  message.text = "held";
  message.attachments = {"pending://up-0005/a.png"};
  // The refused send must leave the held configuration in place: the second send, once the file is
  // there, still has to find it.
  auto refused = run(send_turn(*host_, entry, message, SendMode::SendNow));
  ASSERT_FALSE(refused);
  const auto* held_back = refused.error().kept_if<HostError>();
  ASSERT_NE(held_back, nullptr);
  EXPECT_EQ(held_back->which, HostError::Case::ImagesUploading);
  EXPECT_EQ(engine::to_string(refused.error()), "this message's images are still uploading");
  upload("up-0005", "a.png", "png bytes");
  ASSERT_TRUE(run(send_turn(*host_, entry, message, SendMode::SendNow)));
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].config.model, "held-model");
}

TEST_F(AttachmentWaitTest, UploadHandlersAnswerTheirErrors) {
  rpc_types::UploadChunkParams chunk;
  chunk.uploadId = "not valid!";
  // Data that decodes, so that the id is the only thing to refuse.
  chunk.data = "AAAA";
  auto refused = run(dispatch::handle_upload_chunk(*host_, chunk));
  ASSERT_FALSE(refused);
  EXPECT_EQ(engine::to_string(refused.error()), "Invalid upload id");
  auto unknown = run(dispatch::handle_upload_commit(*host_, {"nothing", "a.txt"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(engine::to_string(unknown.error()), "Unknown or expired upload");
}

}  // namespace
}  // namespace rovedizi::dochost
