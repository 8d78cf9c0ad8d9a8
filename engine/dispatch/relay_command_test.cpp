// RelayCommand and RetryDelivery on the hosting device, against the fake sessions engine.

#include "engine/dispatch/relay_command.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/call_refusal.h"
#include "engine/chats/dochost/processed_ledger.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "util/time.h"

namespace rovedizi::dispatch {
namespace {

using dochost::CallRefusal;
using dochost::DocHost;
using dochost::kLedgerRetentionMs;

namespace json = boost::json;
using chat_doc::SessionCommandEntry;
using chat_doc::SessionCommandPayload;
using chat_doc::SessionCommandStatus;

// The cases compare up to three records of one command: the word in the reply, the ledger row in
// store_ and the entry in the document of chat "c1". sessions_.turns holds what was really
// executed.
class RelayCommandTest : public dochost::testing::HostFixture {
 protected:
  static SessionCommandEntry run_command(std::string id, std::string message_id) {
    SessionCommandEntry c;
    c.id = std::move(id);
    SessionCommandPayload::Run run;
    run.message_id = std::move(message_id);
    run.request.prompt = "do it";
    c.payload = SessionCommandPayload{std::move(run)};
    c.issued_by = "device-b";
    c.issued_at = util::now_unix_ms();
    return c;
  }
  Reply relay(const SessionCommandEntry& c) { return run(handle_relay_command(*host_, {"c1", c})); }
  static std::string word(const Reply& reply) {
    return std::string(reply.value().at("outcome").as_string());
  }
  // Reads the document anew at each call and returns a copy, so a wait loop sees the status
  // change. The result is empty when no entry has the id; callers dereference it unchecked and so
  // must have written the command first.
  std::optional<SessionCommandEntry> command(const std::string& id) {
    auto commands = chat_doc::schema::read_commands(*open("c1")->doc).value();
    for (auto& c : commands) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  }
};

TEST_F(RelayCommandTest, TheSameRelayTwiceIsExecutedOnce) {
  const auto c = run_command("cmd-1", "m1");
  EXPECT_EQ(word(relay(c)), "executed");
  EXPECT_EQ(word(relay(c)), "duplicate");
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, "m1");
}

TEST_F(RelayCommandTest, ANewLedgerRowTrimsTheRowsPastRetention) {
  const std::int64_t now = util::now_unix_ms();
  // One minute beyond the retention span, while the next row is 86,400,000 ms old, which is one
  // day and still inside it.
  ASSERT_TRUE(store_->mark_command_processed_at("old", now - kLedgerRetentionMs - 60'000));
  ASSERT_TRUE(store_->mark_command_processed_at("recent", now - 86'400'000));
  EXPECT_EQ(word(relay(run_command("cmd-1", "m1"))), "executed");
  EXPECT_FALSE(store_->command_processed("old").value());
  EXPECT_TRUE(store_->command_processed("recent").value());
  EXPECT_TRUE(store_->command_processed("cmd-1").value());
}

TEST_F(RelayCommandTest, TwoRelaysAtOnceExecuteOnce) {
  const auto c = run_command("cmd-1", "m1");
  std::vector<std::string> words;
  // The lambda captures nothing and takes the command by value: a coroutine keeps its parameters
  // in its frame but reads captures through the lambda object, which may be gone by the time it
  // resumes.
  auto one = [](DocHost& host, SessionCommandEntry c,
                std::vector<std::string>* out) -> boost::asio::awaitable<void> {
    rpc_types::RelayCommandParams params{"c1", std::move(c)};
    auto relay = handle_relay_command(host, std::move(params));
    auto reply = co_await std::move(relay);
    out->push_back(std::string(reply.value().at("outcome").as_string()));
  };
  host_->tracker().spawn(one(*host_, c, &words), "relay a");
  host_->tracker().spawn(one(*host_, c, &words), "relay b");
  ASSERT_TRUE(run_until([&] { return words.size() == 2; }));
  // Either relay may win the claim, so the words are sorted before the comparison; which of the
  // two reads "executed" is left open.
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"duplicate", "executed"}));
  EXPECT_EQ(sessions_.turns.size(), 1u);
}

TEST_F(RelayCommandTest, ExpiredAndUnavailableCases) {
  auto old = run_command("cmd-old", "m1");
  old.issued_at = util::now_unix_ms() - 86'400'000;
  EXPECT_EQ(word(relay(old)), "expired");
  EXPECT_TRUE(store_->command_processed("cmd-old").value());
  host_->wire_sessions(nullptr);
  auto refused = relay(run_command("cmd-2", "m2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(engine::to_string(refused.error()), "executor unavailable");
  const auto* refusal = refused.error().kept_if<CallRefusal>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->which, CallRefusal::Case::ExecutorUnavailable);
  EXPECT_EQ(refused.error().call_kind(), engine::EngineError::Call::Kind::Unavailable);
  // The refusal leaves no ledger row. With one, a later relay of cmd-2 would count as a duplicate
  // and the command would be lost once an engine is back.
  EXPECT_FALSE(store_->command_processed("cmd-2").value());
}

// Regression: a relayed command left only its ledger row, so when the command reached the
// document later, the drain took the row for a crash and rejected the executed command as
// "interrupted before completion". The outcome is written with the ledger row.
TEST_F(RelayCommandTest, RelayedOutcomeIsKeptWhenTheCommandReachesTheDocumentLater) {
  const auto c = run_command("cmd-1", "m1");
  EXPECT_EQ(word(relay(c)), "executed");
  EXPECT_EQ(store_->command_outcome("cmd-1").value()->status, "applied");
  auto entry = open("c1");
  // c still has the status it was built with, since the relay worked on a copy. The drain
  // therefore meets a pending entry whose id already has a ledger row, and has to take "applied"
  // from that row instead of running the turn again.
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, c));
  ASSERT_TRUE(run_until([&] { return command("cmd-1")->status != SessionCommandStatus::Pending; }));
  EXPECT_EQ(command("cmd-1")->status, SessionCommandStatus::Applied);
  EXPECT_FALSE(command("cmd-1")->resolution);
  EXPECT_EQ(sessions_.turns.size(), 1u);
}

TEST_F(RelayCommandTest, RelayOfACommandInTheDocumentWritesItsOutcomeThere) {
  host_->wire_sessions(nullptr);  // the drain leaves the command alone
  auto entry = open("c1");
  const auto c = run_command("cmd-1", "m1");
  // Read before the write, so the wait below needs a drain later than this point and cannot be
  // satisfied by an earlier one.
  const std::uint64_t drained_before = entry->drained_changes;
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, c));
  // The drain's pass for the change finds no engine.
  ASSERT_TRUE(run_until(
      [&] { return entry->drained_changes > drained_before && host_->passes_in_progress() == 0; }));
  // Wired after the pass has ended; otherwise the drain could claim cmd-1 itself and the relay
  // would answer "duplicate".
  host_->wire_sessions(&sessions_);
  EXPECT_EQ(word(relay(c)), "executed");
  EXPECT_EQ(command("cmd-1")->status, SessionCommandStatus::Applied);
}

TEST_F(RelayCommandTest, RetryReissuesADeadSendAttemptOnce) {
  host_->wire_sessions(nullptr);
  auto entry = open("c1");
  auto dead = run_command("cmd-1", "m1");
  dead.status = SessionCommandStatus::Rejected;
  auto older = run_command("cmd-0", "m1");
  older.status = SessionCommandStatus::Expired;
  // m1 now has two dead attempts, one expired and a rejected one issued a second later. They must
  // yield one replacement between them.
  older.issued_at -= 1000;
  auto delivered = run_command("cmd-2", "m2");
  delivered.status = SessionCommandStatus::Rejected;
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, older));
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, dead));
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, delivered));
  // m2 is in the transcript, so its rejected command needs no new attempt even though it looks as
  // dead as cmd-1.
  chat_doc::SessionMessageEntry m2;
  m2.id = "m2";
  m2.role = chat_doc::EntryRole::User;
  m2.device_id = "device-b";
  ASSERT_TRUE(chat_doc::schema::append_message(*entry->doc, m2));
  EXPECT_EQ(json::serialize(run(handle_retry_delivery(*host_, {"c1"})).value()), "{}");
  auto commands = chat_doc::schema::read_commands(*entry->doc).value();
  // Three commands were written and one is added for m1, giving four; a replacement for each dead
  // command would give six.
  ASSERT_EQ(commands.size(), 4u);
  const auto& again = commands.back();
  EXPECT_EQ(again.payload, dead.payload);
  EXPECT_EQ(again.status, SessionCommandStatus::Pending);
  EXPECT_EQ(again.issued_by, "device-a");
  EXPECT_EQ(again.based_on->turn_id, "m2");
  // A second retry finds the replacement waiting and creates nothing.
  run(handle_retry_delivery(*host_, {"c1"}));
  EXPECT_EQ(chat_doc::schema::read_commands(*entry->doc).value().size(), 4u);
  host_->wire_sessions(&sessions_);
  // With an engine wired, the retry's command pass runs the waiting replacement; a single turn for
  // m1 shows that the dead entries stay dead.
  run(handle_retry_delivery(*host_, {"c1"}));
  ASSERT_TRUE(run_until([&] { return sessions_.turns.size() == 1; }));
  EXPECT_EQ(sessions_.turns[0].message_id, "m1");
}

TEST_F(RelayCommandTest, RetryRejectsAConsumedPendingAttemptAndReplacesIt) {
  host_->wire_sessions(nullptr);
  auto entry = open("c1");
  const auto lost = run_command("cmd-1", "m1");
  // A ledger row without an outcome beside a pending entry is what a run cut off after its claim
  // leaves behind. The row is written first so that the entry is already consumed when it appears
  // in the document.
  ASSERT_TRUE(store_->mark_command_processed_at("cmd-1", util::now_unix_ms()).value());
  ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, lost));
  run(handle_retry_delivery(*host_, {"c1"}));
  EXPECT_EQ(command("cmd-1")->status, SessionCommandStatus::Rejected);
  EXPECT_EQ(command("cmd-1")->resolution, "interrupted before completion — superseded by retry");
  EXPECT_EQ(chat_doc::schema::read_commands(*entry->doc).value().size(), 2u);
}

TEST_F(RelayCommandTest, RetryWithNoCommandsNudgesTheChatsRoomAndAnswersEmpty) {
  auto entry = open("c1");
  int nudges = 0;
  // The counter replaces the callback of the open entry; with no command to re-issue, the nudge is
  // the visible effect left to check.
  entry->nudge_room = [&nudges] { ++nudges; };
  auto reply = run(handle_retry_delivery(*host_, {"c1"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::serialize(*reply), "{}");
  EXPECT_EQ(nudges, 1);
}

}  // namespace
}  // namespace rovedizi::dispatch
