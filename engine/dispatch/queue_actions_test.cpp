// The queued-message actions of the hosting device and the edit-lease expiry, over RPC handler
// bodies on a real store, with the wall clock of the leases set by the test.

#include "engine/dispatch/queue_actions.h"

#include <atomic>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "chat_doc/queue.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/call_refusal.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/edit_lease.h"
#include "engine/chats/dochost/queued_send.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "util/testing/run_until_idle.h"
#include "util/time.h"

namespace rovedizi::dispatch {
namespace {

using dochost::CallRefusal;
using dochost::DeliverOutcome;
using dochost::DocHost;
using dochost::DocHostOptions;
using dochost::kEditLeaseMs;
using dochost::LiveSession;
using dochost::make_user_entry;
using dochost::send_queued_row;
using dochost::SessionStatus;
using dochost::text_hash;

namespace json = boost::json;
using chat_doc::QueueDeliveryGate;

class QueueActionsTest : public dochost::testing::ClockedHostFixture {
 protected:
  void SetUp() override {
    ClockedHostFixture::SetUp();
    // Must follow the base SetUp. A test that wants the queue to send sets the status to Idle
    // itself.
    sessions_.status["c1"] = SessionStatus::Working;  // queued messages stay queued
  }
  std::string queue_text(const std::string& text, std::vector<std::string> attachments = {}) {
    rpc_types::QueueMessageParams p;
    p.chatId = "c1";
    p.text = text;
    p.attachments = std::move(attachments);
    return std::string(run(handle_queue_message(*host_, p)).value().at("id").as_string());
  }
  // Reads the document afresh and returns a copy, so call it again after each action. An id that
  // is not queued records a failure and yields an empty message without stopping the test; to
  // check for absence use queue_ids().
  chat_doc::QueuedMessage queued(const std::string& id) {
    for (auto& m : chat_doc::schema::read_queue(*open("c1")->doc)) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "not queued: " << id;
    return {};
  }
  // The ids come in queue order, so a comparison checks position as well as presence.
  std::vector<std::string> queue_ids() {
    std::vector<std::string> ids;
    for (const auto& m : chat_doc::schema::read_queue(*open("c1")->doc)) ids.push_back(m.id);
    return ids;
  }
  // The instance id is derived from the device: "phone" edits as "phone-app".
  json::value begin(const std::string& id, const std::string& device = "phone") {
    return run(handle_begin_queued_message_edit(*host_, {"c1", id, device, device + "-app"}))
        .value();
  }
  // A renewal names the lease id and no device; the handler compares that id alone.
  json::value renew(const std::string& id, const std::string& lease) {
    return run(handle_renew_queued_message_edit(*host_, {"c1", id, lease})).value();
  }
  // Text and hash stay unset when omitted, which the handler tells apart from an empty string: a
  // commit lacking either is refused. Attachments cannot be given here, so a test that needs them
  // fills the params itself.
  Reply finish(const std::string& id, const std::string& lease,
               rpc_types::QueuedMessageEditAction action,
               std::optional<std::string> text = std::nullopt,
               std::optional<std::string> hash = std::nullopt) {
    rpc_types::FinishQueuedMessageEditParams p;
    p.chatId = "c1";
    p.id = id;
    p.leaseId = lease;
    p.action = action;
    if (text) p.text = *text;
    if (hash) p.expectedTextHash = *hash;
    return run(handle_finish_queued_message_edit(*host_, p));
  }
  static std::string word(const json::value& reply) {
    return std::string(reply.at("outcome").as_string());
  }
  Reply send_now(const std::string& id) {
    return run(handle_send_queued_message_now(*host_, {"c1", id, {}, {}}));
  }
  Reply steer_now(const std::string& id) {
    return run(handle_steer_queued_message_now(*host_, {"c1", id, {}, {}}));
  }
};

// A first begin answers with what the editor needs to start (text, attachments, hash, expiry) and
// writes the same lease into the message's gate.
TEST_F(QueueActionsTest, BeginTakesALeaseAndASecondEditorIsLockedOut) {
  const std::string id = queue_text("draft", {"/tmp/a.png"});
  auto acquired = begin(id);
  EXPECT_EQ(word(acquired), "acquired");
  EXPECT_EQ(acquired.at("text"), "draft");
  EXPECT_EQ(acquired.at("attachments"), json::array({"/tmp/a.png"}));
  EXPECT_EQ(acquired.at("baseTextHash").as_string(), text_hash("draft"));
  EXPECT_EQ(acquired.at("expiresAtMs"), kStart + 60'000);
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(acquired.at("leaseId").as_string().size(), 36u);
  // Copied out first because std::get below returns a reference into it; taken straight from the
  // temporary, that reference would dangle.
  const auto gate = queued(id).delivery_gate.value();
  const auto& lease = std::get<QueueDeliveryGate::Editing>(gate.value);
  EXPECT_EQ(lease.owner_device_id, "phone");
  EXPECT_EQ(lease.owner_instance_id, "phone-app");
  EXPECT_EQ(lease.acquired_at_ms, kStart);
  // The owner itself is refused too while the lease lives.
  for (const std::string editor : {"laptop", "phone"}) {
    auto locked = begin(id, editor);
    // The handler compares the clock with the expiry and does not look at who asks. The expiry is
    // kStart, 1700000000000, plus 60000.
    EXPECT_EQ(json::serialize(locked),
              R"({"outcome":"locked","ownerDeviceId":"phone","expiresAtMs":1700000060000})");
  }
  // An id that is not queued ends in hold_for_edit, before a gate is looked at.
  EXPECT_EQ(word(begin("nope")), "missing");
}

// A lease that is not renewed for 60 s is put under review by its expiry task.
TEST_F(QueueActionsTest, UnrenewedLeaseExpiresIntoReviewRequired) {
  const std::string id = queue_text("draft");
  const std::string lease(begin(id).at("leaseId").as_string());
  auto queue = open("c1")->queue.subscribe();
  queue.mark_seen();
  // One millisecond short of the 60,000 ms lease. Running the loop until idle gives a task that
  // fires too early the chance to do so, otherwise the check below would prove little.
  advance(59'999);
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  EXPECT_TRUE(
      std::holds_alternative<QueueDeliveryGate::Editing>(queued(id).delivery_gate.value().value));
  // The clock now stands exactly at the expiry, which already counts as expired.
  advance(1);
  // The gate is changed by a task of the host, not by a call made here, so the test polls for it.
  ASSERT_TRUE(run_until([&] {
    auto gate = queued(id).delivery_gate;
    return gate && std::holds_alternative<QueueDeliveryGate::ReviewRequired>(gate->value);
  }));
  // Taken by value: the message it is read from is a temporary that is gone at the end of the
  // statement.
  const auto review = std::get<QueueDeliveryGate::ReviewRequired>(queued(id).delivery_gate->value);
  // The review gate carries on the old lease id and base hash. gate_lease_id and gate_base_hash
  // read them, which is what lets the old owner finish later.
  EXPECT_EQ(review.previous_lease_id, lease);
  EXPECT_EQ(review.since_ms, kStart + 60'000);
  EXPECT_EQ(review.owner_device_id, "phone");
  EXPECT_EQ(review.base_text_hash, text_hash("draft"));
  EXPECT_GT(queue.version(), 0u);  // WatchQueue saw it
  // The task may still be winding down after it has written the gate, so its end is awaited
  // separately.
  EXPECT_TRUE(run_until([&] { return host_->edit_lease_tasks() == 0; }));
  // Its owner can still finish it with the old lease id.
  EXPECT_EQ(word(finish(id, lease, rpc_types::QueuedMessageEditAction::releaseUnchanged).value()),
            "released");
  EXPECT_FALSE(queued(id).delivery_gate);
}

// A finished lease, or a removed message, ends its expiry task at once instead of leaving it
// (and the open document it holds) until the expiry time.
TEST_F(QueueActionsTest, FinishingOrRemovingEndsTheLeaseExpiryTask) {
  const std::string kept = queue_text("kept");
  const std::string gone = queue_text("gone");
  const std::string kept_lease(begin(kept).at("leaseId").as_string());
  begin(gone);
  // One expiry task for each leased message.
  EXPECT_EQ(host_->edit_lease_tasks(), 2u);
  EXPECT_EQ(word(finish(kept, kept_lease, rpc_types::QueuedMessageEditAction::cancel).value()),
            "cancelled");
  // Finishing disarms the task of its own message and leaves the other one running.
  EXPECT_EQ(host_->edit_lease_tasks(), 1u);
  auto removed = run(handle_remove_queued_message(*host_, {"c1", gone, {}, {}})).value();
  EXPECT_EQ(removed.at("removed"), true);
  EXPECT_EQ(host_->edit_lease_tasks(), 0u);
  // Nothing expires later: the finished message stays ungated past the old expiry time.
  advance(kEditLeaseMs + 1);
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  EXPECT_FALSE(queued(kept).delivery_gate);
}

// Renewals keep pushing the expiry forward, and a renewal that comes too late or names the wrong
// lease is "lost".
TEST_F(QueueActionsTest, RenewalMovesTheExpiryAndKeepsOneTaskPerMessage) {
  const std::string id = queue_text("draft");
  const std::string lease(begin(id).at("leaseId").as_string());
  // Five steps of 30,000 ms bring the clock to kStart + 150,000, far past the first expiry at
  // kStart + 60,000. An old expiry that still counted would have put the message under review by
  // then.
  for (int i = 0; i < 5; ++i) {
    advance(30'000);
    auto renewed = renew(id, lease);
    ASSERT_EQ(word(renewed), "renewed");
    EXPECT_EQ(renewed.at("expiresAtMs"), clock_.load() + 60'000);
  }
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  // Each renewal arms the expiry again for the same message; the count shows that it replaces the
  // earlier task and does not add one.
  EXPECT_EQ(host_->edit_lease_tasks(), 1u);
  EXPECT_TRUE(
      std::holds_alternative<QueueDeliveryGate::Editing>(queued(id).delivery_gate.value().value));
  // A wrong id is answered before anything is written, so the live lease is untouched.
  EXPECT_EQ(word(renew(id, "another-lease")), "lost");
  // Renewing exactly at the expiry is too late: the lease goes under review.
  advance(60'000);
  // The last renewal set the expiry to kStart + 210,000, exactly the time now. Either the renewal
  // or the expiry task may move the gate to review first; the answer is "lost" both ways.
  EXPECT_EQ(word(renew(id, lease)), "lost");
  EXPECT_TRUE(std::holds_alternative<QueueDeliveryGate::ReviewRequired>(
      queued(id).delivery_gate.value().value));
  // This time the gate is already a review gate, so lease_of finds no lease to renew.
  EXPECT_EQ(word(renew(id, lease)), "lost");
  EXPECT_EQ(word(renew("nope", lease)), "missing");
}

// Once the time is up a begin succeeds whether the gate still holds the old lease or is already
// under review, so the test need not wait for the expiry task.
TEST_F(QueueActionsTest, ExpiredLeaseCanBeTakenByAnotherEditor) {
  const std::string id = queue_text("draft");
  const std::string first(begin(id, "phone").at("leaseId").as_string());
  advance(60'000);
  auto second = begin(id, "laptop");
  EXPECT_EQ(word(second), "acquired");
  EXPECT_NE(second.at("leaseId").as_string(), first);
  // The new lease has its own id, so the first editor's id no longer matches.
  EXPECT_EQ(word(renew(id, first)), "lost");
}

TEST_F(QueueActionsTest, CommitWritesTheTextOrAnswersConflict) {
  using Action = rpc_types::QueuedMessageEditAction;
  const std::string id = queue_text("draft");
  const std::string lease(begin(id).at("leaseId").as_string());
  // Without the hash the call fails before the document is touched.
  auto refused = finish(id, lease, Action::commit, std::string("new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(engine::to_string(refused.error()), "commit requires text and expectedTextHash");
  // The hash sent is not the one the lease was taken on. The conflict returns before any write,
  // which keeps the lease alive for the commit that follows.
  auto conflict = finish(id, lease, Action::commit, std::string("new"), text_hash("other"));
  EXPECT_EQ(json::serialize(conflict.value()), R"({"outcome":"conflict","currentText":"draft"})");
  EXPECT_EQ(word(finish(id, lease, Action::commit, std::string("new"), text_hash("draft")).value()),
            "committed");
  EXPECT_EQ(queued(id).text, "new");
  EXPECT_FALSE(queued(id).delivery_gate);
  // The commit removed the gate, and without a gate there is no lease id to match.
  EXPECT_EQ(word(finish(id, lease, Action::cancel).value()), "lost");  // no gate any more
}

// A commit checks the text as it is now, not only the hash its editor sends: a text another
// writer changed under the lease is a conflict. A blank text deletes the message; attachments
// given are written, and the edit is stamped.
TEST_F(QueueActionsTest, CommitJudgesTheCurrentTextAndWritesWhatItIsGiven) {
  using Action = rpc_types::QueuedMessageEditAction;
  // Lets the test write to the document directly, past the handlers and their queue lock, as
  // another writer would.
  auto doc = open("c1")->doc;
  {
    const std::string id = queue_text("draft");
    const std::string lease(begin(id).at("leaseId").as_string());
    // Kept so that it can be put back after the direct edit; the finish then meets the same lease
    // over a changed text.
    const auto gate = queued(id).delivery_gate.value();
    ASSERT_TRUE(chat_doc::schema::edit_queued_message(*doc, id, "changed", std::nullopt, 1));
    ASSERT_TRUE(chat_doc::schema::set_delivery_gate(*doc, id, gate));
    // The hash sent equals the lease's base hash, so it is the second half of the handler's check,
    // the hash of the current text, that makes this a conflict.
    auto conflict = finish(id, lease, Action::commit, std::string("mine"), text_hash("draft"));
    EXPECT_EQ(json::serialize(conflict.value()),
              R"({"outcome":"conflict","currentText":"changed"})");
    EXPECT_EQ(queued(id).text, "changed");
    EXPECT_TRUE(queued(id).delivery_gate);
  }
  {
    const std::string id = queue_text("draft");
    const std::string lease(begin(id).at("leaseId").as_string());
    // The reply word follows the action asked for, not what became of the message, so a blank
    // commit that deletes it still answers "committed".
    EXPECT_EQ(
        word(finish(id, lease, Action::commit, std::string(" \n\t"), text_hash("draft")).value()),
        "committed");
    auto ids = queue_ids();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end());
  }
  {
    const std::string id = queue_text("draft", {"/tmp/a.png"});
    const std::string lease(begin(id).at("leaseId").as_string());
    // Moves the clock off kStart so that the edit stamp, kStart + 5, cannot be mistaken for the
    // time the lease was taken.
    advance(5);
    rpc_types::FinishQueuedMessageEditParams p;
    p.chatId = "c1";
    p.id = id;
    p.leaseId = lease;
    p.action = Action::commit;
    // The text is the same as before: a commit that changes only the attachments is still written
    // and stamped.
    p.text = std::string("draft");
    p.expectedTextHash = text_hash("draft");
    p.attachments = std::vector<std::string>{"/tmp/b.png"};
    EXPECT_EQ(word(run(handle_finish_queued_message_edit(*host_, p)).value()), "committed");
    const auto edited = queued(id);
    EXPECT_EQ(edited.text, "draft");
    EXPECT_EQ(edited.attachments, std::vector<std::string>{"/tmp/b.png"});
    EXPECT_EQ(edited.edited_at, clock_.load());
    EXPECT_FALSE(edited.delivery_gate);
  }
}

TEST_F(QueueActionsTest, FinishActionsTable) {
  using Action = rpc_types::QueuedMessageEditAction;
  struct Case {
    Action action;
    std::string word;
    // Whether the message is still queued afterwards. Discard hands finish_queued_edit an empty
    // text, which deletes it; cancel and releaseUnchanged hand it no text, which only lifts the
    // gate.
    bool stays;
  };
  for (const auto& c :
       {Case{Action::cancel, "cancelled", true}, Case{Action::releaseUnchanged, "released", true},
        Case{Action::discard, "discarded", false}}) {
    SCOPED_TRACE(c.word);
    const std::string id = queue_text("draft");
    const std::string lease(begin(id).at("leaseId").as_string());
    // The wrong lease id is turned away before any change, so the right one still works on the
    // next line.
    EXPECT_EQ(word(finish(id, "wrong", c.action).value()), "lost");
    EXPECT_EQ(word(finish(id, lease, c.action).value()), c.word);
    auto ids = queue_ids();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id) != ids.end(), c.stays);
    if (c.stays) {
      EXPECT_FALSE(queued(id).delivery_gate);
      EXPECT_EQ(queued(id).text, "draft");
    }
    // A message that stays has no lease left to renew; a discarded one is no longer found at all.
    EXPECT_EQ(word(renew(id, lease)), c.stays ? "lost" : "missing");
  }
}

TEST_F(QueueActionsTest, FinishedLeaseLetsTheQueueSend) {
  using Action = rpc_types::QueuedMessageEditAction;
  const std::string id = queue_text("draft");
  const std::string lease(begin(id).at("leaseId").as_string());
  // From here the chat is free to send, so the lease is the only thing left that holds the message
  // back.
  sessions_.status["c1"] = SessionStatus::Idle;
  run(send_queued_row(*host_, open("c1")));
  EXPECT_TRUE(sessions_.turns.empty());  // the lease holds it
  EXPECT_EQ(word(finish(id, lease, Action::releaseUnchanged).value()), "released");
  // The send runs in a task of the host once the finish has answered.
  ASSERT_TRUE(run_until([&] { return sessions_.turns.size() == 1; }));
  EXPECT_EQ(sessions_.turns[0].message_id, id);
}

TEST_F(QueueActionsTest, RemoveDeletesOneMessage) {
  const std::string a = queue_text("a");
  const std::string b = queue_text("b");
  auto removed = run(handle_remove_queued_message(*host_, {"c1", a, {}, {}})).value();
  EXPECT_EQ(json::serialize(removed), R"({"removed":true})");
  EXPECT_EQ(queue_ids(), std::vector<std::string>{b});
  // Removing a message that is already gone is not an error; the reply just says false.
  removed = run(handle_remove_queued_message(*host_, {"c1", a, {}, {}})).value();
  EXPECT_EQ(json::serialize(removed), R"({"removed":false})");
  // Checks the watched copy of the queue as well as the document.
  EXPECT_EQ(open("c1")->queue.borrow().size(), 1u);
}

// The later message goes out first and the earlier one keeps its place.
TEST_F(QueueActionsTest, SendNowSendsAheadOfTheQueue) {
  sessions_.start_sets_working = true;  // the sent turn keeps the rest queued
  const std::string a = queue_text("a");
  const std::string b = queue_text("b");
  auto sent = send_now(b);
  EXPECT_EQ(json::serialize(sent.value()), R"({"sent":true})");
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, b);
  EXPECT_EQ(queue_ids(), std::vector<std::string>{a});
  // The transcript entry takes over the id of the queued message.
  ASSERT_EQ(chat_doc::schema::read_messages(*open("c1")->doc).value().back().id, b);
  EXPECT_EQ(json::serialize(send_now("gone").value()), R"({"sent":false})");
}

// A send-now stops the running turn, whose reply may reach the transcript only as it ends:
// begun before the message that interrupted it, the reply stays before it; begun after it, it
// stays after it; and the message comes back whole.
TEST_F(QueueActionsTest, SendNowKeepsTheStoppedReplyBeforeTheMessageThatInterruptedIt) {
  struct Case {
    const char* name;
    // Counted back from the send: 149 puts the reply just before it, and -60,000 puts it a minute
    // ahead, so the time the send itself takes cannot change the order.
    std::int64_t reply_age_ms;  // how long before the send the reply was begun
    bool reply_first;
  } cases[] = {
      {"begun before the send", 149, true},
      {"begun after the send", -60'000, false},
  };
  auto entry = open("c1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply_id = std::string("reply ") + c.name;
    ASSERT_TRUE(chat_doc::schema::append_message(
        *entry->doc, make_user_entry(c.name, "asked", util::now_unix_ms() - 1'000, "device-a")));
    sessions_.status["c1"] = SessionStatus::Working;
    LiveSession live;
    live.family = "mock";
    live.has_active_run = true;
    live.turn_in_progress = true;
    sessions_.live["c1"] = live;
    const std::int64_t sent_at = util::now_unix_ms();
    // Writes the reply to the transcript during the interrupt, so it arrives late whatever its
    // timestamp says.
    sessions_.on_interrupt = [&](std::string_view) {
      auto reply = make_user_entry(reply_id, "stopped", sent_at - c.reply_age_ms, "device-a");
      reply.role = chat_doc::EntryRole::Assistant;
      reply.status = chat_doc::EntryStatus::Aborted;
      ASSERT_TRUE(chat_doc::schema::append_message(*entry->doc, reply));
    };
    const std::string now = queue_text("now");
    const int interrupts = sessions_.interrupts;
    auto sent = send_now(now);
    ASSERT_TRUE(sent) << engine::to_string(sent.error());
    EXPECT_EQ(sessions_.interrupts, interrupts + 1);
    const auto messages = chat_doc::schema::read_messages(*entry->doc).value();
    ASSERT_GE(messages.size(), 3u);
    // Both cases write to the same chat, so only the three entries of the current pass are
    // compared.
    const auto tail = std::vector(messages.end() - 3, messages.end());
    EXPECT_EQ(tail[0].id, c.name);
    EXPECT_EQ(tail[1].id, c.reply_first ? reply_id : now);
    EXPECT_EQ(tail[2].id, c.reply_first ? now : reply_id);
    const auto& sent_entry = c.reply_first ? tail[2] : tail[1];
    // The creation time is not known beforehand, so it is copied from the entry itself; every
    // other field must match a freshly made user entry.
    EXPECT_EQ(sent_entry, make_user_entry(now, "now", sent_entry.created_at, host_->device_id()));
    EXPECT_GE(sent_entry.created_at, sent_at);
    ASSERT_FALSE(sessions_.turns.empty());
    EXPECT_EQ(sessions_.turns.back().message_id, now);
  }
}

TEST_F(QueueActionsTest, FailedSendNowPutsTheMessageBackAndKeepsThePause) {
  const std::string a = queue_text("a");
  const std::string b = queue_text("b");
  auto entry = open("c1");
  // Sets the pause beforehand, so the test can see that a failed send restores it.
  entry->queued_send_pending.store(true);
  sessions_.fail_start =
      engine::EngineError::harness(harness::HarnessError::binary_not_found("mock"));
  auto failed = send_now(b);
  ASSERT_FALSE(failed);
  EXPECT_EQ(engine::to_string(failed.error()), "harness: harness binary not found: mock");
  // The message returns to the head, not to its old place: the queue was a, b and is now b, a.
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{b, a}));
  EXPECT_TRUE(entry->queued_send_pending.load());
  // The user entry written when the message was taken has been withdrawn again.
  EXPECT_TRUE(chat_doc::schema::read_messages(*entry->doc).value().empty());
  // A send that works clears the pause.
  EXPECT_EQ(json::serialize(send_now(b).value()), R"({"sent":true})");
  EXPECT_FALSE(entry->queued_send_pending.load());
}

TEST_F(QueueActionsTest, GatedOrAttachedMessagesAreRefused) {
  const std::string gated = queue_text("gated");
  begin(gated);
  const std::string attached = queue_text("pic", {"/tmp/a.png"});
  using Refusal = CallRefusal::Case;
  using Kind = engine::EngineError::Call::Kind;
  struct Case {
    std::string id;
    bool steer;
    std::string error;
    Refusal which;
    Kind kind;
  };
  for (const auto& c : {Case{gated, false, "queued message is blocked for editing or review",
                             Refusal::MessageBlocked, Kind::Busy},
                        Case{gated, true, "queued message is blocked for editing or review",
                             Refusal::MessageBlocked, Kind::Busy},
                        Case{attached, true, "messages with attachments cannot be steered mid-turn",
                             Refusal::AttachmentsMidTurn, Kind::Refused}}) {
    auto reply = c.steer ? steer_now(c.id) : send_now(c.id);
    ASSERT_FALSE(reply);
    EXPECT_EQ(engine::to_string(reply.error()), c.error);
    // The typed refusal travels inside the error, so a caller can tell the cases apart without
    // reading the text.
    const auto* refusal = reply.error().kept_if<CallRefusal>();
    ASSERT_NE(refusal, nullptr) << c.error;
    EXPECT_EQ(refusal->which, c.which) << c.error;
    EXPECT_EQ(reply.error().call_kind(), c.kind) << c.error;
  }
  // The steer handler checks attachments before it asks about the running turn, so the refusal
  // does not depend on the chat's status.
  sessions_.status["c1"] = SessionStatus::Idle;  // even without a running turn
  auto reply = steer_now(attached);
  ASSERT_FALSE(reply);
  EXPECT_EQ(engine::to_string(reply.error()),
            "messages with attachments cannot be steered mid-turn");
}

TEST_F(QueueActionsTest, SteerNowIntoATurnThatSteersOnlyAtItsEndKeepsPromotionOrder) {
  LiveSession live;
  live.family = "codex";
  live.has_active_run = true;
  live.turn_in_progress = true;
  // This makes turn_defers_steering true, so the handler promotes the message within the queue and
  // hands nothing to the session.
  live.takes_input_mid_turn = false;
  sessions_.live["c1"] = live;
  const std::string a = queue_text("a");
  const std::string b = queue_text("b");
  const std::string c = queue_text("c");
  // "sent" is true although nothing has left the queue yet; here it reports the promotion.
  EXPECT_EQ(json::serialize(steer_now(b).value()), R"({"sent":true})");
  EXPECT_EQ(json::serialize(steer_now(c).value()), R"({"sent":true})");
  // From a, b, c the first steer gives b, a, c. The second puts c behind the b promoted before it,
  // giving b, c, a.
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{b, c, a}));
  EXPECT_TRUE(sessions_.delivered.empty());
  EXPECT_TRUE(sessions_.turns.empty());
}

// Covers both conditions of turn_defers_steering: an agent that takes no steers at all, and one
// that takes them only between turns.
TEST_F(QueueActionsTest, SteerNowPromotesWhileTheRunningChatsAgentCannotTakeItMidTurn) {
  struct Case {
    const char* name;
    bool steerable;
    bool takes_input_mid_turn;
    bool turn_in_progress;
  };
  for (const auto& c : {Case{"agent takes no steers", false, true, true},
                        Case{"boundary agent, turn starting", true, false, false}}) {
    LiveSession live;
    live.family = "acp";
    live.has_active_run = true;
    live.turn_in_progress = c.turn_in_progress;
    live.steerable = c.steerable;
    live.takes_input_mid_turn = c.takes_input_mid_turn;
    sessions_.live["c1"] = live;
    // A delivery would succeed if it were tried, so the empty list below shows that none was.
    sessions_.deliver_outcome = DeliverOutcome::Delivered;
    const std::string a = queue_text("a");
    const std::string b = queue_text("b");
    EXPECT_EQ(json::serialize(steer_now(b).value()), R"({"sent":true})") << c.name;
    EXPECT_EQ(queue_ids(), (std::vector<std::string>{b, a})) << c.name;
    EXPECT_TRUE(sessions_.delivered.empty()) << c.name;
    EXPECT_TRUE(sessions_.turns.empty()) << c.name;
    // Empties the queue, since the next case compares the whole list of ids.
    ASSERT_TRUE(run(handle_remove_queued_message(*host_, {"c1", a, {}, {}})));
    ASSERT_TRUE(run(handle_remove_queued_message(*host_, {"c1", b, {}, {}})));
  }
}

TEST_F(QueueActionsTest, SteerNowDeliversIntoARunningTurnThatTakesInput) {
  LiveSession live;
  live.family = "claude";
  live.has_active_run = true;
  live.turn_in_progress = true;
  sessions_.live["c1"] = live;
  sessions_.deliver_outcome = DeliverOutcome::Delivered;
  const std::string a = queue_text("a");
  EXPECT_EQ(json::serialize(steer_now(a).value()), R"({"sent":true})");
  // The entry is the chat id and the message text, not the message id held in the variable a.
  EXPECT_EQ(sessions_.delivered, std::vector<std::string>{"c1:a"});
  EXPECT_TRUE(queue_ids().empty());
}

TEST_F(QueueActionsTest, ActionsOnAChatHostedElsewhereAreRefused) {
  // The old host goes first; its replacement runs on the same fixture options except that it hosts
  // no chat, and it needs the sessions wired anew.
  host_.reset();
  DocHostOptions o = options();
  o.hosts_chat = [](std::string_view) { return false; };
  host_ = std::make_unique<DocHost>(io_.get_executor(), o);
  host_->wire_sessions(&sessions_);
  // No message "m" was ever queued. The host refusal comes before the document is opened, so the
  // reply is an error and not "removed": false.
  auto reply = run(handle_remove_queued_message(*host_, {"c1", "m", {}, {}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(engine::to_string(reply.error()), "device device-a does not host chat c1");
  const auto* refusal = reply.error().kept_if<CallRefusal>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->which, CallRefusal::Case::NotHostedHere);
  EXPECT_EQ(reply.error().call_kind(), engine::EngineError::Call::Kind::Refused);
}

TEST_F(QueueActionsTest, ResendTaskOffersEveryOpenQueueOnASessionChange) {
  const std::string a = queue_text("a");
  auto watch = util::make_watch<std::uint64_t>(io_.get_executor(), 0);
  host_->tracker().spawn(
      resend_queues_on_session_change(*host_, watch_changes(watch.sender.subscribe())), "resend");
  // Has to precede the signal: the task offers the queue once per change, and a chat still marked
  // as working would keep its message.
  sessions_.status["c1"] = SessionStatus::Idle;
  watch.sender.send(1);
  ASSERT_TRUE(run_until([&] { return sessions_.turns.size() == 1; }));
  EXPECT_EQ(sessions_.turns[0].message_id, a);
  // Closing the source makes the wait answer false, which ends the task's loop.
  watch.sender.close();
}

}  // namespace
}  // namespace rovedizi::dispatch
