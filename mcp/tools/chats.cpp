#include "mcp/tools/chats.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "chat_doc/command_payload.h"
#include "mcp/engine/lookups.h"
#include "mcp/tools/args.h"
#include "mcp/tools/chat_rows.h"
#include "mcp/tools/harness_catalog.h"
#include "mcp/tools/joined.h"
#include "mcp/tools/mesh_settings.h"
#include "mcp/tools/records.h"
#include "mcp/tools/tool_steps.h"
#include "mcp/tools/turn_wait.h"
#include "mcp/transcript/render.h"
#include "mcp/transcript/watch.h"
#include "proto/capabilities.h"
#include "proto/path_rules.h"
#include "proto/run_settings.h"
#include "util/time.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::mcp::tools {
namespace asio = boost::asio;
namespace json = boost::json;
using engine::Row;
using engine::short_id;
using engine::text_of;
using engine::ToolError;
using Reply = std::expected<json::value, ToolError>;

namespace {

constexpr std::size_t kMostBatchRequests = 32;
constexpr std::string_view kVoicePrefix = "voice-orchestrator-";

bool blank(const std::optional<std::string>& text) {
  return !text || util::trim(*text).empty();
}

// {"chatId": this server's chat, or null}: who a queued message or command comes from.
json::object agent_origin(const McpContext& context) {
  return json::object{{"chatId", text_or_null(context.chat_id)}};
}

struct CreateChatArgs {
  std::optional<std::string> kind, project, device, parent, harness, model, reasoning, sandbox,
      title, branch, cwd, prompt;
  bool cloud = false;
  bool wait = false;
  std::optional<std::uint64_t> timeout_secs;
};

std::expected<CreateChatArgs, ArgError> read_create_args(const json::value& value) {
  auto record = read_record(records::kCreateChatArgs, value);
  if (!record) return std::unexpected(std::move(record.error()));
  Args args(*record);
  CreateChatArgs out;
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"kind", &out.kind},           {"project", &out.project}, {"device", &out.device},
      {"parent", &out.parent},       {"harness", &out.harness}, {"model", &out.model},
      {"reasoning", &out.reasoning}, {"sandbox", &out.sandbox}, {"title", &out.title},
      {"branch", &out.branch},       {"cwd", &out.cwd},         {"prompt", &out.prompt}};
  for (const auto& [key, slot] : texts) {
    auto read = args.text(key);
    if (!read) return std::unexpected(read.error());
    *slot = std::move(*read);
  }
  auto cloud = args.boolean("cloud");
  if (!cloud) return std::unexpected(cloud.error());
  auto wait = args.boolean("wait");
  if (!wait) return std::unexpected(wait.error());
  auto timeout = args.unsigned_number("timeout_secs");
  if (!timeout) return std::unexpected(timeout.error());
  out.cloud = cloud->value_or(false);
  out.wait = wait->value_or(false);
  out.timeout_secs = *timeout;
  return out;
}

struct SendArgs {
  std::string chat;
  std::string text;
  std::optional<std::string> mode;
  bool wait = false;
  std::optional<std::uint64_t> timeout_secs;
};

std::expected<SendArgs, ArgError> read_send_args(const json::value& value) {
  auto record = read_record(records::kSendArgs, value);
  if (!record) return std::unexpected(std::move(record.error()));
  Args args(*record);
  auto chat = args.required_text("chat");
  if (!chat) return std::unexpected(chat.error());
  auto text = args.required_text("text");
  if (!text) return std::unexpected(text.error());
  auto mode = args.text("mode");
  if (!mode) return std::unexpected(mode.error());
  auto wait = args.boolean("wait");
  if (!wait) return std::unexpected(wait.error());
  auto timeout = args.unsigned_number("timeout_secs");
  if (!timeout) return std::unexpected(timeout.error());
  return SendArgs{std::move(*chat), std::move(*text), std::move(*mode), wait->value_or(false),
                  *timeout};
}

// One of `words` after trimming, else "unknown <what>: <the text as given, quoted>".
template <std::size_t N>
std::expected<std::string, ToolError> read_word(const std::string& text,
                                                const std::array<std::string_view, N>& words,
                                                std::string_view what) {
  const auto word = util::trim(text);
  if (std::ranges::find(words, word) != words.end()) return std::string(word);
  return std::unexpected(
      ToolError("unknown " + std::string(what) + ": " + engine::quote_text(text)));
}

// The device a catalogue read names: none for this device.
std::optional<std::string> target_of(const std::string& device_id, const std::string& local_id) {
  return device_id == local_id ? std::nullopt : std::optional<std::string>(device_id);
}

// The harness catalogue of the device that hosts a chat; this device's is asked without naming it.
engine::Lookup<json::array> host_catalog(engine::EngineLink& link,
                                         std::optional<std::string> host) {
  TRY_STEP(local, engine::fetch_local_device_id(link));
  const auto target = target_of(host.value_or(*local), *local);
  TRY_STEP(catalog, fetch_harness_catalog(link, target));
  co_return std::move(*catalog);
}

engine::Lookup<std::string> queue_command(std::shared_ptr<McpContext> context, std::string chat_id,
                                          json::object command) {
  json::object params;
  params["chatId"] = chat_id;
  params["command"] = std::move(command);
  params["agentOrigin"] = agent_origin(*context);
  std::string method = "QueueCommand";
  json::value value = std::move(params);
  TRY_STEP(reply, context->link->call(method, value));
  const auto id = reply->is_object() ? text_of(reply->as_object(), "commandId") : std::nullopt;
  co_return id.value_or("");
}

// Delivers `message` to the chat as `mode` says: a new run, steering of the running turn, or a
// message held in the chat's queue until the turn ends. {"delivery", "id", "chatStatusAtSend"}.
engine::Lookup<json::object> queue_message(std::shared_ptr<McpContext> context, Row chat,
                                           std::string message, std::string mode,
                                           std::optional<json::object> session,
                                           std::optional<Row> project, json::array catalog) {
  const json::object* config = nullptr;
  if (const auto* found = chat.if_contains("config"); found && found->is_object())
    config = &found->as_object();
  std::optional<proto::HarnessKind> harness;
  if (config)
    harness = proto::HarnessKind::from_wire_name(text_of(*config, "harness").value_or(""));
  if (!harness) {
    auto chosen = choose_harness(catalog);
    if (!chosen) co_return std::unexpected(chosen.error());
    harness = *chosen;
  }
  const std::string chat_id = text_of(chat, "id").value_or("");
  json::object out;
  const auto stored = session ? text_of(*session, "status").value_or("idle") : std::string("idle");
  std::string delivery;
  if (mode == "run" || mode == "steer" || mode == "queue") {
    delivery = mode;
  } else if (mode == "auto") {
    if (stored == "awaitingInput")
      co_return std::unexpected(ToolError(
          "chat " + short_id(chat_id) +
          " is waiting for an answer; use respond_to_input (or mode 'queue' to hold this message "
          "for after the turn)"));
    delivery = stored == "working" ? "steer" : "run";
  } else {
    co_return std::unexpected(ToolError("unknown mode " + engine::quote_text(mode) +
                                        "; expected auto, run, steer, or queue"));
  }
  std::string id;
  if (delivery == "steer") {
    json::object command{{"kind", "steer"}, {"prompt", message}, {"messageId", util::new_uuid()}};
    TRY_STEP(queued, queue_command(context, chat_id, std::move(command)));
    id = *queued;
  } else if (delivery == "run") {
    chat_doc::RunRequest request;
    request.prompt = message;
    request.harness = *harness;
    if (config) {
      request.model = text_of(*config, "model");
      if (auto word = text_of(*config, "reasoning")) {
        if (auto effort = proto::reasoning_effort_from(*word)) request.reasoning = *effort;
      }
      if (const auto* options = config->if_contains("modelOptions");
          options && options->is_object())
        request.model_options = options->as_object();
      if (auto word = text_of(*config, "sandbox")) {
        if (auto mode_read = proto::sandbox_mode_from(*word)) request.sandbox = *mode_read;
      }
    }
    auto cwd = text_of(chat, "cwd");
    if (!cwd && project) cwd = text_of(*project, "path");
    request.cwd = cwd.value_or("~");
    request.auto_approve = false;
    json::object command{{"kind", "run"},
                         {"request", chat_doc::RunRequest::serialize(request)},
                         {"messageId", util::new_uuid()}};
    TRY_STEP(queued, queue_command(context, chat_id, std::move(command)));
    id = *queued;
  } else {
    json::object params;
    params["chatId"] = chat_id;
    params["text"] = message;
    params["holdForTurnEnd"] = true;
    params["agentOrigin"] = agent_origin(*context);
    std::string method = "QueueMessage";
    json::value value = std::move(params);
    TRY_STEP(reply, context->link->call(method, value));
    if (reply->is_object()) id = text_of(reply->as_object(), "id").value_or("");
  }
  out["delivery"] = delivery;
  out["id"] = id;
  out["chatStatusAtSend"] = status_at_send(session);
  co_return out;
}

engine::Lookup<json::object> create_chat(std::shared_ptr<McpContext> context, CreateChatArgs a) {
  auto& link = *context->link;
  const bool in_chat = context->chat_id && !context->chat_id->starts_with(kVoicePrefix);
  // Kind and parent.
  std::optional<std::string> parent_id;
  if (a.kind == std::optional<std::string>("chat")) {
    if (!blank(a.parent)) co_return std::unexpected(ToolError("kind chat cannot have a parent"));
  } else {
    if (!blank(a.parent)) {
      const std::string reference = std::string(util::trim(*a.parent));
      TRY_STEP(found, engine::resolve_chat(link, reference));
      parent_id = text_of(*found, "id");
    } else if (context->chat_id) {
      parent_id = *context->chat_id;
    }
    if (parent_id && parent_id->starts_with(kVoicePrefix)) parent_id.reset();
    if (a.kind == std::optional<std::string>("side") && !parent_id)
      co_return std::unexpected(ToolError("kind side requires a parent or origin chat"));
  }
  // One level of delegation: a side chat starts no chats, and side chats hang off top-level
  // chats only.
  if (in_chat) {
    const std::string own_id = *context->chat_id;
    TRY_STEP(own, engine::resolve_chat(link, own_id));
    if (text_of(*own, "parentChatId"))
      co_return std::unexpected(
          ToolError("A delegated chat can't create chats of its own. Do the work in this chat, or "
                    "ask the chat that started you."));
  }
  if (parent_id) {
    const std::string reference = *parent_id;
    TRY_STEP(parent, engine::resolve_chat(link, reference));
    if (text_of(*parent, "parentChatId")) {
      const auto title = text_of(*parent, "title");
      co_return std::unexpected(
          ToolError((title ? *title : *parent_id) +
                    " is itself a delegated chat: only top-level chats have side chats."));
    }
  }
  // Where it runs.
  TRY_STEP(choice, engine::resolve_project(link, a.project, a.device));
  std::string device_id = choice->device_id;
  TRY_STEP(local, engine::fetch_local_device_id(link));
  if (!a.cloud && device_id != *local) {
    TRY_STEP(devices, engine::list_devices(link));
    std::string name = short_id(device_id);
    for (const auto& device : *devices) {
      if (text_of(device, "id") == device_id) name = text_of(device, "name").value_or(name);
    }
    TRY_STEP(settings, fetch_mesh_settings(link));
    if (auto refusal =
            proto::mesh_refusal_message(settings->agents, settings->refusing, device_id, name))
      co_return std::unexpected(
          ToolError(*refusal + " Do the work on this device, or ask the person."));
  }
  const auto target = target_of(device_id, *local);
  TRY_STEP(catalog, fetch_harness_catalog(link, target));
  // The agent program, model, reasoning level and sandbox.
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  if (a.harness) {
    auto kind = parse_harness_argument(*a.harness);
    if (!kind) co_return std::unexpected(kind.error());
    if (a.cloud) {
      if (*kind != proto::HarnessKind::ClaudeCode && *kind != proto::HarnessKind::Codex)
        co_return std::unexpected(ToolError("Cloud runs Codex and Claude Code only"));
    } else {
      const auto* entry = catalog_entry(*catalog, *kind);
      if (!entry || !flag(*entry, "available", false))
        co_return std::unexpected(ToolError("harness " + *a.harness +
                                            " is not available on device " + device_id +
                                            " (see list_harnesses with device)"));
    }
    harness = *kind;
  } else if (!a.cloud) {
    auto chosen = choose_harness(*catalog);
    if (!chosen)
      co_return std::unexpected(
          ToolError("device " + device_id, util::KeptError(std::move(chosen.error()))));
    harness = *chosen;
  }
  if (a.model && !a.cloud) {
    TRY_STEP(models, fetch_model_catalog(link, target, harness));
    std::vector<std::string> ids;
    for (const auto& model : *models) ids.push_back(text_of(model.as_object(), "id").value_or(""));
    if (std::ranges::find(ids, *a.model) == ids.end()) {
      std::string offered;
      for (const auto& id : ids) offered += (offered.empty() ? "" : ", ") + id;
      co_return std::unexpected(ToolError("model " + engine::quote_text(*a.model) +
                                          " is not offered by " +
                                          std::string(harness.member_name()) + " on device " +
                                          device_id + "; available: " + offered));
    }
  }
  std::optional<std::string> reasoning;
  if (a.reasoning) {
    auto word = read_word(*a.reasoning, proto::kReasoningEffortWords, "reasoning level");
    if (!word) co_return std::unexpected(word.error());
    reasoning = *word;
  }
  std::string sandbox = "workspace-write";
  if (a.sandbox) {
    auto word = read_word(*a.sandbox, proto::kSandboxModeWords, "sandbox");
    if (!word) co_return std::unexpected(word.error());
    sandbox = *word;
  }
  json::object config;
  config["harness"] = harness.wire_name();
  config["model"] = text_or_null(a.model);
  config["reasoning"] = text_or_null(reasoning);
  config["modelOptions"] = json::object();
  config["sandbox"] = sandbox;

  const std::string chat_id = util::new_uuid();
  std::optional<std::string> cwd;
  if (!blank(a.cwd)) {
    cwd = std::string(util::trim(*a.cwd));
  } else if (!choice->project && !a.cloud) {
    // A chat without a project works in a scratch folder of its own where the device has them.
    TRY_STEP(devices, engine::list_devices(link));
    for (const auto& device : *devices) {
      if (text_of(device, "id") != device_id) continue;
      const auto* capabilities = device.if_contains("capabilities");
      if (!capabilities || !capabilities->is_array()) continue;
      for (const auto& capability : capabilities->as_array()) {
        if (capability == json::value("projectless-scratch-v1"))
          cwd = proto::scratch_folder_path(chat_id, std::chrono::system_clock::now());
      }
    }
  }
  const auto space_id = choice->project ? text_of(*choice->project, "id") : std::nullopt;
  json::object params;
  params["op"] = "createChat";
  params["chatId"] = chat_id;
  params["deviceId"] = device_id;
  params["config"] = config;
  params["agentOrigin"] = agent_origin(*context);
  if (space_id) params["spaceId"] = *space_id;
  if (parent_id) params["parentChatId"] = *parent_id;
  if (!blank(a.branch)) params["branch"] = std::string(util::trim(*a.branch));
  if (cwd) params["cwd"] = *cwd;
  if (a.cloud) params["cloud"] = true;
  std::string mutate = "Mutate";
  json::value create_params = std::move(params);
  TRY_STEP(created, link.call(mutate, create_params));
  if (a.cloud) {
    const auto named =
        created->is_object() ? text_of(created->as_object(), "deviceId") : std::nullopt;
    if (!named) co_return std::unexpected(ToolError("the engine didn't name the Cloud machine"));
    device_id = *named;
    if (auto placed = text_of(created->as_object(), "cwd")) cwd = placed;
  }
  if (!blank(a.title)) {
    json::value rename = json::object{
        {"op", "renameChat"}, {"chatId", chat_id}, {"title", std::string(util::trim(*a.title))}};
    TRY_STEP(renamed, link.call(mutate, rename));
  }

  json::object out;
  out["chatId"] = chat_id;
  out["kind"] = parent_id ? "side" : "chat";
  out["deviceId"] = device_id;
  if (choice->project) {
    const auto path = text_of(*choice->project, "path").value_or("");
    out["project"] =
        json::object{{"id", space_id.value_or("")},
                     {"name", proto::display_name(text_of(*choice->project, "name"), path)},
                     {"path", path}};
  } else {
    out["project"] = nullptr;
  }
  out["harness"] = harness.wire_name();
  out["model"] = text_or_null(a.model);
  out["reasoning"] = text_or_null(reasoning);
  out["title"] = text_or_null(a.title);
  out["parentChatId"] = text_or_null(parent_id);
  if (const auto* entry = catalog_entry(*catalog, harness)) {
    const auto* signed_in = entry->if_contains("signedIn");
    if (signed_in && signed_in->is_bool() && !signed_in->as_bool())
      out["warning"] = std::string(harness.member_name()) +
                       " does not look signed in on this device, so its first turn may fail. Pick "
                       "a connected harness (list_harnesses) if it does.";
  }
  if (blank(a.prompt)) co_return out;

  // The first prompt, run with the settings chosen here.
  Row record;
  record["id"] = chat_id;
  record["deviceId"] = device_id;
  record["title"] = text_or_null(a.title);
  record["cwd"] = text_or_null(cwd);
  record["branch"] = text_or_null(a.branch);
  record["parentChatId"] = text_or_null(parent_id);
  record["spaceId"] = text_or_null(space_id);
  record["config"] = config;
  record["createdAt"] = util::format_rfc3339_utc(std::chrono::system_clock::now());
  const std::string run_mode = "run";
  const std::string prompt = *a.prompt;
  TRY_STEP(sent, queue_message(context, record, prompt, run_mode, std::nullopt, choice->project,
                               *catalog));
  out["sent"] = std::move(*sent);
  auto pending = std::make_shared<const PendingWait>();
  context->pending_waits[chat_id] = pending;
  if (a.wait) {
    TRY_STEP(turn, wait_for_sent_turn(context, record, wait_limit(a.timeout_secs), pending));
    out["turn"] = std::move(*turn);
  }
  co_return out;
}

engine::Lookup<json::object> send_message(std::shared_ptr<McpContext> context, SendArgs a) {
  auto& link = *context->link;
  const std::string text = std::string(util::trim(a.text));
  if (text.empty()) co_return std::unexpected(ToolError("text is empty"));
  TRY_STEP(chat, engine::resolve_chat(link, a.chat));
  const std::string chat_id = text_of(*chat, "id").value_or("");
  if (context->chat_id == chat_id)
    co_return std::unexpected(
        ToolError("refusing to send a message to your own chat (" + short_id(chat_id) + ")"));
  const auto host = text_of(*chat, "deviceId");
  auto catalog_lookup = host_catalog(link, host);
  auto reading = with_spaces_and_sessions(link, std::move(catalog_lookup));
  TRY_STEP(reads, std::move(reading));
  const auto& [spaces, sessions, catalog] = *reads;
  std::optional<Row> project;
  if (const auto space_id = text_of(*chat, "spaceId")) {
    for (const auto& space : spaces) {
      if (text_of(space, "id") == space_id) {
        project = space;
        break;
      }
    }
  }
  auto session = session_row_for(sessions, *chat);
  const std::string mode = a.mode.value_or("auto");
  TRY_STEP(entries, transcript::watch_transcript(link, chat_id, host));
  std::vector<std::string> known;
  for (const auto& entry : *entries) known.push_back(entry.id);
  // Inside a chat the receiver learns who wrote and how to answer.
  std::string message = text;
  if (context->chat_id) {
    const std::string own_id = *context->chat_id;
    std::string label = short_id(own_id);
    auto own = co_await engine::resolve_chat(link, own_id);
    if (own) {
      const auto title = text_of(*own, "title");
      if (title && !util::trim(*title).empty())
        label = std::string(util::trim(*title)) + " (" + label + ")";
    }
    message = "[Message from Rovedizi chat " + label +
              ". Reply to it with the Rovedizi `send_message` tool, chat " + own_id + ".]\n\n" +
              text;
  }
  json::object out;
  out["chatId"] = chat_id;
  out["title"] = text_or_null(text_of(*chat, "title"));
  TRY_STEP(sent, queue_message(context, *chat, message, mode, session, project, catalog));
  out["sent"] = std::move(*sent);
  auto pending = std::make_shared<const PendingWait>(PendingWait{std::move(known), session});
  context->pending_waits[chat_id] = pending;
  if (!a.wait) co_return out;
  TRY_STEP(turn, wait_for_sent_turn(context, *chat, wait_limit(a.timeout_secs), pending));
  out["turn"] = std::move(*turn);
  co_return out;
}

// One request of a batch: its item, never a failure.
asio::awaitable<json::object> run_batch_item(std::shared_ptr<McpContext> context, std::size_t index,
                                             json::value request, bool create) {
  std::expected<json::object, ToolError> result;
  if (create) {
    auto args = read_create_args(request);
    if (!args) {
      result = std::unexpected(ToolError(util::KeptError(std::move(args.error()))));
    } else {
      result = co_await create_chat(context, std::move(*args));
    }
  } else {
    auto args = read_send_args(request);
    if (!args) {
      result = std::unexpected(ToolError(util::KeptError(std::move(args.error()))));
    } else {
      result = co_await send_message(context, std::move(*args));
    }
  }
  json::object item;
  item["index"] = index;
  item["isError"] = !result.has_value();
  if (result) {
    item["result"] = std::move(*result);
  } else {
    item["error"] = result.error().text();
  }
  co_return item;
}

// All requests at once; the items come back in request order.
asio::awaitable<Reply> run_batch(std::shared_ptr<McpContext> context, json::value arguments,
                                 bool create) {
  TRY_ARG(record, read_record(records::kBatchArgs, arguments));
  Args args(*record);
  TRY_ARG(requests, args.array("requests"));
  const auto& list = **requests;
  if (list.empty() || list.size() > kMostBatchRequests)
    co_return std::unexpected(ToolError("requests must contain between 1 and " +
                                        std::to_string(kMostBatchRequests) + " items"));
  auto executor = co_await asio::this_coro::executor;
  struct Batch {
    explicit Batch(asio::any_io_executor executor, std::size_t count)
        : done(executor, asio::steady_timer::time_point::max()), items(count), left(count) {}
    asio::steady_timer done;
    std::vector<json::object> items;
    std::size_t left;
  };
  auto batch = std::make_shared<Batch>(executor, list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    asio::co_spawn(executor, run_batch_item(context, i, list[i], create),
                   [batch, i](std::exception_ptr, json::object item) {
                     batch->items[i] = std::move(item);
                     if (--batch->left == 0) batch->done.cancel();
                   });
  }
  while (batch->left > 0) co_await batch->done.async_wait(asio::as_tuple(asio::use_awaitable));
  json::array results;
  for (auto& item : batch->items) results.push_back(std::move(item));
  co_return json::object{{"results", std::move(results)}};
}

}  // namespace

ToolReply create_chat_tool(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(args, read_create_args(arguments));
  TRY_STEP(reply, create_chat(context, std::move(*args)));
  co_return std::move(*reply);
}

ToolReply create_chats_tool(std::shared_ptr<McpContext> context, json::value arguments) {
  co_return co_await run_batch(context, std::move(arguments), true);
}

ToolReply send_message_tool(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(args, read_send_args(arguments));
  TRY_STEP(reply, send_message(context, std::move(*args)));
  co_return std::move(*reply);
}

ToolReply send_messages_tool(std::shared_ptr<McpContext> context, json::value arguments) {
  co_return co_await run_batch(context, std::move(arguments), false);
}

ToolReply wait_for_turn_tool(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(record, read_record(records::kWaitArgs, arguments));
  Args args(*record);
  TRY_ARG(reference, args.required_text("chat"));
  TRY_ARG(timeout, args.unsigned_number("timeout_secs"));
  TRY_STEP(chat, engine::resolve_chat(*context->link, *reference));
  const auto chat_id = text_of(*chat, "id").value_or("");
  const auto limit = wait_limit(*timeout);
  std::shared_ptr<const PendingWait> pending;
  if (auto found = context->pending_waits.find(chat_id); found != context->pending_waits.end())
    pending = found->second;
  std::expected<json::object, ToolError> turn;
  if (pending) {
    turn = co_await wait_for_sent_turn(context, *chat, limit, pending);
  } else {
    turn = co_await watch_session_status(context, *chat, limit, {}, std::nullopt, false);
  }
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  json::object out;
  out["chatId"] = chat_id;
  out["title"] = text_or_null(text_of(*chat, "title"));
  out["turn"] = std::move(*turn);
  co_return out;
}

ToolReply interrupt_chat_tool(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(record, read_record(records::kChatArgs, arguments));
  Args args(*record);
  TRY_ARG(reference, args.required_text("chat"));
  TRY_STEP(chat, engine::resolve_chat(*context->link, *reference));
  const auto chat_id = text_of(*chat, "id").value_or("");
  json::object interrupt{{"kind", "interrupt"}};
  TRY_STEP(command, queue_command(context, chat_id, std::move(interrupt)));
  co_return json::object{{"chatId", chat_id}, {"commandId", *command}};
}

ToolReply respond_to_input_tool(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(record, read_record(records::kRespondArgs, arguments));
  Args args(*record);
  TRY_ARG(reference, args.required_text("chat"));
  TRY_ARG(request_id, args.text("request_id"));
  TRY_ARG(answers, args.array("answers"));
  // Each answer (read and checked above): {"question_id": text, "labels": [text, …]}.
  json::array converted;
  for (const auto& answer : **answers) {
    Args one(answer);
    TRY_ARG(question, one.required_text("question_id"));
    TRY_ARG(labels, one.array("labels"));
    converted.push_back(json::object{{"questionId", *question}, {"labels", **labels}});
  }
  auto& link = *context->link;
  TRY_STEP(chat, engine::resolve_chat(link, *reference));
  const auto chat_id = text_of(*chat, "id").value_or("");
  std::string request;
  if (*request_id) {
    request = **request_id;
  } else {
    const auto host = text_of(*chat, "deviceId");
    TRY_STEP(entries, transcript::watch_transcript(link, chat_id, host));
    const auto views = transcript::render_transcript_text(*entries, false, true);
    const auto pending = transcript::latest_pending_input(views);
    const auto id = pending ? text_of(*pending, "requestId") : std::nullopt;
    if (!id)
      co_return std::unexpected(
          ToolError("chat " + short_id(chat_id) + " has no pending question"));
    request = *id;
  }
  if (converted.empty()) co_return std::unexpected(ToolError("answers is empty"));
  json::object command{{"kind", "respondInput"}, {"requestId", request}, {"answers", converted}};
  TRY_STEP(queued, queue_command(context, chat_id, std::move(command)));
  co_return json::object{{"chatId", chat_id}, {"requestId", request}, {"commandId", *queued}};
}

ToolReply archive_chat_tool(std::shared_ptr<McpContext> context, json::value arguments) {
  TRY_ARG(record, read_record(records::kArchiveArgs, arguments));
  Args args(*record);
  TRY_ARG(reference, args.required_text("chat"));
  TRY_ARG(archived, args.boolean("archived"));
  auto& link = *context->link;
  TRY_STEP(chat, engine::resolve_chat(link, *reference));
  const auto chat_id = text_of(*chat, "id").value_or("");
  const bool flag_value = archived->value_or(true);
  std::string method = "Mutate";
  json::value params =
      json::object{{"op", "setChatArchived"}, {"chatId", chat_id}, {"archived", flag_value}};
  TRY_STEP(done, link.call(method, params));
  json::object out;
  out["chatId"] = chat_id;
  out["title"] = text_or_null(text_of(*chat, "title"));
  out["archived"] = flag_value;
  co_return out;
}

}  // namespace rovedizi::mcp::tools
