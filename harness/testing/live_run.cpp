/*
 * Gives adapter tests the far side of a run: someone to answer questions, a source of turn
 * commands, and the stop and interrupt signals. A LiveRun owns these and `context` hands them to
 * the adapter's start call; `gather` then reads the returned handle, lets the test react to
 * events, and closes the commands so that the run can end. The remaining helpers turn event lists
 * into comparable text, start a Python script as a server and learn its port, and install an npm
 * program once for all test processes.
 */
#include "harness/testing/live_run.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>

namespace rovedizi::harness::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error_code = boost::system::error_code;

// Records the kind before calling `ask`, which is how `ask` knows that this is an approval.
asio::awaitable<std::optional<std::vector<UserInputAnswer>>> TestBridge::ask_approval(
    std::vector<UserInputQuestion> questions) {
  kinds.push_back(InputKind::Approval);
  auto asking = ask(std::move(questions));
  co_return co_await std::move(asking);
}

asio::awaitable<std::optional<std::vector<UserInputAnswer>>> TestBridge::ask(
    std::vector<UserInputQuestion> questions) {
  // Keeps `kinds` and `asked` in step, one entry each per request. With two requests recorded, a
  // plain question finds 2 and 2 and adds its kind; after `ask_approval` it finds 3 and 2 and adds
  // none.
  if (kinds.size() == asked.size()) kinds.push_back(InputKind::Question);
  asked.push_back(questions);
  // Runs after the request is recorded, so the callback already finds it in `asked`.
  if (on_ask) on_ask();
  if (answer_) co_return answer_(questions);
  // Held until the session withdraws it.
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  // A cancelled wait throws, since `use_awaitable` turns the error into an exception. The empty
  // answer below is reached only if the full hour passes.
  co_await forever.async_wait(asio::use_awaitable);
  co_return std::nullopt;
}

// Gives every question the same single label. The label is captured by value because the returned
// function outlives this call.
TestBridge::Answer answer_with(std::string label) {
  return [label](const std::vector<UserInputQuestion>& questions) {
    std::vector<UserInputAnswer> answers;
    for (const auto& q : questions) answers.push_back(UserInputAnswer{q.id, {label}});
    return std::optional(answers);
  };
}

struct TestCommands::Impl {
  // Up to 16 commands can wait unread, so a test can send before the session asks for the next
  // one.
  explicit Impl(asio::any_io_executor executor) : channel(executor, 16) {}
  asio::experimental::channel<void(error_code, std::optional<TurnCommand>)> channel;
};

TestCommands::TestCommands(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(executor)) {}
// Defined here, where Impl is complete, because `unique_ptr` needs the full type to delete it.
TestCommands::~TestCommands() = default;

asio::awaitable<std::optional<TurnCommand>> TestCommands::next() {
  // `as_tuple` delivers a closed channel as an error code instead of an exception. It becomes
  // nullopt, the sign that no more commands will come.
  auto received = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(received)) co_return std::nullopt;
  co_return std::move(std::get<1>(received));
}

void TestCommands::send(std::string text, std::optional<RunConfig> config) {
  TurnCommand command;
  command.text = std::move(text);
  command.config = std::move(config);
  impl_->channel.try_send(error_code{}, std::optional(std::move(command)));
}

void TestCommands::close() {
  impl_->channel.close();
}

LiveRun::LiveRun(asio::any_io_executor executor, TestBridge::Answer answer)
    : bridge(std::make_shared<TestBridge>(std::move(answer))),
      commands(std::make_shared<TestCommands>(executor)),
      stop(util::make_watch<bool>(executor, false)),
      interrupt(util::make_watch<std::uint64_t>(executor, 0)) {}

// The context shares the bridge and the command source and gets the receiving ends of the watches.
// The LiveRun keeps the sending ends, so a test can still stop or interrupt the run after its
// start. The background-work counter is new, at zero, on each call.
RunContext LiveRun::context() {
  RunContext c;
  c.input = bridge;
  c.commands = commands;
  c.stop = stop.receiver;
  c.interrupt = interrupt.receiver;
  c.background_work = std::make_shared<std::atomic<std::uint64_t>>(0);
  return c;
}

// Reads until `dones` Done events have come or the stream ends early, then reads the rest. `react`
// sees only the events of the first part, where it can still send the next command.
asio::awaitable<void> gather(RunHandle& handle, LiveRun& run, int dones, const React& react,
                             Outcome& out) {
  int seen = 0;
  while (seen < dones) {
    auto next = co_await handle.next();
    if (!next) break;
    // Must come before the push below, which moves the event away.
    if (react) react(*next, run);
    if (std::holds_alternative<event::Done>(next->value)) ++seen;
    out.events.push_back(std::move(*next));
  }
  // A session waiting for its next command would keep the stream open, and the loop below would
  // not end.
  run.commands->close();
  while (auto rest = co_await handle.next()) out.events.push_back(std::move(*rest));
  out.asked = run.bridge->asked;
  out.kinds = run.bridge->kinds;
}

// Returns after the first Done, which is included, and leaves the handle open for the next turn.
// If the stream ends first, the events so far are returned.
asio::awaitable<std::vector<AgentEvent>> until_done(RunHandle& handle) {
  std::vector<AgentEvent> events;
  for (;;) {
    auto next = co_await handle.next();
    if (!next) co_return events;
    bool done = std::holds_alternative<event::Done>(next->value);
    events.push_back(std::move(*next));
    if (done) co_return events;
  }
}

std::string all_text(const std::vector<AgentEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<event::TextDelta>(&e.value)) out += t->text;
  }
  return out;
}

// Joins neighbouring text deltas, because the number of pieces a text arrives in can vary. Two
// textDelta and two done give textDelta, done, done: other repeats stay visible.
std::vector<std::string> shape(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string word(e.type());
    if (!out.empty() && out.back() == word && word == "textDelta") continue;
    out.push_back(word);
  }
  return out;
}

std::string dump(const std::vector<AgentEvent>& events) {
  std::string out;
  for (const auto& e : events) out += "EVENT " + e.to_json().substr(0, 400) + "\n";
  return out;
}

FakeServer::FakeServer(const fs::path& script, const std::vector<std::string>& args) {
  process::ChildCommand command("/usr/bin/env");
  command.arg("python3").arg(script.string());
  for (const auto& a : args) command.arg(a);
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Null;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) throw std::runtime_error("cannot start " + script.filename().string());
  child_.emplace(std::move(*child));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto out = child_->output(process::BlockingChild::Stream::Stdout);
    // The line must be complete before the number is read. Output that so far ends in "PORT 81"
    // could still become "PORT 8123", so a newline after the match is required.
    if (auto at = out.find("PORT ");
        at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = std::stoi(out.substr(at + 5));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error(script.filename().string() + " did not start");
}

// A file that cannot be opened gives an empty list, the same as an empty file.
std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<fs::path> npm_install(const fs::path& dir, const std::string& package,
                                    const std::string& bin, std::string& why) {
  // Test processes run in parallel and share the install: one installs while the others wait on
  // the lock, and the program counts as installed only once npm has finished with success (the
  // marker), never while another process's npm is still unpacking it.
  fs::create_directories(dir);
  // O_CLOEXEC keeps the descriptor out of the npm process. A copy inherited there would hold the
  // lock even after this process closed its own.
  int lock = ::open((dir / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    why = "cannot open the install lock in " + dir.string();
    return std::nullopt;
  }
  // Closing the descriptor releases the lock, on every way out of the function.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      why = "cannot lock the install in " + dir.string();
      return std::nullopt;
    }
  }
  auto program = dir / "node_modules" / ".bin" / bin;
  auto marker = dir / ".installed";
  // The marker must name this very package text, so asking for another one in the same folder
  // installs again.
  auto installed = [&] {
    std::ifstream in(marker);
    std::string done;
    std::getline(in, done);
    return done == package && fs::exists(program);
  };
  // Checked with the lock held, so a process that waited finds the finished install of the one
  // before it.
  if (installed()) return program;
  process::ChildCommand command("/usr/bin/env");
  command.arg("npm").arg("install").arg("--no-audit").arg("--no-fund").arg("--prefix");
  command.arg(dir.string()).arg(package);
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) {
    why = "npm cannot be started";
    return std::nullopt;
  }
  auto status = child->wait_exit(std::chrono::steady_clock::now() + std::chrono::minutes(5));
  // No status means the five minutes ran out. The whole group is killed because npm starts
  // processes of its own, and the child is reaped in either case.
  if (!status) child->kill_group();
  child->reap();
  if (status == 0 && fs::exists(program)) {
    // Written last and closed at the end of this statement, before the lock is released.
    std::ofstream(marker) << package << '\n';
    return program;
  }
  why = "npm could not install " + package + ": " +
        child->output(process::BlockingChild::Stream::Stderr).substr(0, 400);
  return std::nullopt;
}

}  // namespace rovedizi::harness::testing
