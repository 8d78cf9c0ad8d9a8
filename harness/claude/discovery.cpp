/*
 * Starts the claude program for a short time, sends it one "initialize" request and hands back the
 * response, from which commands_from_answer reads the slash commands. discover is the cached way
 * in: it lets one caller through at a time, keys the result by the fingerprint of the
 * configuration and calls run for a new probe. run launches the program, writes the request and
 * races read_answer, which filters lines through probe_answer, against a deadline. Ending the
 * program is left to a tracked background task, so callers don't wait for it.
 */
#include "harness/claude/discovery.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "harness/agent_config.h"
#include "harness/claude/launch.h"
#include "harness/claude/login_lock.h"
#include "harness/claude/process.h"
#include "harness/claude/traits.h"
#include "harness/exit_report.h"
#include "harness/model_catalog/catalog_records.h"
#include "harness/session_kit.h"
#include "process/child_env.h"
#include "process/spawn.h"
#include "util/blocking.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::harness::claude {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Ends a probe's program after any login refresh: stdin is already closed, so it usually
// has gone by itself; the rest of its tree goes with it.
asio::awaitable<void> end_probe(std::shared_ptr<process::OwnedChild> child, fs::path config_dir) {
  // Must come before the terminate call, which could otherwise cut off a login refresh halfway.
  co_await wait_for_login_refresh(config_dir, kLoginRefreshWait);
  co_await child->terminate({}, 3000ms);
}

using Answer = std::expected<json::value, HarnessError>;

// Reads on past lines that aren't the awaited response. It stops at that response, at a read error
// or at the end of the output.
asio::awaitable<Answer> read_answer(LossyLines& lines, process::OwnedChild& child,
                                    std::shared_ptr<StderrTail> tail,
                                    std::shared_ptr<DrainedSignal> drained) {
  for (;;) {
    auto next = co_await lines.next_line();
    if (!next) co_return std::unexpected(HarnessError::io(next.error()));
    // An empty inner value means the output has ended, so no answer can come any more.
    if (!*next) {
      // Gives the program a moment to exit so its status can be named. Draining stderr comes next,
      // because the tail is quoted in the message and might still lack its last lines.
      auto exiting = child.child().wait_for(200ms);
      auto status = co_await std::move(exiting);
      co_await wait_output_drained(*drained);
      co_return std::unexpected(
          HarnessError::protocol(describe_unexpected_exit("claude", status, *tail) +
                                 " before answering the initialize control request"));
    }
    if (auto answer = probe_answer(**next)) co_return std::move(*answer);
  }
}

}  // namespace

// The two layers differ in meaning: an empty optional says the line is something else and reading
// goes on, while an error inside it is the program's own refusal and ends the wait.
std::optional<Answer> probe_answer(std::string_view line) {
  auto value = util::json_parse(line, util::JsonReadOptions{512, false});
  if (!value || !value->is_object()) return std::nullopt;
  const auto& o = value->get_object();
  auto type = o.find("type");
  if (type == o.end() || !type->value().is_string() ||
      type->value().get_string() != "control_response")
    return std::nullopt;
  auto response = o.find("response");
  if (response == o.end() || !response->value().is_object()) return std::nullopt;
  const auto& r = response->value().get_object();
  auto id = r.find("request_id");
  // Responses to any other request id are passed over.
  if (id == r.end() || !id->value().is_string() || id->value().get_string() != kProbeRequestId)
    return std::nullopt;
  auto subtype = r.find("subtype");
  // Only the subtype "error" is a failure; a response without a subtype counts as a success.
  if (subtype != r.end() && subtype->value().is_string() &&
      subtype->value().get_string() == "error") {
    auto error = r.find("error");
    std::string text = error != r.end() && error->value().is_string()
                           ? std::string(error->value().get_string())
                           : std::string("initialize control request failed");
    return Answer(std::unexpected(HarnessError::protocol(std::move(text))));
  }
  // This is the outer "response" object, which has another "response" member inside it.
  // commands_from_answer relies on that and steps down once more to reach "commands".
  return Answer(json::value(r));
}

// A missing or wrongly typed level gives an empty list rather than an error, and entries that
// parse_command rejects are skipped.
std::vector<SlashCommand> commands_from_answer(const json::value& answer) {
  std::vector<SlashCommand> out;
  const auto* o = answer.if_object();
  if (!o) return out;
  auto response = o->find("response");
  if (response == o->end() || !response->value().is_object()) return out;
  auto commands = response->value().get_object().find("commands");
  if (commands == response->value().get_object().end() || !commands->value().is_array()) return out;
  for (const auto& c : commands->value().get_array()) {
    if (auto command = model_catalog::parse_command(c)) out.push_back(std::move(*command));
  }
  return out;
}

DiscoveryProbe::DiscoveryProbe(asio::any_io_executor executor, Finder finder,
                               util::TaskTracker& tasks)
    : executor_(executor), finder_(std::move(finder)), tasks_(tasks), unlocked_(executor) {}

namespace {

// The two literals join into a single JSON argument, so the comma at the end of the first one is
// needed.
constexpr const char* kProbeSettings =
    R"({"disableAllHooks":true,"apiKeyHelper":"","awsAuthRefresh":"","awsCredentialExport":"",)"
    R"("otelHeadersHelper":"","enableAllProjectMcpServers":false})";

}  // namespace

// Runs the finder and works out the configuration paths on the calling thread, which is why
// discover moves it to a blocking worker.
std::expected<ModelDiscoveryContext, HarnessError> DiscoveryProbe::context() const {
  auto exe = finder_();
  if (!exe) return std::unexpected(exe.error());
  return install::agent_config_paths(family_traits(), *exe, {});
}

asio::awaitable<Answer> DiscoveryProbe::run(std::optional<fs::path> cwd,
                                            std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The job gets its own copy of the finder and doesn't reach into this object from the worker
  // thread.
  auto finder = finder_;
  auto find_job = [finder]() { return finder(); };
  auto exe = co_await util::run_blocking(find_job);
  if (!exe) co_return std::unexpected(exe.error());
  fs::path program = *exe;
  auto job = [program, cwd]() {
    process::ChildCommand command(program.string());
    if (cwd) command.cwd = cwd->string();
    process::isolate_command(command);
    process::child_path(command, program);
    command.set_env("CLAUDE_CODE_ENTRYPOINT", entrypoint_value({}));
    // Listing a checkout's commands runs nothing the checkout configures: no hooks, none of the
    // helper programs settings may name (the flag's settings outrank the checkout's), no MCP
    // server.
    for (const char* a : {"--print", "--input-format", "stream-json", "--output-format",
                          "stream-json", "--verbose", "--settings", kProbeSettings,
                          "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})"})
      command.arg(a);
    command.set_env("CLAUDE_CODE_AUTO_CONNECT_IDE", "0");
    command.set_env("CLAUDE_CODE_IDE_SKIP_AUTO_INSTALL", "1");
    command.stdin_mode = process::Stdio::Pipe;
    auto spawned = process::spawn_process(command);
    // The command is returned along with the result because spawn_failure needs it to describe a
    // failed start.
    return std::make_pair(std::move(command), std::move(spawned));
  };
  auto [command, spawned] = co_await util::run_blocking(job);
  if (!spawned) co_return std::unexpected(session_kit::spawn_failure(command, spawned.error()));
  auto child =
      std::make_shared<process::OwnedChild>(process::OwnedChild::from_spawned(executor_, *spawned));
  // Shared ownership, since the stderr task may still be using both after this coroutine has
  // returned.
  auto tail = std::make_shared<StderrTail>();
  auto drained = std::make_shared<DrainedSignal>(executor_);
  if (spawned->stderr_pipe.valid()) {
    LossyLines err(executor_, spawned->stderr_pipe.release());
    tasks_.spawn(read_stderr(std::move(err), tail, drained), "claude probe stderr");
  } else {
    // With no stderr pipe there is no task to raise the signal, and read_answer would wait for it
    // in vain.
    drained->raise();
  }
  fs::path config = process_config_dir();
  if (!spawned->stdin_pipe.valid() || !spawned->stdout_pipe.valid()) {
    // The program is already running at this point, so the error path has to end it as well.
    tasks_.spawn(end_probe(child, config), "claude probe end");
    co_return std::unexpected(HarnessError::protocol("claude child has no stdio"));
  }
  // A placeholder that both outcomes of the race below replace.
  Answer answer = std::unexpected(HarnessError::protocol(""));
  {
    asio::posix::stream_descriptor in(executor_, spawned->stdin_pipe.release());
    LossyLines lines(executor_, spawned->stdout_pipe.release());
    json::object request;
    request["subtype"] = "initialize";
    json::object frame;
    frame["type"] = "control_request";
    frame["request_id"] = kProbeRequestId;
    frame["request"] = std::move(request);
    // The line break ends the frame, as the program reads one JSON value per line.
    std::string line = util::json_compact(frame) + "\n";
    auto [ec, n] =
        co_await asio::async_write(in, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    // A failed write isn't returned at once. If the program has exited, read_answer finds the end
    // of its output and can report the status and stderr, which say more than a broken pipe.
    if (ec)
      spdlog::debug("claude: initialize request not delivered to the discovery probe error={}",
                    ec.message());
    asio::steady_timer timer(executor_, deadline);
    // The first to finish cancels the other. Index 0 is the answer and the other index is the
    // timer, which covers the wait for the answer but not the start of the program.
    auto raced = co_await (read_answer(lines, *child, tail, drained) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) {
      answer = std::move(std::get<0>(raced));
    } else {
      std::string text =
          "Claude initialize timed out after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + "s";
      if (auto t = stderr_tail(*tail)) text += ": " + *t;
      answer = std::unexpected(HarnessError::protocol(std::move(text)));
    }
    boost::system::error_code ignored;
    in.close(ignored);  // the program ends by itself once its input ends
  }
  // Started after the block above has closed the input, so the program has already been told to
  // finish.
  tasks_.spawn(end_probe(child, config), "claude probe end");
  co_return answer;
}

asio::awaitable<Answer> DiscoveryProbe::discover() {
  // Taken before the wait for the lock, so that a result stored during that wait can be recognised
  // below.
  auto began = Clock::now();
  while (locked_) co_await unlocked_.wait();
  // Waking up isn't enough to own the lock, since notify_all wakes all waiters; hence the loop
  // around the wait. Nothing suspends between the last check and this line.
  locked_ = true;
  // Releases the lock on each way out, including errors and exceptions. The flag is cleared before
  // the notification so that woken callers find it free.
  struct Unlock {
    DiscoveryProbe* self;
    ~Unlock() {
      self->locked_ = false;
      self->unlocked_.notify_all();
    }
  } unlock{this};
  auto take_context = [this] { return context(); };
  auto ctx = co_await util::run_blocking(take_context);
  if (!ctx) co_return std::unexpected(ctx.error());
  // A result belongs to one configuration, so a new fingerprint discards it before the cache is
  // consulted.
  if (key_ != ctx->fingerprint) {
    key_ = ctx->fingerprint;
    result_.reset();
    stored_at_.reset();
  }
  // A result stored since this caller began is shared even if it is a failure; an older one must
  // be a success and recent enough. If A starts at 0 and stores a failure at 5, B, waiting since
  // 1, gets that failure, while C, arriving at 6, probes again.
  if (result_ && stored_at_ &&
      (*stored_at_ >= began ||
       (result_->has_value() && Clock::now() - *stored_at_ < kProbeCacheAge))) {
    co_return *result_;
  }
  auto probed = co_await run(std::nullopt);
  // The fingerprint is taken again because the probe takes time and the credentials may have
  // changed meanwhile.
  auto after = co_await util::run_blocking(take_context);
  if (!after) co_return std::unexpected(after.error());
  // The answer can't be tied to either configuration, so nothing is cached and the key is cleared,
  // which makes the next call start afresh.
  if (after->fingerprint != *key_) {
    key_.reset();
    result_.reset();
    stored_at_.reset();
    co_return std::unexpected(
        HarnessError::protocol("Claude credentials changed during initialize; retry"));
  }
  // The cached failure keeps its case, so a missing program still reads as one.
  result_ = probed;
  // The time is taken after the probe, which puts it later than the start of callers that queued
  // up while it ran.
  stored_at_ = Clock::now();
  co_return probed;
}

}  // namespace rovedizi::harness::claude
