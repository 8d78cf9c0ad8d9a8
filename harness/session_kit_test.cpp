#include "harness/session_kit.h"

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "harness/run_handle.h"
#include "harness/testing/run_async.h"

namespace rovedizi::harness {
namespace {

namespace asio = boost::asio;
using Input =
    std::variant<session_kit::CommandInput, session_kit::StopInput, session_kit::InterruptInput>;

class ScriptedCommands : public TurnCommandSource {
 public:
  explicit ScriptedCommands(std::deque<std::string> texts) : texts_(std::move(texts)) {}
  asio::awaitable<std::optional<TurnCommand>> next() override {
    if (texts_.empty()) co_return std::nullopt;
    TurnCommand command;
    command.text = texts_.front();
    texts_.pop_front();
    co_return command;
  }

 private:
  std::deque<std::string> texts_;
};

// What the inbox holds next, as text: "command:<text>", "commands closed", "stop", "interrupt".
asio::awaitable<std::string> next_input(session_kit::Inbox<Input>& inbox) {
  auto [ec, input] = co_await inbox.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "closed";
  if (auto* c = std::get_if<session_kit::CommandInput>(&input))
    co_return c->command ? "command:" + c->command->text : "commands closed";
  if (std::holds_alternative<session_kit::StopInput>(input)) co_return "stop";
  co_return "interrupt";
}

TEST(SessionKit, RunPumpsTurnTheRunsSourcesIntoInputs) {
  auto seen =
      testing::run_async([](asio::any_io_executor executor) -> asio::awaitable<std::string> {
        util::TaskTracker tasks(executor);
        session_kit::Inbox<Input> inbox(executor, 8);
        auto stop = util::make_watch(executor, false);
        auto interrupt = util::make_watch<std::uint64_t>(executor, 0);
        RunContext context;
        context.commands = std::make_shared<ScriptedCommands>(std::deque<std::string>{"a", "b"});
        context.stop = stop.receiver;
        context.interrupt = interrupt.receiver;
        std::string out =
            session_kit::start_run_pumps(tasks, context, inbox, "test") ? "" : "none ";
        // After the commands, each step raises a watch and reads what it made.
        for (int step = 0; step < 6; ++step) {
          if (step == 3) interrupt.sender.send(1);
          if (step == 4) interrupt.sender.send(2);
          if (step == 5) stop.sender.send(true);
          auto input = co_await next_input(inbox);
          out += (step == 0 ? "" : " ") + input;
        }
        co_await session_kit::end_helpers(tasks, inbox);
        co_return out + (tasks.size() == 0 ? "" : " (tasks left)");
      });
  EXPECT_EQ(seen, "command:a command:b commands closed interrupt interrupt stop");
}

TEST(SessionKit, ARunOfOneTurnHasNoCommandPump) {
  bool commands = testing::run_async([](asio::any_io_executor executor) -> asio::awaitable<bool> {
    util::TaskTracker tasks(executor);
    session_kit::Inbox<Input> inbox(executor, 8);
    RunContext context;
    bool started = session_kit::start_run_pumps(tasks, context, inbox, "test");
    bool idle = tasks.size() == 0;
    co_await session_kit::end_helpers(tasks, inbox);
    co_return started || !idle;
  });
  EXPECT_FALSE(commands);
}

// A session loop over three inputs whose handler reads one event per input: the reader drops
// its end after the event of `drop_after`, and the loop takes no input after that one.
struct LoopCase {
  int drop_after;  // 0: never
  std::string handled;
  bool ended;
  bool send_after;
};

TEST(SessionKit, TheLoopEndsOnceTheReaderHasGone) {
  const LoopCase cases[] = {
      {1, "a", true, false}, {2, "a b", true, false}, {0, "a b c", false, true}};
  for (const auto& c : cases) {
    auto seen =
        testing::run_async([&c](asio::any_io_executor executor) -> asio::awaitable<std::string> {
          auto [sender, handle] = make_run_stream(executor, 8);
          std::optional<RunHandle> reader(std::move(handle));
          bool end = false;
          session_kit::EventOut out(sender, &end);
          std::deque<std::string> inputs{"a", "b", "c"};
          std::string handled;
          int count = 0;
          auto next = [&inputs]() -> asio::awaitable<std::optional<std::string>> {
            if (inputs.empty()) co_return std::nullopt;
            std::optional<std::string> input(inputs.front());
            inputs.pop_front();
            co_return input;
          };
          auto take = [&](std::string& input) -> asio::awaitable<void> {
            handled += (handled.empty() ? "" : " ") + input;
            AgentEvent event{event::TextDelta{input}};
            co_await out.send(std::move(event));
            auto got = co_await reader->next();
            if (got && ++count == c.drop_after) reader.reset();
          };
          auto taking = session_kit::take_inputs(out, next, take);
          co_await std::move(taking);
          AgentEvent last{event::TextDelta{"last"}};
          bool sent = co_await out.send(std::move(last));
          co_return handled + (end ? " ended" : "") + (out.gone() ? " gone" : "") +
              (sent ? " sent" : "");
        });
    std::string expected =
        c.handled + (c.ended ? " ended gone" : "") + (c.send_after ? " sent" : "");
    EXPECT_EQ(seen, expected) << c.drop_after;
  }
}

TEST(SessionKit, WriteLinesWritesEachLineAndClosesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto written =
      testing::run_async([&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
        std::deque<std::string> lines{"one", "", "three"};
        auto next = [&lines]() -> asio::awaitable<std::optional<std::string>> {
          if (lines.empty()) co_return std::nullopt;
          std::optional<std::string> line(lines.front());
          lines.pop_front();
          co_return line;
        };
        bool failed = false;
        auto fail = [&failed](boost::system::error_code) -> asio::awaitable<void> {
          failed = true;
          co_return;
        };
        auto writing = session_kit::write_lines(fds[1], next, fail);
        co_await std::move(writing);
        // The writer closed its end, so the read end reaches its end after the lines.
        asio::posix::stream_descriptor in(executor, fds[0]);
        std::string all;
        for (;;) {
          char buffer[64];
          auto [ec, n] = co_await in.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
          all.append(buffer, n);
          if (ec) break;
        }
        co_return all + (failed ? "(failed)" : "");
      });
  EXPECT_EQ(written, "one\n\nthree\n");
}

// A session whose helpers must end before it is freed, whatever ends its run.
struct FakeSession {
  enum class Run { Returns, Throws, Waits };
  Run how;
  std::shared_ptr<std::string> log;
  asio::awaitable<void> run() {
    *log += "run ";
    if (how == Run::Throws) throw std::runtime_error("run failed");
    if (how == Run::Waits) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
  }
  asio::awaitable<void> end_tasks() {
    // Awaits for real: the ending still runs after the task was cancelled.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
    *log += "ended";
  }
};

TEST(SessionKit, RunToEndEndsTheHelpersHoweverTheRunEnds) {
  struct Case {
    FakeSession::Run how;
    std::string log;
    bool rethrown;
  };
  const Case cases[] = {{FakeSession::Run::Returns, "run ended", false},
                        {FakeSession::Run::Throws, "run ended", true},
                        {FakeSession::Run::Waits, "run ended", true}};
  for (const auto& c : cases) {
    auto log = std::make_shared<std::string>();
    asio::io_context io;
    asio::cancellation_signal cancel;
    bool failed = false;
    auto session = std::make_unique<FakeSession>(FakeSession{c.how, log});
    asio::co_spawn(io, session_kit::run_to_end(std::move(session)),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr e) { failed = e != nullptr; }));
    asio::steady_timer later(io, std::chrono::milliseconds(20));
    later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::all); });
    io.run();
    EXPECT_EQ(*log, c.log) << static_cast<int>(c.how);
    EXPECT_EQ(failed, c.rethrown) << static_cast<int>(c.how);
  }
}

}  // namespace
}  // namespace rovedizi::harness
