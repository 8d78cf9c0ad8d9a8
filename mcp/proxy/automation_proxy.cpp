#include "mcp/proxy/automation_proxy.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "process/line_queue.h"
#include "process/owned_child.h"
#include "process/spawn.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/task_tracker.h"
#include "util/utf8.h"

namespace rovedizi::mcp::proxy {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kStartAnswer{90};
constexpr std::chrono::seconds kStartWait{90};
constexpr std::chrono::seconds kCallAnswer{600};
constexpr int kMostListPages = 20;
constexpr std::size_t kMostNameBytes = 64;
// A child's lines nest as deep as they like; a key sent twice keeps its last value.
constexpr util::JsonReadOptions kChildLineOptions{.max_depth = 1024,
                                                  .reject_duplicate_keys = false};

struct ServerSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// The servers of the answer, or none when any of them does not read.
std::optional<std::vector<ServerSpec>> read_servers(const json::value& answer) {
  const auto* servers = answer.is_object() ? answer.as_object().if_contains("servers") : nullptr;
  if (!servers || !servers->is_array()) return std::nullopt;
  std::vector<ServerSpec> out;
  for (const auto& value : servers->as_array()) {
    if (!value.is_object()) return std::nullopt;
    const auto& object = value.as_object();
    const auto* name = object.if_contains("name");
    const auto* command = object.if_contains("command");
    if (!name || !name->is_string() || !command || !command->is_string()) return std::nullopt;
    ServerSpec spec{std::string(name->as_string()), std::string(command->as_string()), {}, {}};
    if (const auto* args = object.if_contains("args"); args && !args->is_null()) {
      if (!args->is_array()) return std::nullopt;
      for (const auto& arg : args->as_array()) {
        if (!arg.is_string()) return std::nullopt;
        spec.args.emplace_back(arg.as_string());
      }
    }
    if (const auto* env = object.if_contains("env"); env && !env->is_null()) {
      if (!env->is_object()) return std::nullopt;
      for (const auto& pair : env->as_object()) {
        if (!pair.value().is_string()) return std::nullopt;
        spec.env.emplace_back(std::string(pair.key()), std::string(pair.value().as_string()));
      }
    }
    out.push_back(std::move(spec));
  }
  return out;
}

// Why a child did not start or did not answer a request of ours.
struct ChildError {
  enum class Case : std::uint8_t {
    Stopped,         // the child's output ended, or the request was cancelled
    NoAnswer,        // no answer to `method` within the time limit
    Refused,         // the child answered with an error; `message` is its own, if it gave one
    NotStarted,      // the program did not start: `command`, `spawn`
    NoStdin,         // the child came without its standard input
    NoStdout,        // the child came without its standard output
    StartThrew,      // the start threw; `message` is what it said
    StartUnfinished  // the start did not get to its end
  };
  Case which;
  std::string name;  // the server's
  std::string method;
  std::optional<std::string> message;
  std::string command;
  std::error_code spawn;
};

// "<name> stopped", "<name> didn't answer <method>", "<name>: <the child's error message>",
// "<name> didn't start (<command>): <reason>", ...
std::string to_string(const ChildError& error) {
  using Case = ChildError::Case;
  switch (error.which) {
    case Case::Stopped:
      return error.name + " stopped";
    case Case::NoAnswer:
      return error.name + " didn't answer " + error.method;
    case Case::Refused:
      return error.name + ": " + error.message.value_or("error");
    case Case::NotStarted:
      return error.name + " didn't start (" + error.command + "): " + error.spawn.message();
    case Case::NoStdin:
      return "no stdin";
    case Case::NoStdout:
      return "no stdout";
    case Case::StartThrew:
      return error.name + " didn't start: " + error.message.value_or("");
    case Case::StartUnfinished:
      return error.name + " didn't start";
  }
  return error.name;
}

ChildError child_error(ChildError::Case which, std::string name) {
  return ChildError{which, std::move(name), {}, {}, {}, {}};
}

// A request of ours waiting for the child's answer under its id.
struct Waiter {
  explicit Waiter(asio::any_io_executor executor, std::chrono::seconds limit)
      : wake(executor, limit) {}
  // Expires at the time limit; cancelled when the answer comes or the output ends.
  asio::steady_timer wake;
  std::optional<json::object> answer;
  bool stopped = false;
};

// One child's stdio: the lines for its standard input, and the requests waiting for answers
// read from its standard output. Strand object, shared by the child's record and its reader
// and writer tasks.
struct ChildLink {
  explicit ChildLink(asio::any_io_executor executor) : input(executor) {}
  process::LineQueue input;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> pending;
  std::uint64_t next_id = 1;
  bool output_ended = false;

  // Every waiting request fails with "stopped"; later ones fail at once.
  void end_output() {
    output_ended = true;
    for (auto& [id, waiter] : pending) {
      waiter->stopped = true;
      waiter->wake.cancel();
    }
    pending.clear();
  }
};

struct Child {
  std::string name;
  std::optional<process::OwnedChild> process;
  std::shared_ptr<ChildLink> link;
  json::array tools;

  ~Child() {
    // The writer ends with the queue; the reader with the output, once the group is killed as
    // the process drops.
    if (link) link->input.close();
  }
};

std::string frame_line(json::object frame) {
  return util::json_compact(json::value(std::move(frame)));
}

// One line of the child's output: an answer to one of our requests, a request of the child's
// (answered "not supported"), or a notification (ignored). Lines that are no JSON object are
// skipped.
void take_child_line(ChildLink& link, std::string_view line) {
  auto parsed = util::json_parse(util::trim(line), kChildLineOptions);
  if (!parsed || !parsed->is_object()) return;
  const auto& message = parsed->as_object();
  const auto* id = message.if_contains("id");
  if (message.contains("method")) {
    if (!id) return;
    link.input.push(frame_line(
        json::object{{"jsonrpc", "2.0"},
                     {"id", *id},
                     {"error", json::object{{"code", -32601}, {"message", "not supported"}}}}));
    return;
  }
  if (!id) return;
  std::optional<std::uint64_t> number;
  if (id->is_uint64()) number = id->as_uint64();
  if (id->is_int64() && id->as_int64() >= 0) number = static_cast<std::uint64_t>(id->as_int64());
  if (!number) return;
  auto waiting = link.pending.find(*number);
  if (waiting == link.pending.end()) return;
  auto waiter = std::move(waiting->second);
  link.pending.erase(waiting);
  waiter->answer = std::move(parsed->as_object());
  waiter->wake.cancel();
}

// Reads the child's output line by line until it ends, fails or holds a line that is not UTF-8.
asio::awaitable<void> read_child_output(std::shared_ptr<ChildLink> link,
                                        asio::posix::stream_descriptor output) {
  std::string buffer;
  for (;;) {
    auto [ec, size] = co_await asio::async_read_until(output, asio::dynamic_buffer(buffer), '\n',
                                                      asio::as_tuple(asio::use_awaitable));
    std::string line;
    const bool last = static_cast<bool>(ec);
    if (last) {
      if (ec != asio::error::eof || buffer.empty()) break;
      line = std::move(buffer);
    } else {
      line = buffer.substr(0, size - 1);
      buffer.erase(0, size);
    }
    if (line.ends_with('\r')) line.pop_back();
    if (!util::is_valid_utf8(line)) break;
    take_child_line(*link, line);
    if (last) break;
  }
  link->end_output();
}

// Writes the queued lines to the child's input until the queue closes or a write fails.
asio::awaitable<void> write_child_input(std::shared_ptr<ChildLink> link,
                                        asio::posix::stream_descriptor input) {
  for (;;) {
    auto line = co_await link->input.next();
    if (!line) break;
    line->push_back('\n');
    auto [ec, written] =
        co_await asio::async_write(input, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  link->input.mark_writer_gone();
}

// One request to a child: its result, or why there is none.
asio::awaitable<std::expected<json::value, ChildError>> ask_child(std::shared_ptr<Child> child,
                                                                  std::string method,
                                                                  json::value params,
                                                                  std::chrono::seconds limit) {
  auto& link = *child->link;
  const ChildError stopped = child_error(ChildError::Case::Stopped, child->name);
  if (link.output_ended) co_return std::unexpected(stopped);
  const std::uint64_t id = link.next_id++;
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor, limit);
  const bool queued = link.input.push(frame_line(
      json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}));
  if (!queued) co_return std::unexpected(stopped);
  link.pending.emplace(id, waiter);
  co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  link.pending.erase(id);  // a late answer finds no waiter
  if (waiter->stopped) co_return std::unexpected(stopped);
  if (!waiter->answer) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(stopped);
    ChildError late = child_error(ChildError::Case::NoAnswer, child->name);
    late.method = method;
    co_return std::unexpected(std::move(late));
  }
  auto& answer = *waiter->answer;
  if (const auto* error = answer.if_contains("error")) {
    const auto* object = error->if_object();
    const auto* message = object ? object->if_contains("message") : nullptr;
    ChildError refused = child_error(ChildError::Case::Refused, child->name);
    if (message && message->is_string()) refused.message = std::string(message->as_string());
    co_return std::unexpected(std::move(refused));
  }
  if (auto* result = answer.if_contains("result")) co_return std::move(*result);
  co_return json::value();
}

// Starts one child; its request answerer runs on `tasks`.
asio::awaitable<std::expected<std::shared_ptr<Child>, ChildError>> start_child(
    ServerSpec spec, util::TaskTracker& tasks) {
  auto executor = co_await asio::this_coro::executor;
  process::ChildCommand command(spec.command);
  command.args = spec.args;
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Null;
  command.new_process_group = true;
  // The chat's engine credential stays with this process.
  command.remove_env("ROVEDIZI_IPC_TOKEN");
  command.remove_env("ROVEDIZI_IPC_TOKEN_FILE");
  for (const auto& [key, value] : spec.env) command.set_env(key, value);
  auto spawned = process::spawn_process(command);
  if (!spawned) {
    ChildError failed = child_error(ChildError::Case::NotStarted, spec.name);
    failed.command = spec.command;
    failed.spawn = spawned.error();
    co_return std::unexpected(std::move(failed));
  }
  auto child = std::make_shared<Child>();
  child->name = spec.name;
  child->process.emplace(process::OwnedChild::from_spawned(executor, *spawned));
  if (!spawned->stdin_pipe.valid())
    co_return std::unexpected(child_error(ChildError::Case::NoStdin, spec.name));
  if (!spawned->stdout_pipe.valid())
    co_return std::unexpected(child_error(ChildError::Case::NoStdout, spec.name));
  child->link = std::make_shared<ChildLink>(executor);
  tasks.spawn(write_child_input(child->link, asio::posix::stream_descriptor(
                                                 executor, spawned->stdin_pipe.release())),
              "mcp child writer " + spec.name);
  tasks.spawn(read_child_output(child->link, asio::posix::stream_descriptor(
                                                 executor, spawned->stdout_pipe.release())),
              "mcp child reader " + spec.name);

  json::object hello{{"protocolVersion", "2025-06-18"},
                     {"capabilities", json::object()},
                     {"clientInfo", json::object{{"name", "rovedizi"}, {"version", "0.4.0"}}}};
  auto initialized = co_await ask_child(child, "initialize", std::move(hello), kStartAnswer);
  if (!initialized) co_return std::unexpected(initialized.error());
  child->link->input.push(frame_line(json::object{
      {"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}}));
  json::object page;
  for (int asked = 0; asked < kMostListPages; ++asked) {
    auto listed = co_await ask_child(child, "tools/list", page, kStartAnswer);
    if (!listed) co_return std::unexpected(listed.error());
    const auto* object = listed->if_object();
    if (const auto* tools = object ? object->if_contains("tools") : nullptr;
        tools && tools->is_array()) {
      for (const auto& tool : tools->as_array()) child->tools.push_back(tool);
    }
    const auto* cursor = object ? object->if_contains("nextCursor") : nullptr;
    if (!cursor || !cursor->is_string()) break;
    page = json::object{{"cursor", *cursor}};
  }
  co_return child;
}

class AutomationProxy : public tools::ChildTools,
                        public std::enable_shared_from_this<AutomationProxy> {
 public:
  explicit AutomationProxy(asio::any_io_executor strand)
      : strand_(strand), ready_(strand, asio::steady_timer::time_point::max()), tasks_(strand) {}

  // Starts the children in the background, on this proxy's own tasks.
  void begin(std::weak_ptr<engine::EngineLink> link, std::string chat_id) {
    tasks_.spawn(start(weak_from_this(), std::move(link), std::move(chat_id)),
                 "mcp automation tools start");
  }

  // Ends the start and every child's answerer, waits for them, then ends the children.
  asio::awaitable<void> stop() override {
    auto self = shared_from_this();
    tasks_.close();
    tasks_.cancel();
    co_await tasks_.wait();
    children_.emplace();
    ready_.cancel();
  }

  // Holds the proxy only weakly until it has the servers: a process ending early drops it.
  static asio::awaitable<void> start(std::weak_ptr<AutomationProxy> weak,
                                     std::weak_ptr<engine::EngineLink> link, std::string chat_id) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Child>> started;
    std::optional<std::vector<ServerSpec>> servers;
    if (auto held = link.lock()) {
      std::string method = "GetAutomationRunTools";
      json::value params = json::object{{"chatId", chat_id}};
      auto answer = co_await held->call(method, params);
      if (!answer) {
        spdlog::warn("mcp: no automation tools error={}", engine::to_string(answer.error()));
      } else {
        servers = read_servers(*answer);
      }
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (servers && !servers->empty()) {
      // All at once; the results are taken in the servers' order.
      auto batch = std::make_shared<Batch>(executor, servers->size());
      for (std::size_t i = 0; i < servers->size(); ++i) {
        std::string name = "mcp automation tool start " + (*servers)[i].name;
        self->tasks_.spawn(start_one(self, batch, i, std::move((*servers)[i])), std::move(name));
      }
      // Each start counts itself done however it ends; a cancelled wait ends the start.
      while (batch->left > 0) {
        co_await batch->done.async_wait(asio::as_tuple(asio::use_awaitable));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
      }
      for (auto& result : batch->results) {
        if (result) {
          started.push_back(std::move(*result));
        } else {
          // The server's environment values are never logged: they carry the automation's secrets.
          spdlog::warn("mcp: an automation tool didn't start error={}", to_string(result.error()));
        }
      }
    }
    self->children_ = std::move(started);
    self->ready_.cancel();
  }

  asio::awaitable<json::array> list() override {
    json::array out;
    const auto* children = co_await started();
    if (!children) co_return out;
    for (const auto& child : *children) {
      for (const auto& tool : child->tools) {
        const auto* object = tool.if_object();
        const auto* name = object ? object->if_contains("name") : nullptr;
        if (!name || !name->is_string()) continue;
        json::object entry = *object;
        entry["name"] = exposed_tool_name(child->name, name->as_string());
        out.push_back(std::move(entry));
      }
    }
    co_return out;
  }

  asio::awaitable<std::optional<json::value>> call(std::string name,
                                                   json::value arguments) override {
    const auto split = name.find("__");
    if (split == std::string::npos) co_return std::nullopt;
    const auto server = name.substr(0, split);
    const auto* children = co_await started();
    if (!children) co_return std::nullopt;
    std::shared_ptr<Child> child;
    for (const auto& candidate : *children) {
      if (candidate->name == server) {
        child = candidate;
        break;
      }
    }
    if (!child) co_return std::nullopt;
    std::optional<std::string> own;
    for (const auto& tool : child->tools) {
      const auto* object = tool.if_object();
      const auto* tool_name = object ? object->if_contains("name") : nullptr;
      if (tool_name && tool_name->is_string() &&
          exposed_tool_name(child->name, tool_name->as_string()) == name) {
        own = std::string(tool_name->as_string());
        break;
      }
    }
    if (!own) co_return std::nullopt;
    json::object params{{"name", *own}, {"arguments", std::move(arguments)}};
    auto result = co_await ask_child(child, "tools/call", std::move(params), kCallAnswer);
    if (result) co_return std::move(*result);
    co_return json::value(json::object{
        {"content",
         json::array{json::object{{"type", "text"}, {"text", to_string(result.error())}}}},
        {"isError", true}});
  }

 private:
  // The children's starts, run all at once: their results in the servers' order.
  struct Batch {
    Batch(asio::any_io_executor executor, std::size_t count)
        : done(executor, asio::steady_timer::time_point::max()), results(count), left(count) {}
    asio::steady_timer done;
    std::vector<std::expected<std::shared_ptr<Child>, ChildError>> results;
    std::size_t left;
  };

  // One child's start; it counts itself done however it ends.
  static asio::awaitable<void> start_one(std::shared_ptr<AutomationProxy> self,
                                         std::shared_ptr<Batch> batch, std::size_t i,
                                         ServerSpec spec) {
    std::expected<std::shared_ptr<Child>, ChildError> result =
        std::unexpected(child_error(ChildError::Case::StartUnfinished, spec.name));
    try {
      result = co_await start_child(spec, self->tasks_);
    } catch (const std::exception& e) {
      ChildError threw = child_error(ChildError::Case::StartThrew, spec.name);
      threw.message = e.what();
      result = std::unexpected(std::move(threw));
    }
    batch->results[i] = std::move(result);
    if (--batch->left == 0) batch->done.cancel();
  }

  // The children once the start has ended, waiting for it at most 90 seconds.
  asio::awaitable<const std::vector<std::shared_ptr<Child>>*> started() {
    if (!children_) {
      auto self = shared_from_this();
      asio::steady_timer limit(strand_, kStartWait);
      co_await (ready_.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    co_return children_ ? &*children_ : nullptr;
  }

  asio::any_io_executor strand_;
  asio::steady_timer ready_;
  std::optional<std::vector<std::shared_ptr<Child>>> children_;
  util::TaskTracker tasks_;
};

}  // namespace

std::string exposed_tool_name(std::string_view server, std::string_view tool) {
  std::string name = std::string(server) + "__" + std::string(tool);
  if (name.size() <= kMostNameBytes) return name;
  std::size_t cut = kMostNameBytes;
  // Back off a continuation byte so the name stays whole UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

std::shared_ptr<tools::ChildTools> start_automation_proxy(asio::any_io_executor strand,
                                                          std::weak_ptr<engine::EngineLink> link,
                                                          std::string chat_id) {
  auto proxy = std::make_shared<AutomationProxy>(strand);
  proxy->begin(std::move(link), std::move(chat_id));
  return proxy;
}

}  // namespace rovedizi::mcp::proxy
