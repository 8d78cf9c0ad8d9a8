#include "mcp/proxy/automation_proxy.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "harness/jsonrpc/peer.h"
#include "process/owned_child.h"
#include "process/spawn.h"
#include "util/task_tracker.h"

namespace rovedizi::mcp::proxy {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using harness::jsonrpc::JsonRpcPeer;

namespace {

constexpr std::chrono::seconds kStartAnswer{90};
constexpr std::chrono::seconds kStartWait{90};
constexpr std::chrono::seconds kCallAnswer{600};
constexpr int kMostListPages = 20;
constexpr std::size_t kMostNameBytes = 64;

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

struct Child {
  std::string name;
  std::optional<process::OwnedChild> process;
  std::optional<JsonRpcPeer> peer;
  json::array tools;

  ~Child() {
    // The reader and writer end with the pipes; the group is killed as the process drops.
    if (peer) harness::jsonrpc::stop(*peer);
  }
};

// Answers every request a child sends with "not supported" and drops its notifications.
asio::awaitable<void> answer_child(JsonRpcPeer peer, harness::jsonrpc::PeerReceiver receiver) {
  for (;;) {
    auto message = co_await receiver.next();
    if (!message || message->kind == harness::jsonrpc::PeerMessage::Kind::Closed) co_return;
    if (message->kind == harness::jsonrpc::PeerMessage::Kind::Request)
      harness::jsonrpc::encode_response(peer, message->id, -32601, "not supported");
  }
}

// One request to a child: its result, or "<name> stopped", "<name> didn't answer <method>",
// "<name>: <the child's error>".
asio::awaitable<std::expected<json::value, std::string>> ask_child(std::shared_ptr<Child> child,
                                                                   std::string method,
                                                                   json::value params,
                                                                   std::chrono::seconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto either = co_await (harness::jsonrpc::request(*child->peer, method, std::move(params)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (either.index() == 1) co_return std::unexpected(child->name + " didn't answer " + method);
  auto reply = std::get<0>(std::move(either));
  if (reply) co_return std::move(*reply);
  if (harness::jsonrpc::is_peer_gone(reply.error()))
    co_return std::unexpected(child->name + " stopped");
  // "<method>: <the child's error text>".
  const auto* protocol = reply.error().as<harness::HarnessError::Protocol>();
  std::string text = protocol ? protocol->message : reply.error().to_string();
  if (text.starts_with(method + ": ")) text.erase(0, method.size() + 2);
  co_return std::unexpected(child->name + ": " + text);
}

// Starts one child; its request answerer runs on `tasks`.
asio::awaitable<std::expected<std::shared_ptr<Child>, std::string>> start_child(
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
  if (!spawned)
    co_return std::unexpected(spec.name + " didn't start (" + spec.command +
                              "): " + spawned.error().message());
  auto child = std::make_shared<Child>();
  child->name = spec.name;
  child->process.emplace(process::OwnedChild::from_spawned(executor, *spawned));
  if (!spawned->stdin_pipe.valid()) co_return std::unexpected(std::string("no stdin"));
  if (!spawned->stdout_pipe.valid()) co_return std::unexpected(std::string("no stdout"));
  auto [peer, receiver] = harness::jsonrpc::spawn_peer(executor, std::move(spawned->stdin_pipe),
                                                       std::move(spawned->stdout_pipe));
  child->peer = peer;
  tasks.spawn(answer_child(peer, std::move(receiver)), "mcp child answerer " + spec.name);

  json::object hello{{"protocolVersion", "2025-06-18"},
                     {"capabilities", json::object()},
                     {"clientInfo", json::object{{"name", "rovedizi"}, {"version", "0.4.0"}}}};
  auto initialized = co_await ask_child(child, "initialize", std::move(hello), kStartAnswer);
  if (!initialized) co_return std::unexpected(initialized.error());
  harness::jsonrpc::send_notification(peer, "notifications/initialized", json::object());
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
        spdlog::warn("mcp: no automation tools error={}", answer.error());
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
          spdlog::warn("mcp: an automation tool didn't start error={}", result.error());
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
    json::object params{
        {"name", *own},
        {"arguments", arguments.is_null() ? json::value(json::object()) : arguments}};
    auto result = co_await ask_child(child, "tools/call", std::move(params), kCallAnswer);
    if (result) co_return std::move(*result);
    co_return json::value(json::object{
        {"content", json::array{json::object{{"type", "text"}, {"text", result.error()}}}},
        {"isError", true}});
  }

 private:
  // The children's starts, run all at once: their results in the servers' order.
  struct Batch {
    Batch(asio::any_io_executor executor, std::size_t count)
        : done(executor, asio::steady_timer::time_point::max()), results(count), left(count) {}
    asio::steady_timer done;
    std::vector<std::expected<std::shared_ptr<Child>, std::string>> results;
    std::size_t left;
  };

  // One child's start; it counts itself done however it ends.
  static asio::awaitable<void> start_one(std::shared_ptr<AutomationProxy> self,
                                         std::shared_ptr<Batch> batch, std::size_t i,
                                         ServerSpec spec) {
    std::expected<std::shared_ptr<Child>, std::string> result =
        std::unexpected(spec.name + " didn't start");
    try {
      result = co_await start_child(spec, self->tasks_);
    } catch (const std::exception& e) {
      result = std::unexpected(spec.name + " didn't start: " + e.what());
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
