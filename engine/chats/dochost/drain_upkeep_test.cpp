// The upkeep of a chat's command drain, on the host's clock: a pass that halts because the
// processed-command ledger cannot be written is run again by a timer, and settled commands past
// their lifetime leave the document's command list.

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "chat_doc/session_command.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "engine/dispatch/chat_handlers.h"
#include "util/sqlite.h"
#include "util/testing/run_until_idle.h"

namespace rovedizi::dochost {
namespace {

using chat_doc::SessionCommandPayload;
using chat_doc::SessionCommandStatus;

class DrainUpkeepTest : public testing::ClockedHostFixture {
 protected:
  SessionCommandStatus status_of(const std::string& id) {
    const auto commands = chat_doc::schema::read_commands(*open("c1")->doc).value();
    for (const auto& c : commands) {
      if (c.id == id) return c.status;
    }
    ADD_FAILURE() << "no command " << id;
    return SessionCommandStatus::Pending;
  }
  // A second connection that makes every ledger insert fail until it is dropped.
  util::sqlite::Database ledger_blocker() {
    auto other = util::sqlite::Database::open(dir_.db()).value();
    EXPECT_TRUE(
        other.exec("CREATE TRIGGER refuse_ledger BEFORE INSERT ON processed_commands "
                   "BEGIN SELECT RAISE(ABORT, 'ledger refused'); END"));
    return other;
  }
};

TEST_F(DrainUpkeepTest, HaltedDrainIsStartedAgainByItsTimer) {
  auto blocker = ledger_blocker();
  SessionCommandPayload::Run run_cmd;
  run_cmd.message_id = "m1";
  run_cmd.request.prompt = "go";
  rpc_types::QueueCommandParams p;
  p.chatId = "c1";
  p.command = SessionCommandPayload{run_cmd};
  auto queued = run(dispatch::handle_queue_command(*host_, p)).value();
  const std::string id(queued.at("commandId").as_string());
  auto entry = open("c1");
  // Every pass offered the chat (the drain's own and the one the stored command kicks) halts
  // before the ledger is writable again: only the timer may run the command.
  auto halted = [&] {
    return entry->halt_restart_armed.load() && host_->passes_in_progress() == 0;
  };
  ASSERT_TRUE(run_until(halted));
  // A pass offered after the first halt (the store's kick may come second) halts too.
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  ASSERT_TRUE(halted());
  EXPECT_EQ(status_of(id), SessionCommandStatus::Pending);
  EXPECT_FALSE(store_->command_processed(id).value());

  ASSERT_TRUE(blocker.exec("DROP TRIGGER refuse_ledger"));
  advance(4'999);  // not due yet
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  EXPECT_TRUE(sessions_.turns.empty());
  advance(1);
  ASSERT_TRUE(run_until([&] { return status_of(id) != SessionCommandStatus::Pending; }));
  EXPECT_EQ(status_of(id), SessionCommandStatus::Applied);
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, "m1");
  EXPECT_TRUE(store_->command_processed(id).value());
  EXPECT_FALSE(entry->halt_restart_armed.load());
}

TEST_F(DrainUpkeepTest, SettledCommandsPastTheirLifetimeLeaveTheList) {
  constexpr std::int64_t kDay = chat_doc::kCommandLifetimeMs;
  auto entry = open("c1");
  struct Row {
    const char* id;
    std::int64_t issued_at;
    SessionCommandStatus status;
  } rows[] = {
      {"old-applied", kStart - kDay - 1, SessionCommandStatus::Applied},
      {"day-old-rejected", kStart - kDay, SessionCommandStatus::Rejected},
      {"recent-applied", kStart - kDay + 1, SessionCommandStatus::Applied},
      {"old-pending", kStart - kDay - 5, SessionCommandStatus::Pending},  // expires, then goes
  };
  for (const auto& row : rows) {
    chat_doc::SessionCommandEntry c;
    c.id = row.id;
    c.payload = SessionCommandPayload{SessionCommandPayload::Interrupt{}};
    c.issued_by = "device-a";
    c.issued_at = row.issued_at;
    c.status = row.status;
    ASSERT_TRUE(chat_doc::schema::write_command(*entry->doc, c));
  }
  ASSERT_TRUE(run_until([&] {
    auto commands = chat_doc::schema::read_commands(*entry->doc).value();
    return commands.size() == 1;
  }));
  auto commands = chat_doc::schema::read_commands(*entry->doc).value();
  EXPECT_EQ(commands[0].id, "recent-applied");
  EXPECT_TRUE(store_->command_processed("old-pending").value());
}

}  // namespace
}  // namespace rovedizi::dochost
