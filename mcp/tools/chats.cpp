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
#include "util/task_failure.h"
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

// The chat a new chat hangs off: the named parent, else the calling chat, none for kind
// "chat". One level of delegation: a side chat starts no chats, and side chats hang off
// top-level chats only.
engine::Lookup<std::optional<std::string>> delegation_parent(McpContext& context,
                                                             const CreateChatArgs& a) {
  auto& link = *context.link;
  const bool in_chat = context.chat_id && !context.chat_id->starts_with(kVoicePrefix);
  std::optional<std::string> parent_id;
  if (a.kind == std::optional<std::string>("chat")) {
    if (!blank(a.parent)) co_return std::unexpected(ToolError("kind chat cannot have a parent"));
  } else {
    if (!blank(a.parent)) {
      const std::string reference = std::string(util::trim(*a.parent));
      TRY_STEP(found, engine::resolve_chat(link, reference));
      parent_id = text_of(*found, "id");
    } else if (context.chat_id) {
      parent_id = *context.chat_id;
    }
    if (parent_id && parent_id->starts_with(kVoicePrefix)) parent_id.reset();
    if (a.kind == std::optional<std::string>("side") && !parent_id)
      co_return std::unexpected(ToolError("kind side requires a parent or origin chat"));
  }
  if (in_chat) {
    const std::string own_id = *context.chat_id;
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
  co_return parent_id;
}

// Another device takes agent work from this one only as its mesh settings allow.
engine::Lookup<void> check_device_reach(engine::EngineLink& link, const std::string& device_id) {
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
  co_return std::expected<void, ToolError>{};
}

// The agent program a new chat runs: the named one where it is available (Cloud runs Codex and
// Claude Code only), else the device's first.
std::expected<proto::HarnessKind, ToolError> chosen_harness(const CreateChatArgs& a,
                                                            const json::array& catalog,
                                                            const std::string& device_id) {
  if (!a.harness) {
    if (a.cloud) return cloud_default_harness();
    auto chosen = choose_harness(catalog);
    if (!chosen)
      return std::unexpected(
          ToolError("device " + device_id, util::KeptError(std::move(chosen.error()))));
    return *chosen;
  }
  auto kind = parse_harness_argument(*a.harness);
  if (!kind) return std::unexpected(kind.error());
  if (a.cloud) {
    if (!chat_family(*kind).cloud)
      return std::unexpected(ToolError("Cloud runs Codex and Claude Code only"));
  } else {
    const auto* entry = catalog_entry(catalog, *kind);
    if (!entry || !flag(*entry, "available", false))
      return std::unexpected(ToolError("harness " + *a.harness + " is not available on device " +
                                       device_id + " (see list_harnesses with device)"));
  }
  return *kind;
}

// A named model must be one the device offers for the agent program.
engine::Lookup<void> check_model_offered(engine::EngineLink& link,
                                         std::optional<std::string> target,
                                         proto::HarnessKind harness, const std::string& model,
                                         const std::string& device_id) {
  TRY_STEP(models, fetch_model_catalog(link, target, harness));
  std::vector<std::string> ids;
  for (const auto& row : *models) ids.push_back(text_of(row.as_object(), "id").value_or(""));
  if (std::ranges::find(ids, model) == ids.end()) {
    std::string offered;
    for (const auto& id : ids) offered += (offered.empty() ? "" : ", ") + id;
    co_return std::unexpected(ToolError("model " + engine::quote_text(model) +
                                        " is not offered by " + std::string(harness.member_name()) +
                                        " on device " + device_id + "; available: " + offered));
  }
  co_return std::expected<void, ToolError>{};
}

// The new chat's run configuration: agent program, model, reasoning level and sandbox.
std::expected<json::object, ToolError> chat_config(const CreateChatArgs& a,
                                                   proto::HarnessKind harness) {
  std::optional<std::string> reasoning;
  if (a.reasoning) {
    auto word = read_word(*a.reasoning, proto::kReasoningEffortWords, "reasoning level");
    if (!word) return std::unexpected(word.error());
    reasoning = *word;
  }
  std::string sandbox = "workspace-write";
  if (a.sandbox) {
    auto word = read_word(*a.sandbox, proto::kSandboxModeWords, "sandbox");
    if (!word) return std::unexpected(word.error());
    sandbox = *word;
  }
  json::object config;
  config["harness"] = harness.wire_name();
  config["model"] = text_or_null(a.model);
  config["reasoning"] = text_or_null(reasoning);
  config["modelOptions"] = json::object();
  config["sandbox"] = sandbox;
  return config;
}

// A chat without a project works in a scratch folder of its own where the device has them.
engine::Lookup<std::optional<std::string>> scratch_folder(engine::EngineLink& link,
                                                          const std::string& device_id,
                                                          const std::string& chat_id) {
  std::optional<std::string> cwd;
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
  co_return cwd;
}

// What create_chat has made, before a first prompt runs.
struct CreatedChat {
  std::string chat_id;
  std::string device_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> space_id;
  std::optional<std::string> cwd;
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  json::object config;
};

// The createChat mutation (a Cloud chat learns its machine and folder from the answer), then
// its title.
engine::Lookup<void> create_chat_row(McpContext& context, const CreateChatArgs& a,
                                     CreatedChat& chat) {
  auto& link = *context.link;
  json::object params;
  params["op"] = "createChat";
  params["chatId"] = chat.chat_id;
  params["deviceId"] = chat.device_id;
  params["config"] = chat.config;
  params["agentOrigin"] = agent_origin(context);
  if (chat.space_id) params["spaceId"] = *chat.space_id;
  if (chat.parent_id) params["parentChatId"] = *chat.parent_id;
  if (!blank(a.branch)) params["branch"] = std::string(util::trim(*a.branch));
  if (chat.cwd) params["cwd"] = *chat.cwd;
  if (a.cloud) params["cloud"] = true;
  std::string mutate = "Mutate";
  json::value create_params = std::move(params);
  TRY_STEP(created, link.call(mutate, create_params));
  if (a.cloud) {
    const auto named =
        created->is_object() ? text_of(created->as_object(), "deviceId") : std::nullopt;
    if (!named) co_return std::unexpected(ToolError("the engine didn't name the Cloud machine"));
    chat.device_id = *named;
    if (auto placed = text_of(created->as_object(), "cwd")) chat.cwd = placed;
  }
  if (!blank(a.title)) {
    json::value rename = json::object{{"op", "renameChat"},
                                      {"chatId", chat.chat_id},
                                      {"title", std::string(util::trim(*a.title))}};
    TRY_STEP(renamed, link.call(mutate, rename));
  }
  co_return std::expected<void, ToolError>{};
}

// create_chat's answer: the chat, where it runs and how, with a warning when the agent program
// does not look signed in.
json::object created_reply(const CreateChatArgs& a, const CreatedChat& chat,
                           const std::optional<Row>& project, const json::array& catalog) {
  json::object out;
  out["chatId"] = chat.chat_id;
  out["kind"] = chat.parent_id ? "side" : "chat";
  out["deviceId"] = chat.device_id;
  if (project) {
    const auto path = text_of(*project, "path").value_or("");
    out["project"] = json::object{{"id", chat.space_id.value_or("")},
                                  {"name", proto::display_name(text_of(*project, "name"), path)},
                                  {"path", path}};
  } else {
    out["project"] = nullptr;
  }
  out["harness"] = chat.harness.wire_name();
  out["model"] = text_or_null(a.model);
  out["reasoning"] = chat.config.at("reasoning");
  out["title"] = text_or_null(a.title);
  out["parentChatId"] = text_or_null(chat.parent_id);
  if (const auto* entry = catalog_entry(catalog, chat.harness)) {
    const auto* signed_in = entry->if_contains("signedIn");
    if (signed_in && signed_in->is_bool() && !signed_in->as_bool())
      out["warning"] = std::string(chat.harness.member_name()) +
                       " does not look signed in on this device, so its first turn may fail. Pick "
                       "a connected harness (list_harnesses) if it does.";
  }
  return out;
}

// The first prompt, run with the settings chosen at the creation; with `wait`, its turn too.
engine::Lookup<void> send_first_prompt(std::shared_ptr<McpContext> context, const CreateChatArgs& a,
                                       const CreatedChat& chat, const std::optional<Row>& project,
                                       const json::array& catalog, json::object& out) {
  Row record;
  record["id"] = chat.chat_id;
  record["deviceId"] = chat.device_id;
  record["title"] = text_or_null(a.title);
  record["cwd"] = text_or_null(chat.cwd);
  record["branch"] = text_or_null(a.branch);
  record["parentChatId"] = text_or_null(chat.parent_id);
  record["spaceId"] = text_or_null(chat.space_id);
  record["config"] = chat.config;
  record["createdAt"] = util::format_rfc3339_utc(std::chrono::system_clock::now());
  const std::string run_mode = "run";
  const std::string prompt = *a.prompt;
  TRY_STEP(sent, queue_message(context, record, prompt, run_mode, std::nullopt, project, catalog));
  out["sent"] = std::move(*sent);
  auto pending = std::make_shared<const PendingWait>();
  context->pending_waits[chat.chat_id] = pending;
  if (a.wait) {
    TRY_STEP(turn, wait_for_sent_turn(context, record, wait_limit(a.timeout_secs), pending));
    out["turn"] = std::move(*turn);
  }
  co_return std::expected<void, ToolError>{};
}

engine::Lookup<json::object> create_chat(std::shared_ptr<McpContext> context, CreateChatArgs a) {
  auto& link = *context->link;
  TRY_STEP(parent_id, delegation_parent(*context, a));
  // Where it runs.
  TRY_STEP(choice, engine::resolve_project(link, a.project, a.device));
  CreatedChat chat;
  chat.chat_id = util::new_uuid();
  chat.device_id = choice->device_id;
  chat.parent_id = std::move(*parent_id);
  TRY_STEP(local, engine::fetch_local_device_id(link));
  if (!a.cloud && chat.device_id != *local) {
    TRY_STEP(reached, check_device_reach(link, chat.device_id));
  }
  const auto target = target_of(chat.device_id, *local);
  TRY_STEP(catalog, fetch_harness_catalog(link, target));
  auto harness = chosen_harness(a, *catalog, chat.device_id);
  if (!harness) co_return std::unexpected(std::move(harness.error()));
  chat.harness = *harness;
  if (a.model && !a.cloud) {
    TRY_STEP(offered, check_model_offered(link, target, chat.harness, *a.model, chat.device_id));
  }
  auto config = chat_config(a, chat.harness);
  if (!config) co_return std::unexpected(std::move(config.error()));
  chat.config = std::move(*config);
  if (!blank(a.cwd)) {
    chat.cwd = std::string(util::trim(*a.cwd));
  } else if (!choice->project && !a.cloud) {
    TRY_STEP(scratch, scratch_folder(link, chat.device_id, chat.chat_id));
    chat.cwd = std::move(*scratch);
  }
  chat.space_id = choice->project ? text_of(*choice->project, "id") : std::nullopt;
  TRY_STEP(created, create_chat_row(*context, a, chat));
  json::object out = created_reply(a, chat, choice->project, *catalog);
  if (blank(a.prompt)) co_return out;
  TRY_STEP(sent, send_first_prompt(context, a, chat, choice->project, *catalog, out));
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
                   [batch, i](std::exception_ptr error, json::object item) {
                     if (error) {
                       // Ended by an exception: logged, and answered as a failed item.
                       util::log_task_failure("mcp batch item", error);
                       item = json::object{{"index", i}, {"isError", true}};
                     }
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
