#include "rpc/memory_budget.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rpc/bounded_queue.h"
#include "rpc/testing/run_io.h"
#include "util/task_tracker.h"

namespace rovedizi::rpc {
namespace {
namespace asio = boost::asio;

constexpr std::size_t kBound = 1000;

// A budget and its accounts on one io_context; each account may have one wait for room.
class MemoryBudgetTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryAccount> open() { return MemoryAccount::open(budget_, io_.get_executor()); }

  // Starts `account`'s wait for room; `done` is set once it returns.
  // `growth` is what the read it waits for adds to what the account holds.
  util::TaskTracker::TaskId wait(const std::shared_ptr<MemoryAccount>& account, std::size_t reading,
                                 std::shared_ptr<bool> done, std::size_t growth = 0) {
    auto id = tasks_.spawn(waiting(account, reading, done, growth), "test wait");
    settle();
    return id;
  }
  static asio::awaitable<void> waiting(std::shared_ptr<MemoryAccount> account, std::size_t reading,
                                       std::shared_ptr<bool> done, std::size_t growth) {
    co_await account->wait_for_room(reading, growth);
    *done = true;
  }
  // Charges `account` the message it is reading, of `bytes`, and has it ask for room to read
  // on, which the overdraft gives it.
  MemoryCharge read_on_the_overdraft(const std::shared_ptr<MemoryAccount>& account,
                                     std::size_t bytes) {
    MemoryCharge message(account, bytes);
    auto done = std::make_shared<bool>(false);
    wait(account, bytes, done);
    EXPECT_TRUE(*done) << "the overdraft is free and the message is all the account holds";
    return message;
  }
  static asio::awaitable<void> taking(std::shared_ptr<MemoryAccount> account,
                                      std::shared_ptr<bool> done) {
    co_await account->wait_to_take_call();
    *done = true;
  }

  void settle() { testing::run_ready(io_); }

  asio::io_context io_;
  util::TaskTracker tasks_{io_.get_executor()};
  std::shared_ptr<MemoryBudget> budget_ = std::make_shared<MemoryBudget>(kBound);
};

TEST_F(MemoryBudgetTest, WhoMayReadOnAtOnce) {
  // Two accounts: the fair share is half the bound.
  struct Case {
    const char* name;
    std::size_t own;    // what the asking account holds
    std::size_t other;  // what the other account holds
    std::size_t reading;
    bool reads_on;
  };
  const std::vector<Case> cases = {
      {"under the bound", 900, 99, 0, true},
      {"past the bound, within its share", 500, 600, 0, true},
      {"past the bound, over its share", 501, 499, 0, false},
      {"past the bound, over its share, in a message: the overdraft", 501, 499, 501, true},
      {"past the bound, over its share, holding more than its message", 501, 499, 500, false},
      {"past the bound, the other over its share too, in a message", 600, 600, 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asking = open();
    auto other = open();
    MemoryCharge own(asking, c.own);
    MemoryCharge others(other, c.other);
    auto done = std::make_shared<bool>(false);
    const auto task = wait(asking, c.reading, done);
    EXPECT_EQ(*done, c.reads_on);
    EXPECT_EQ(budget_->paused(), c.reads_on ? 0u : 1u);
    tasks_.cancel_task(task);
    settle();
    EXPECT_EQ(budget_->paused(), 0u);
  }
  EXPECT_EQ(budget_->held(), 0u);
  EXPECT_EQ(budget_->accounts(), 0u);
}

// Taking calls in: past the bound a connection over its share takes no more while answers it
// has not sent are part of what it holds; one that holds only what is on its way in drains by
// taking its calls.
TEST_F(MemoryBudgetTest, WhoMayTakeCallsAtOnce) {
  struct Case {
    const char* name;
    std::size_t received;  // what the asking account holds on its way in
    std::size_t unsent;    // and in answers not yet sent
    std::size_t other;     // what the other account holds
    bool takes;
  };
  const std::vector<Case> cases = {
      {"under the bound", 400, 500, 99, true},
      {"past the bound, within its share", 100, 400, 600, true},
      {"past the bound, over its share in answers", 0, 501, 499, false},
      {"past the bound, over its share, some of it answers", 450, 51, 499, false},
      {"past the bound, over its share, nothing unsent", 900, 0, 900, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asking = open();
    auto other = open();
    MemoryCharge received(asking, c.received);
    MemoryCharge unsent(asking, c.unsent, Flow::Out);
    MemoryCharge others(other, c.other);
    EXPECT_EQ(asking->answering(), c.unsent);
    auto done = std::make_shared<bool>(false);
    const auto task = tasks_.spawn(taking(asking, done), "test take call");
    settle();
    EXPECT_EQ(*done, c.takes);
    EXPECT_EQ(budget_->paused(), c.takes ? 0u : 1u);
    tasks_.cancel_task(task);
    settle();
    EXPECT_EQ(budget_->paused(), 0u);
  }
  EXPECT_EQ(budget_->held(), 0u);
}

// A connection held back on its answers takes calls again once they are written, whatever the
// others hold, while its reader, waiting beside it, stays paused on what it has read.
TEST_F(MemoryBudgetTest, AnswersWrittenLetTheConnectionTakeCallsAgain) {
  auto stuck = open();
  auto other = open();
  MemoryCharge received(stuck, 600);
  MemoryCharge answers(stuck, 300, Flow::Out);
  MemoryCharge others(other, 600);
  auto took = std::make_shared<bool>(false);
  auto read = std::make_shared<bool>(false);
  tasks_.spawn(taking(stuck, took), "test take call");
  wait(stuck, 0, read);
  EXPECT_FALSE(*took);
  EXPECT_FALSE(*read);
  EXPECT_EQ(budget_->paused(), 2u);

  answers.reset();
  settle();
  EXPECT_TRUE(*took);
  EXPECT_FALSE(*read) << "600 read is over its share while the total is past the bound";
  EXPECT_EQ(stuck->answering(), 0u);
  others.reset();
  settle();
  EXPECT_TRUE(*read);
  EXPECT_EQ(budget_->paused(), 0u);
}

TEST_F(MemoryBudgetTest, APausedAccountReadsOnOnceTheTotalOrItsOwnShareAllows) {
  auto heavy = open();
  auto other = open();
  MemoryCharge heavy_charge(heavy, 700);
  MemoryCharge other_charge(other, 400);

  // The others drain: the total falls under the bound.
  auto done = std::make_shared<bool>(false);
  wait(heavy, 0, done);
  EXPECT_FALSE(*done);
  MemoryCharge rest = other_charge.split(300);
  other_charge.reset();
  settle();
  EXPECT_FALSE(*done) << "1,000 held is not under the bound of 1,000";
  rest.reset();
  settle();
  EXPECT_TRUE(*done);

  // It drains itself: back within its share while the total stays past the bound.
  other_charge = MemoryCharge(other, 400);
  *done = false;
  wait(heavy, 0, done);
  EXPECT_FALSE(*done);
  other_charge.add(200);
  settle();
  EXPECT_FALSE(*done);
  MemoryCharge kept = heavy_charge.split(500);
  heavy_charge.reset();  // 500 + 600: still past the bound
  settle();
  EXPECT_TRUE(*done);
  EXPECT_EQ(budget_->peak(), 1300u);
}

// Every connection paused in the middle of a large message: without the overdraft none of them
// could finish, and none drain.
TEST_F(MemoryBudgetTest, TheOverdraftLetsOneMessageAtATimeFinish) {
  auto first = open();
  auto second = open();
  auto third = open();  // the fair share is a third of the bound
  MemoryCharge first_reading(first, 600);
  MemoryCharge second_reading(second, 600);
  MemoryCharge third_holds(third, 400);
  auto first_done = std::make_shared<bool>(false);
  auto second_done = std::make_shared<bool>(false);
  wait(first, 600, first_done);
  wait(second, 600, second_done);
  EXPECT_TRUE(*first_done) << "the first to ask takes the overdraft";
  EXPECT_FALSE(*second_done);

  // The holder reads on to the end of its message; between messages it is like the others.
  *first_done = false;
  first_reading.add(100);
  wait(first, 700, first_done);
  EXPECT_TRUE(*first_done);
  *first_done = false;
  wait(first, 0, first_done);
  EXPECT_FALSE(*first_done);

  // Its message handled, the holder is back within its share and the overdraft passes on,
  // while the total stays past the bound.
  first_reading.reset();
  settle();
  EXPECT_EQ(budget_->held(), 1000u);
  EXPECT_TRUE(*first_done);
  EXPECT_TRUE(*second_done);
}

// A message finished on the overdraft is handed on whole, the bytes read going to the queue
// and from there to its calls: its holder, still over its share, keeps the overdraft through
// each hand-off, so no second connection finishes a message past its share meanwhile.
TEST_F(MemoryBudgetTest, TheOverdraftStaysWithItsMessageThroughEachHandOff) {
  auto holder = open();
  auto waiter = open();
  auto third = open();  // the fair share is a third of the bound
  MemoryCharge holds(third, 600);
  MemoryCharge reading(holder, 400);
  auto holder_done = std::make_shared<bool>(false);
  wait(holder, 400, holder_done);
  ASSERT_TRUE(*holder_done) << "the first to ask takes the overdraft";
  reading.add(400);
  MemoryCharge waiter_reading(waiter, 400);
  auto waiter_done = std::make_shared<bool>(false);
  wait(waiter, 400, waiter_done);
  ASSERT_FALSE(*waiter_done);

  // The message read is queued, then taken as its text, then charged as its call.
  reading.reset();
  MemoryCharge queued(holder, 800);
  settle();
  EXPECT_FALSE(*waiter_done) << "the overdraft passed on while its message was queued";
  queued.reset();
  MemoryCharge call(holder, 800, Flow::Out);
  settle();
  EXPECT_FALSE(*waiter_done) << "the overdraft passed on while its message was handled";

  // Its call answered, the holder is back within its share: the overdraft passes on.
  call.reset();
  settle();
  EXPECT_TRUE(*waiter_done);
  EXPECT_EQ(budget_->peak(), 1800u);
}

// A holder back within its share has given the overdraft back, though no one has asked for it
// since: were its next read to take it past its share while it holds more than that message, it
// waits as any reader would. The overdraft passes to another reader meanwhile, and comes back
// to the first once it holds only its message and the other is back within its share.
TEST_F(MemoryBudgetTest, AHolderBackWithinItsShareTakesTheOverdraftAgainOnlyAsAnyReader) {
  auto holder = open();
  auto other = open();
  auto third = open();  // the fair share is a third of the bound
  MemoryCharge holds(third, 700);
  read_on_the_overdraft(holder, 400).reset();  // its message read, then handled

  // Its last call's answers unsent, the holder reads its next message, within its share until
  // the next read.
  MemoryCharge answers(holder, 200, Flow::Out);
  MemoryCharge next_message(holder, 100);
  auto next_done = std::make_shared<bool>(false);
  wait(holder, 100, next_done, 300);
  EXPECT_FALSE(*next_done) << "300 held and 300 more is past its share, and more than its message";
  EXPECT_EQ(budget_->paused(), 1u);

  // The overdraft is free: another reader's message that is all it holds takes it.
  MemoryCharge other_message = read_on_the_overdraft(other, 400);

  // The answers written, the holder holds only its message, but the other keeps the overdraft
  // while it is past its share.
  answers.reset();
  settle();
  EXPECT_FALSE(*next_done);
  other_message.reset();
  settle();
  EXPECT_TRUE(*next_done);
  EXPECT_EQ(budget_->paused(), 0u);
  EXPECT_EQ(budget_->held(), 800u);
}

TEST_F(MemoryBudgetTest, AClosedAccountWidensTheOthersShare) {
  auto idle = open();
  auto paused = open();
  auto other = open();
  MemoryCharge paused_holds(paused, 500);
  MemoryCharge other_holds(other, 550);
  auto done = std::make_shared<bool>(false);
  wait(paused, 0, done);
  EXPECT_FALSE(*done) << "500 is over a third of the bound";
  idle.reset();
  settle();
  EXPECT_TRUE(*done) << "500 is half the bound";
  EXPECT_EQ(budget_->accounts(), 2u);
  EXPECT_EQ(budget_->held(), 1050u);
}

TEST_F(MemoryBudgetTest, AReleaseOnAnotherThreadWakesTheWaiter) {
  auto heavy = open();
  auto other = open();
  MemoryCharge heavy_charge(heavy, 900);
  auto other_charge = std::make_unique<MemoryCharge>(other, 300);
  auto done = std::make_shared<bool>(false);
  wait(heavy, 0, done);
  ASSERT_FALSE(*done);
  std::thread releaser([&] { other_charge.reset(); });
  releaser.join();
  EXPECT_TRUE(testing::run_until(
      io_, [&] { return *done; }, std::chrono::seconds(10)));
}

TEST_F(MemoryBudgetTest, AQueueChargesItsBacklogUntilTaken) {
  auto account = open();
  auto [sender, receiver] = make_queue<std::string>(io_.get_executor(), 1, account);
  auto send = [](TextSender to, std::string text) -> asio::awaitable<void> {
    co_await to.send(std::move(text));
  };
  tasks_.spawn(send(sender, std::string(100, 'a')), "test send");
  tasks_.spawn(send(sender, std::string(50, 'b')), "test send");  // waits for room
  settle();
  EXPECT_EQ(account->held(), 150u);
  auto take = [](TextReceiver& from, std::optional<std::string>& into) -> asio::awaitable<void> {
    into = co_await from.receive();
  };
  std::optional<std::string> taken;
  tasks_.spawn(take(receiver, taken), "test take");
  settle();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 100u);
  EXPECT_EQ(account->held(), 50u);
  // A receiver that goes drops what is still queued, and its charge.
  receiver.reset();
  settle();
  EXPECT_EQ(account->held(), 0u);
  EXPECT_EQ(budget_->held(), 0u);
}

TEST(MemoryChargeTest, SplitMovedAndResetChargesAddUp) {
  asio::io_context io;
  auto budget = std::make_shared<MemoryBudget>(kBound);
  auto account = MemoryAccount::open(budget, io.get_executor());
  MemoryCharge whole(account, 100);
  whole.add(20);
  MemoryCharge part = whole.split(30);
  MemoryCharge too_much = whole.split(1000);  // takes all that is left
  EXPECT_EQ(part.bytes(), 30u);
  EXPECT_EQ(too_much.bytes(), 90u);
  EXPECT_EQ(whole.bytes(), 0u);
  EXPECT_EQ(budget->held(), 120u);
  MemoryCharge moved = std::move(part);
  part.reset();
  EXPECT_EQ(budget->held(), 120u);
  moved.reset();
  EXPECT_EQ(budget->held(), 90u);
  too_much = MemoryCharge();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->peak(), 120u);
  MemoryCharge none(nullptr, 50);
  EXPECT_EQ(none.bytes(), 0u);
}

}  // namespace
}  // namespace rovedizi::rpc
