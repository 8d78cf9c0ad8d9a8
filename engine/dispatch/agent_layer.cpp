/*
 * Filters the calls made with an agent's credential before they reach the engine's RPC service. A
 * call waits for settling, is refused if the credential is no longer live, is screened and
 * stamped, and has its sandbox lowered. Commands, new chats and named automations are then weighed
 * against the bounds of the agent's own chat. Params are rewritten in place, so later steps rely
 * on the object form screen produced, and the rewritten params are what is forwarded. The checks
 * work on plain snapshots of chats, places and automations, read from the registry, the sessions,
 * the automations and paired devices.
 */
#include "engine/dispatch/agent_layer.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>

#include "chat_doc/session_command.h"
#include "engine/accounts/cloud_client/cloud_rpc.h"
#include "engine/automations/automation.h"
#include "engine/automations/host/host.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/checkouts/repos/chat_folder.h"
#include "engine/devices/remote_peers/peers.h"
#include "engine/dispatch/call_contents.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/registry_replica/registry_replica.h"
#include "proto/path_rules.h"
#include "registry/chats.h"
#include "registry/create_chat.h"
#include "registry/mutate_params.h"
#include "registry/typed_fields.h"
#include "rpc/method_table.h"
#include "util/blocking.h"
#include "util/json_fields.h"
#include "util/utf8.h"

namespace rovedizi::dispatch {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// What an agent's credential may do with `method` (with `op` for Mutate): the method table's
// rows; a name without a row is refused.
rpc::AgentUse agent_use(std::string_view method, const std::optional<std::string>& op) {
  // Without an op only the method's row counts; with one, both rows have to allow the call. The
  // screen therefore asks twice for a mutation: first for the method alone, then with the op it
  // read from the params.
  const auto* row = rpc::find_method(method);
  if (!row) return rpc::AgentUse::refused;
  if (!op) return row->agent;
  const auto* op_row = rpc::find_mutate_op(*op);
  if (row->agent == rpc::AgentUse::refused || !op_row) return rpc::AgentUse::refused;
  return op_row->agent;
}

using util::json_fields::member;

// Null covers both a missing field and one that is not text. The pointer looks into the object, so
// it is valid only until that field or the object changes.
const json::string* text_member(const json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  return found && found->is_string() ? &found->as_string() : nullptr;
}

// The command of a QueueCommand of kind `kind`, or null.
const json::object* command_of_kind(const json::value& params, std::string_view kind) {
  if (!params.is_object()) return nullptr;
  const auto* command = params.as_object().if_contains("command");
  if (!command || !command->is_object()) return nullptr;
  const auto* word = text_member(command->as_object(), "kind");
  return word && *word == kind ? &command->as_object() : nullptr;
}

// Shares one lookup between reading and writing. Casting const away is allowed because the caller
// passed a mutable value and the result points into that same value.
json::object* command_of_kind(json::value& params, std::string_view kind) {
  return const_cast<json::object*>(command_of_kind(std::as_const(params), kind));
}

// The request of a QueueCommand run, or null.
const json::object* run_request(const json::value& params) {
  // Null at any level (not a run, no request, a request that is not an object) means there is no
  // run to bound, which the callers test before they go on.
  const auto* command = command_of_kind(params, "run");
  const auto* request = command ? command->if_contains("request") : nullptr;
  return request && request->is_object() ? &request->as_object() : nullptr;
}

json::object* run_request(json::value& params) {
  return const_cast<json::object*>(run_request(std::as_const(params)));
}

// The automation a call runs or writes the memory of by its id; a memory note without one,
// named by the agent's own chat, is its own run's.
std::optional<NamedAutomation> automation_named(std::string_view method,
                                                const json::value& params) {
  // An explicit id wins over a chat. With only {"chatId": "c1"}, SetAutomationMemory yields the
  // run chat c1, to be resolved to an automation later, while RunAutomation yields none.
  if (method != "RunAutomation" && method != "SetAutomationMemory") return std::nullopt;
  if (!params.is_object()) return std::nullopt;
  if (const auto* id = text_member(params.as_object(), "id"))
    return NamedAutomation{std::string(*id), std::nullopt};
  const auto* chat = text_member(params.as_object(), "chatId");
  if (method != "SetAutomationMemory" || !chat) return std::nullopt;
  return NamedAutomation{std::nullopt, std::string(*chat)};
}

}  // namespace

// The callbacks may be empty, and an empty one leaves out its step in call: there is then no
// settling, liveness, placement or local automation check. Without a chat lookup, the sandbox of a
// chat is taken as workspace-write.
AgentLayer::AgentLayer(rpc::RpcServicePtr inner, std::string chat_id, std::string device_id,
                       std::function<bool()> live, ChatLookup lookup,
                       std::optional<std::string> home, PlaceLookup place, Settled settled,
                       AutomationLookup automation, std::filesystem::path scratch_root)
    : inner_(std::move(inner)),
      chat_id_(std::move(chat_id)),
      device_id_(std::move(device_id)),
      live_(std::move(live)),
      lookup_(std::move(lookup)),
      home_(std::move(home)),
      place_(std::move(place)),
      settled_(std::move(settled)),
      automation_(std::move(automation)),
      scratch_root_(std::move(scratch_root)) {}

// Texts shown to the agent. The subject is filled for the kinds whose text includes it; the others
// ignore it.
std::string AgentRefusal::display() const {
  switch (kind) {
    case Kind::Revoked:
      return "this chat's credential was revoked";
    case Kind::NotAvailable:
      return subject + " is not available to agents";
    case Kind::OwnChatOnly:
      return "agents act only for their own chat";
    case Kind::StartsProgram:
      return subject + " with a program to start is not available to agents";
    case Kind::FolderOutside:
      return "agents run only in their chat's own folder: " + subject + " is outside it";
    case Kind::WorktreeOutside:
      return "agents make worktrees only of their chat's own repository: " + subject +
             " is outside it";
    case Kind::OtherSpace:
      return "agents make worktrees only in their chat's own project";
    case Kind::CloudOtherSpace:
      return "agents start Cloud chats only in their chat's own project";
    case Kind::Approval:
      return std::string(chat_doc::kApprovalIsTheUsers);
    case Kind::AutomationBeyond:
      return "agents reach only automations that stay inside their chat's sandbox: " + subject +
             " may do more";
    case Kind::AnswerBeyond:
      return std::string(chat_doc::kAgentAnswerBeyondCap);
    case Kind::AutomationUnread:
      return "agents reach only automations whose definition they can read: " + subject +
             " is not listed on its device";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind gets no text.
  return {};
}

namespace {

namespace fs = std::filesystem;

// An unknown chat and a chat without a setting both read as workspace-write. lower_sandbox takes
// the same default for a missing word, and the two have to agree for the comparison to mean
// anything.
proto::SandboxMode sandbox_of(const std::optional<ChatBounds>& bounds) {
  return bounds && bounds->sandbox ? *bounds->sandbox : proto::SandboxMode::WorkspaceWrite;
}

proto::SandboxMode known_sandbox(const AgentLayer::ChatLookup& lookup, std::string_view chat) {
  return sandbox_of(lookup ? lookup(chat) : std::nullopt);
}

// Lowers the sandbox word at `object[key]` to `cap`; a word that does not read is left for the
// engine's own reader to refuse, and a missing one becomes `cap` when that is tighter than the
// default the engine would take.
void lower_sandbox(json::object& object, proto::SandboxMode cap) {
  // A missing word and an explicit null are treated alike. A value of another type is left
  // untouched, just like an unreadable word.
  const auto* word = object.if_contains("sandbox");
  proto::SandboxMode asked = proto::SandboxMode::WorkspaceWrite;
  if (word && word->is_string()) {
    auto read = proto::sandbox_mode_from(word->as_string());
    if (!read) return;
    asked = *read;
  } else if (word && !word->is_null()) {
    return;
  }
  // The comparison relies on the enum running from tight to loose. With the cap at read-only, a
  // request for workspace-write or for nothing becomes read-only. With the cap at
  // danger-full-access, a missing word is still written out, as workspace-write. A word already at
  // or below the cap stays as it was.
  if (asked > cap || !word || word->is_null())
    object["sandbox"] = proto::sandbox_mode_word(std::min(asked, cap));
}

// A stored folder as an absolute path, as a run reads it (a scratch path under
// `scratch_root`, "~" the home folder), or none.
std::optional<fs::path> absolute_folder(std::string_view stored,
                                        const std::optional<std::string>& home,
                                        const fs::path& scratch_root) {
  // A stored path is read by the same function a run uses, so the checks judge the folder the run
  // would enter. A path that is still relative afterwards gives none. The normal form is textual:
  // /a/b/../c becomes /a/c without touching the disk.
  const fs::path path =
      repos::chat_folder_path(std::string(util::trim(stored)), scratch_root, home);
  if (!path.is_absolute()) return std::nullopt;
  return path.lexically_normal();
}

// Compares whole path elements, not characters. Against /w, the path /w/a gives "a" and is inside,
// /w itself gives "." and is inside, and /w2 gives "../w2" and is outside, although it begins with
// the same letters. An empty result means the two cannot be related.
bool lexically_within(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// Inside one of `roots`, both as written and with symbolic links followed.
bool within_any(std::string_view stored, const std::vector<fs::path>& roots,
                const std::optional<std::string>& home, const fs::path& scratch_root) {
  const auto path = absolute_folder(stored, home, scratch_root);
  if (!path) return false;
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet, so a folder still to be
  // created can be weighed. A path that cannot be resolved counts as outside.
  const fs::path real = fs::weakly_canonical(*path, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    const fs::path real_root = fs::weakly_canonical(root, ec);
    // A root that cannot be resolved is passed over, and the remaining roots may still match.
    if (ec) continue;
    // Both tests are needed. With root /w, a link /w/out that leads to /etc is inside as written
    // but not once resolved, and a link elsewhere that leads into /w is inside only once resolved.
    // Both are refused.
    if (lexically_within(*path, root) && lexically_within(real, real_root)) return true;
  }
  return false;
}

// Inside one of `roots` once links are resolved, for a path that is already absolute (as git
// answers it).
bool really_within_any(const fs::path& path, const std::vector<fs::path>& roots) {
  // Leaves out the test of the path as written, since git may answer with a resolved path that
  // differs in spelling from the stored root although it is the same folder.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    const fs::path real_root = fs::weakly_canonical(root, ec);
    if (!ec && (real == real_root || lexically_within(real, real_root))) return true;
  }
  return false;
}

// The folders a chat's work is kept in, absolute: its own and its space's, or the home folder
// for a chat that names none; a chat the layer does not know has none.
std::vector<fs::path> roots_of(const std::optional<ChatBounds>& chat,
                               const std::optional<std::string>& home,
                               const fs::path& scratch_root) {
  // No roots means nothing can be within them, so a chat the layer does not know has its folders
  // refused rather than left unbounded. Folders that do not give an absolute path are dropped.
  std::vector<fs::path> roots;
  if (!chat) return roots;
  for (const auto& folder : chat->folders) {
    if (auto root = absolute_folder(folder, home, scratch_root)) roots.push_back(std::move(*root));
  }
  // The test looks at the folders the chat names, not at the roots that resulted. A chat whose
  // named folders all proved unusable ends with no roots and does not fall back to the whole home
  // folder.
  if (chat->folders.empty() && home) roots.push_back(fs::path(*home).lexically_normal());
  return roots;
}

// The folders a run for `target` stays in: the target's, or the agent's own chat's (`own`) when
// the target names none.
std::vector<fs::path> run_roots(const std::optional<ChatBounds>& target,
                                const std::optional<ChatBounds>& own,
                                const std::optional<std::string>& home,
                                const fs::path& scratch_root) {
  // Only a known target without folders borrows the agent's roots. An unknown target keeps its own
  // empty result, so its folders are refused.
  const bool folderless = target && target->folders.empty();
  return roots_of(folderless ? own : target, home, scratch_root);
}

// Whether a worktree of `repo` stays in `roots`: the path as written, and the top level and
// common git folder git finds there (`repository`), which a `.git` file, a link or a commondir
// file may put anywhere.
bool worktree_within(std::string_view repo,
                     const std::optional<repos::RepositoryFolders>& repository,
                     const std::vector<fs::path>& roots, const std::optional<std::string>& home,
                     const fs::path& scratch_root) {
  // The written path alone does not settle it: a .git file inside the root can point to a
  // repository elsewhere. If git found no repository, the answer is no.
  return within_any(repo, roots, home, scratch_root) && repository &&
         really_within_any(repository->top_level, roots) &&
         really_within_any(repository->common_dir, roots);
}

// The repository git finds from `repo` (read as runs read folders), or none.
asio::awaitable<std::optional<repos::RepositoryFolders>> repository_at(
    std::string repo, std::optional<std::string> home, fs::path scratch_root) {
  // The arguments are taken by value because they have to last while git is awaited. A path that
  // is not absolute gives none, which worktree_within treats as outside.
  auto folder = absolute_folder(repo, home, scratch_root);
  if (!folder) co_return std::nullopt;
  auto finding = repos::repository_folders(std::move(*folder));
  co_return co_await std::move(finding);
}

}  // namespace

// Works out where a createChat call would put its chat, for bound_new_chat to judge. It tries the
// Cloud first, then the local registry, then a paired computer's spaces. None means that the call
// creates no chat or that no place could be worked out from these.
std::optional<NewChatPlace> new_chat_place(const EngineHandles& core, const json::value& params) {
  if (!core.host) return std::nullopt;
  auto read = registry::mutate::read_mutate_params(params);
  const auto* create = read ? std::get_if<registry::mutate::CreateChat>(&*read) : nullptr;
  if (!create) return std::nullopt;
  // A Cloud chat has no folder to compare on this device, so its place carries the space alone,
  // and the space is what gets weighed.
  if (create->cloud) return NewChatPlace{{}, std::nullopt, true, create->space_id};
  registry::CreateChatInput input;
  input.chat_id = create->chat_id;
  input.space_id = create->space_id;
  input.device_id = create->device_id;
  input.cwd = create->cwd;
  auto& shared = core.host->registry();
  {
    // One lock covers both the parent lookup and the placement, so they see the same registry
    // state. The block ends before the paired device is consulted, so the lock is not held over
    // that.
    std::lock_guard lock(shared.mutex);
    // A child of a chat that runs on a Cloud machine runs there too, in that chat's folder.
    if (create->parent_chat_id) {
      auto parent = registry::get_chat(shared.replica, *create->parent_chat_id);
      // The new chat is judged by its parent's space here, not by the one in the params.
      if (parent && cloud_client::is_cloud_machine_id(parent->device_id))
        return NewChatPlace{{}, std::nullopt, true, parent->space_id};
    }
    auto placed = registry::place_chat(shared.replica, input,
                                       registry::time_from_millis(shared.replica.wall_clock()));
    // A placement that fails is not an error yet: the space may belong to a paired computer, which
    // is tried next.
    if (placed) {
      NewChatPlace place{std::move(placed->cwd), std::nullopt, false, std::nullopt};
      if (placed->space) place.space_folder = placed->space->path;
      return place;
    }
  }
  // A paired computer's space: the chat is made there, in the space's folder unless it names one.
  if (!create->space_id || !core.remote_peers) return std::nullopt;
  // Both folders are returned even when the call names its own cwd, because bound_new_chat weighs
  // the space's folder and the chat's folder separately. A space without a path gives none.
  auto space = remote_peers::mirrored_space(*core.remote_peers, *create->space_id);
  const auto* path = space ? text_member(*space, "path") : nullptr;
  if (!path) return std::nullopt;
  return NewChatPlace{create->cwd ? *create->cwd : std::string(*path), std::string(*path), false,
                      std::nullopt};
}

namespace {

// Reduces a definition to what its run could do, with the defaults filled in. A worktree action
// that states nothing counts as workspace-write with auto-approval; any other action that states
// nothing counts as read-only without it.
AutomationReach reach_of(const automations::Automation& automation) {
  const automations::Action& action = automation.action;
  const bool worktree = action.checkout == automations::CheckoutMode::Worktree;
  AutomationReach reach;
  reach.name = automation.name;
  reach.new_chat = action.kind == automations::ActionKind::NewChat;
  // The defaults the run's launch takes.
  const std::string word = action.sandbox.value_or(worktree ? "workspace-write" : "read-only");
  auto sandbox = proto::sandbox_mode_from(word);
  // A sandbox word that does not read counts as the loosest mode, so it exceeds any tighter cap
  // instead of slipping under it.
  reach.sandbox = sandbox ? *sandbox : proto::SandboxMode::DangerFullAccess;
  reach.auto_approve = action.autoApprove.value_or(worktree);
  reach.starts_programs = starts_programs(automation);
  return reach;
}

}  // namespace

// Resolves the name in two ways: by id directly, or through the newest run of the named chat,
// whose automation id is then used. None at any stage means there is no definition to weigh, and
// the bound functions do not treat that as a refusal.
std::optional<AutomationReach> automation_reach(const EngineHandles& core,
                                                const NamedAutomation& named) {
  if (!core.automations) return std::nullopt;
  std::optional<std::string> id = named.id;
  if (!id && named.run_chat) {
    auto run = core.automations->newest_run_of_chat(*named.run_chat);
    // Two tests, because the outer result says whether the runs could be read and the inner one
    // whether the chat has a run.
    if (run && *run) id = (*run)->automationId;
  }
  if (!id) return std::nullopt;
  auto automation = core.automations->find_automation(*id);
  if (!automation) return std::nullopt;
  return reach_of(*automation);
}

std::optional<AutomationReach> listed_automation_reach(const json::value& listing,
                                                       std::string_view id) {
  const auto* entries = member(listing, "automations");
  if (!entries || !entries->is_array()) return std::nullopt;
  for (const auto& entry : entries->as_array()) {
    const auto* definition = member(entry, "automation");
    const auto* named = definition ? member(*definition, "id") : nullptr;
    // An entry without a text id is skipped like one with another id, so one odd entry does not
    // end the search.
    if (!named || !named->is_string() || named->as_string() != id) continue;
    auto automation = automations::read_automation(*definition);
    // The matching entry was found but its definition does not read. The search ends with none,
    // which the caller turns into a refusal rather than a guess at what the automation may do.
    if (!automation) return std::nullopt;
    return reach_of(*automation);
  }
  return std::nullopt;
}

// Takes a snapshot of what limits a chat: sandbox, folders, space and, for a chat in this device's
// registry, its open approvals and last run. The local registry is asked first and the rows
// mirrored from paired devices only when it has no such chat.
std::optional<ChatBounds> chat_bounds(const EngineHandles& core, std::string_view chat_id) {
  if (core.host) {
    auto& shared = core.host->registry();
    // The lock is held until the bounds are returned, also while the sessions engine is asked.
    // Code added in this block must not wait for the registry's mutex again.
    std::lock_guard lock(shared.mutex);
    if (auto chat = registry::get_chat(shared.replica, chat_id)) {
      ChatBounds bounds;
      if (chat->config) bounds.sandbox = chat->config->sandbox;
      if (chat->cwd) bounds.folders.push_back(*chat->cwd);
      bounds.space_id = chat->space_id;
      if (chat->space_id) {
        if (auto space = registry::get_space(shared.replica, *chat->space_id))
          bounds.folders.push_back(space->path);
      }
      if (core.sessions) {
        if (auto live = core.sessions->live_session(chat_id))
          bounds.open_approvals = std::move(live->pending_approvals);
        // The chat's agent acts within the tighter of its settings and the run it is in.
        if (auto run = core.sessions->last_run_config(chat_id)) {
          // Settings of danger-full-access with a read-only run give read-only. Missing settings
          // with a danger-full-access run give workspace-write. run_sandbox keeps the run's own
          // mode apart from this minimum, because screen_answer needs to know how far the running
          // turn really reaches.
          bounds.sandbox =
              std::min(bounds.sandbox.value_or(proto::SandboxMode::WorkspaceWrite), run->sandbox);
          bounds.auto_approve = run->auto_approve;
          bounds.run_sandbox = run->sandbox;
        }
      }
      return bounds;
    }
  }
  if (!core.remote_peers) return std::nullopt;
  auto row = remote_peers::mirrored_chat(*core.remote_peers, chat_id);
  if (!row) return std::nullopt;
  // A mirrored row supplies no approvals and no run, so those fields stay empty and screen_answer
  // finds nothing to refuse by. The sandboxCap written by cap_sandbox goes with the answer to that
  // chat's host instead.
  ChatBounds bounds;
  if (const auto* config = row->if_contains("config"); config && config->is_object()) {
    if (const auto* word = text_member(config->as_object(), "sandbox")) {
      if (auto mode = proto::sandbox_mode_from(*word)) bounds.sandbox = *mode;
    }
  }
  if (const auto* cwd = text_member(*row, "cwd")) bounds.folders.emplace_back(*cwd);
  if (const auto* space_id = text_member(*row, "spaceId")) {
    bounds.space_id = std::string(*space_id);
    if (auto space = remote_peers::mirrored_space(*core.remote_peers, *space_id)) {
      if (const auto* path = text_member(*space, "path")) bounds.folders.emplace_back(*path);
    }
  }
  return bounds;
}

// Expects params that screen has already brought to object form. What gets written depends on the
// call: a new chat's config and a run request have their sandbox word lowered, while messages,
// steers and answers get a sandboxCap field that replaces whatever the agent sent there.
void AgentLayer::cap_sandbox(std::string_view method, json::value& params,
                             const std::string& chat_id, const ChatLookup& lookup) {
  if (!params.is_object()) return;
  auto& object = params.as_object();
  const auto own = known_sandbox(lookup, chat_id);
  const rpc::AgentScreen screen = rpc::agent_screen(method);
  if (screen == rpc::AgentScreen::mutation) {
    const auto* op = text_member(object, "op");
    if (!op || *op != "createChat") return;
    auto* config = object.if_contains("config");
    // The config is lowered to the agent's own sandbox alone, since the new chat has no bounds of
    // its own yet.
    if (config && config->is_object()) lower_sandbox(config->as_object(), own);
    return;
  }
  // A message starts its turn later, with its chat's settings: it carries the cap to that turn,
  // whatever the agent put there.
  if (screen == rpc::AgentScreen::message) {
    object["sandboxCap"] = proto::sandbox_mode_word(own);
    return;
  }
  if (screen != rpc::AgentScreen::command) return;
  const auto* target = text_member(object, "chatId");
  auto cap = own;
  // The tighter of the two chats applies: an agent at workspace-write that addresses a read-only
  // chat gets read-only, and so does a read-only agent that addresses a looser chat.
  if (target) cap = std::min(cap, known_sandbox(lookup, *target));
  // A steer may reach its chat's running turn or start one: it carries the cap to whichever it
  // becomes. So does one into the agent's own chat, whose next turn would otherwise take the
  // chat's settings, which may be looser than the run another chat's agent started it in.
  if (auto* steer = command_of_kind(params, "steer")) {
    (*steer)["sandboxCap"] = proto::sandbox_mode_word(cap);
    return;
  }
  // An answer steers the asking turn: the chat's host holds it to the agent's own sandbox, also
  // where this device does not know the turn.
  if (auto* answer = command_of_kind(params, "respondInput")) {
    (*answer)["sandboxCap"] = proto::sandbox_mode_word(own);
    return;
  }
  auto* request = run_request(params);
  if (!request) return;
  // The sandbox is only lowered, so a request for less than the cap keeps its word. Auto-approval
  // is different: it is set to false whatever was asked, even when the agent's own run has it.
  lower_sandbox(*request, cap);
  (*request)["autoApprove"] = false;
}

// Decides whether an agent may answer a question another turn has asked. It refuses only on what
// this device knows of the target; for an unknown chat it returns none.
std::optional<AgentRefusal> AgentLayer::screen_answer(const json::value& params,
                                                      const std::optional<ChatBounds>& target,
                                                      proto::SandboxMode cap) {
  const auto* command = member(params, "command");
  if (!target || !command || !command->is_object()) return std::nullopt;
  const auto* kind = text_member(command->as_object(), "kind");
  if (!kind || *kind != "respondInput") return std::nullopt;
  const auto* request = text_member(command->as_object(), "requestId");
  // An id among the open approvals is a permission request, not a question, so it is refused
  // whatever the sandboxes are.
  if (request && std::ranges::find(target->open_approvals, std::string_view(*request)) !=
                     target->open_approvals.end())
    return AgentRefusal{AgentRefusal::Kind::Approval, {}};
  // An answer steers the running turn, so that turn must not be able to do more than the agent.
  // With a cap of workspace-write, a danger-full-access run is refused, and so is any known run
  // with auto-approval. Without a known run there is nothing to compare.
  if (target->run_sandbox && (*target->run_sandbox > cap || target->auto_approve))
    return AgentRefusal{AgentRefusal::Kind::AnswerBeyond, {}};
  return std::nullopt;
}

// The params are held by reference and the body starts only when awaited, so the caller keeps them
// alive until then. The path is copied out before git is asked. None means that the run names no
// worktree repository or that none was found.
asio::awaitable<std::optional<repos::RepositoryFolders>> AgentLayer::worktree_repository(
    const json::value& params, std::optional<std::string> home, fs::path scratch_root) {
  const auto* request = run_request(params);
  const auto* worktree = request ? request->if_contains("worktree") : nullptr;
  const auto* repo =
      worktree && worktree->is_object() ? text_member(worktree->as_object(), "repoPath") : nullptr;
  if (!repo) co_return std::nullopt;
  auto finding = repository_at(std::string(*repo), std::move(home), std::move(scratch_root));
  co_return co_await std::move(finding);
}

// Weighs the folders a run names against the roots of its target chat. It resolves paths on disk,
// so call runs it as blocking work, and it takes the repository ready-made because finding it
// needs a coroutine.
std::optional<AgentRefusal> AgentLayer::bound_run(
    const json::value& params, const std::optional<ChatBounds>& target,
    const std::optional<ChatBounds>& own, const std::optional<std::string>& home,
    const fs::path& scratch_root, const std::optional<repos::RepositoryFolders>& repository) {
  const auto* request = run_request(params);
  if (!request) return std::nullopt;
  using Kind = AgentRefusal::Kind;
  const std::vector<fs::path> roots = run_roots(target, own, home, scratch_root);
  // A run that names no cwd has nothing to compare here, so only its worktree is examined.
  if (const auto* cwd = request->if_contains("cwd"); cwd && cwd->is_string()) {
    if (!within_any(cwd->as_string(), roots, home, scratch_root))
      return AgentRefusal{Kind::FolderOutside, std::string(cwd->as_string())};
  }
  const auto* worktree = request->if_contains("worktree");
  if (!worktree || !worktree->is_object()) return std::nullopt;
  const auto& spec = worktree->as_object();
  if (const auto* repo = text_member(spec, "repoPath");
      repo && !worktree_within(*repo, repository, roots, home, scratch_root))
    return AgentRefusal{Kind::WorktreeOutside, std::string(*repo)};
  // The space has to match the target chat's exactly. An unknown target, or one without a space,
  // does not match any named space and is refused.
  if (const auto* space = text_member(spec, "spaceId");
      space && (!target || target->space_id != std::string_view(*space)))
    return AgentRefusal{Kind::OtherSpace, std::string(*space)};
  return std::nullopt;
}

// Asks git for the repository again and repeats the worktree part of bound_run for a caller that
// holds no params. The answer can differ from an earlier one, since links and .git files on disk
// may have changed in between.
asio::awaitable<std::optional<AgentRefusal>> AgentLayer::recheck_worktree(
    std::string repo_path, std::optional<ChatBounds> target, std::optional<ChatBounds> own,
    std::optional<std::string> home, fs::path scratch_root) {
  auto finding = repository_at(repo_path, home, scratch_root);
  std::optional<repos::RepositoryFolders> repository = co_await std::move(finding);
  // The captures by reference are sound because the locals live in the coroutine frame, which
  // stays in place until the blocking work has finished.
  auto check = [&]() -> std::optional<AgentRefusal> {
    const auto roots = run_roots(target, own, home, scratch_root);
    if (worktree_within(repo_path, repository, roots, home, scratch_root)) return std::nullopt;
    return AgentRefusal{AgentRefusal::Kind::WorktreeOutside, repo_path};
  };
  auto checking = util::run_blocking(check);
  co_return co_await std::move(checking);
}

// Judges the place a new chat would get against the agent's own chat. Cloud chats are compared by
// space and the rest by folder, with one exception for a scratch folder that does not exist yet.
std::optional<AgentRefusal> AgentLayer::bound_new_chat(const NewChatPlace& place,
                                                       const std::optional<ChatBounds>& own,
                                                       const std::optional<std::string>& home,
                                                       const fs::path& scratch_root) {
  using Kind = AgentRefusal::Kind;
  if (place.cloud) {
    // The agent's own space has to be present before the comparison. Otherwise two missing spaces
    // would compare equal, and a chat outside any project could start Cloud chats outside any
    // project.
    if (own && own->space_id && place.cloud_space == own->space_id) return std::nullopt;
    return AgentRefusal{Kind::CloudOtherSpace, {}};
  }
  const std::vector<fs::path> roots = roots_of(own, home, scratch_root);
  // The space is weighed even when the chat names a folder of its own, so a folder within the
  // roots does not open a space that lies outside them.
  if (place.space_folder && !within_any(*place.space_folder, roots, home, scratch_root))
    return AgentRefusal{Kind::FolderOutside, *place.space_folder};
  if (!place.space_folder && proto::is_scratch_path(place.folder)) {
    // A fresh scratch folder is the new chat's own; an existing one is another chat's.
    const auto path = absolute_folder(place.folder, home, scratch_root);
    // The link itself is examined, not what it points to, so a link left at this path counts as
    // existing even when it leads nowhere. An existing path goes on to the ordinary test against
    // the roots.
    std::error_code ec;
    if (path && !fs::exists(fs::symlink_status(*path, ec))) return std::nullopt;
  }
  if (!within_any(place.folder, roots, home, scratch_root))
    return AgentRefusal{Kind::FolderOutside, place.folder};
  return std::nullopt;
}

// Applies to an automation the agent names by id. The automation has to open a new chat, stay
// within the cap, ask for approvals and start no programs. A worktree automation that states
// nothing is therefore refused under any cap, because auto-approval is its default.
std::optional<AgentRefusal> AgentLayer::bound_automation(
    const std::optional<AutomationReach>& reach, const std::optional<ChatBounds>& own) {
  if (!reach) return std::nullopt;
  const auto cap = sandbox_of(own);
  if (!reach->new_chat || reach->sandbox > cap || reach->auto_approve || reach->starts_programs)
    return AgentRefusal{AgentRefusal::Kind::AutomationBeyond, reach->name};
  return std::nullopt;
}

// Applies to the automation whose run the agent is in, so the new-chat and program tests are left
// out. Auto-approval is accepted only when the agent's present run has it too, which keeps the
// memory note from serving a run with wider rights.
std::optional<AgentRefusal> AgentLayer::bound_own_automation(
    const std::optional<AutomationReach>& reach, const std::optional<ChatBounds>& own) {
  if (!reach) return std::nullopt;
  const auto cap = sandbox_of(own);
  if (reach->sandbox > cap || (reach->auto_approve && !(own && own->auto_approve)))
    return AgentRefusal{AgentRefusal::Kind::AutomationBeyond, reach->name};
  return std::nullopt;
}

// Decides by the method table whether an agent may make the call at all, then marks the params
// with who is calling. A refusal may leave the params partly rewritten, which does no harm because
// the call is then dropped.
std::optional<AgentRefusal> AgentLayer::screen(std::string_view method, json::value& params,
                                               const std::string& chat_id,
                                               const std::string& device_id) {
  using Kind = AgentRefusal::Kind;
  using rpc::AgentUse;
  // The method is judged before its params are touched, so a refused method is refused whatever
  // its params look like.
  if (agent_use(method, std::nullopt) == AgentUse::refused)
    return AgentRefusal{Kind::NotAvailable, std::string(method)};
  // The later steps look fields up by name, and a call in another form would hide them, so the
  // conversion has to come first.
  bring_to_object_form(method, params);
  const rpc::AgentScreen screen = rpc::agent_screen(method);
  const bool stamped = screen != rpc::AgentScreen::none;
  // Absent params read as no fields, so they carry the stamp as an empty record would: a null
  // must not make a call anonymous.
  if (stamped && params.is_null()) params = json::object{};
  std::optional<std::string> op;
  if (screen == rpc::AgentScreen::mutation) {
    const auto* word = member(params, "op");
    // A missing op becomes an empty string rather than no op. With no op, agent_use would answer
    // from the method's row alone and pass a mutation that names no operation.
    op = word && word->is_string() ? std::string(word->as_string()) : std::string();
  }
  const AgentUse use = agent_use(method, op);
  if (use == AgentUse::refused) return AgentRefusal{Kind::NotAvailable, "Mutate " + *op};
  // With own_chat the chatId has to be the agent's chat; own_chat_or_none also accepts a missing
  // or null one. A chatId that is not text, or params that are not an object, are refused under
  // both.
  if (use == AgentUse::own_chat || use == AgentUse::own_chat_or_none) {
    const auto* named = member(params, "chatId");
    const bool absent = params.is_object() && (!named || named->is_null());
    if (!(absent && use == AgentUse::own_chat_or_none) &&
        !(named && named->is_string() && named->as_string() == chat_id))
      return AgentRefusal{Kind::OwnChatOnly, {}};
  }
  // Tested apart from the table, because the same method may be allowed without a program and
  // refused with one.
  if (names_a_program(method, params))
    return AgentRefusal{Kind::StartsProgram, std::string(method)};
  if (!stamped || !params.is_object()) return std::nullopt;
  auto& object = params.as_object();
  if (screen == rpc::AgentScreen::simulator) object["agent"] = true;
  // The stamps are assigned, so a caller or agentOrigin the agent put into the params itself is
  // overwritten and cannot name another chat.
  if (screen == rpc::AgentScreen::caller || screen == rpc::AgentScreen::simulator)
    object["caller"] = chat_id;
  else
    object["agentOrigin"] = json::object{{"chatId", chat_id}, {"deviceId", device_id}};
  return std::nullopt;
}

// The order of the steps matters: the cheap tests on the params come first, then those that need
// git or the disk, and the inner service is called only after all that apply have passed. The
// params live in this frame throughout, so the checks may refer to them.
boost::asio::awaitable<rpc::RpcReply> AgentLayer::call(std::string_view method,
                                                       json::value params) {
  const auto refused = [](const AgentRefusal& refusal) {
    return error_reply(EngineError::refused(refusal.display()));
  };
  // Settling is awaited before the liveness test, so a credential revoked during the wait is still
  // refused.
  if (settled_) {
    auto settling = settled_();
    co_await std::move(settling);
  }
  if (live_ && !live_()) co_return refused(AgentRefusal{AgentRefusal::Kind::Revoked, {}});
  if (auto refusal = screen(method, params, chat_id_, device_id_)) co_return refused(*refusal);
  // Follows screen because it needs the object form, and precedes the forwarding because the caps
  // travel inside the params.
  cap_sandbox(method, params, chat_id_, lookup_);
  const rpc::AgentScreen screen = rpc::agent_screen(method);
  // The agent's own bounds, read once and only by a check that weighs them.
  std::optional<std::optional<ChatBounds>> own_bounds;
  // Two layers of optional: the outer one says whether the lookup has been made, the inner one
  // whether it found the chat. An unknown chat is thus remembered as well and not looked up again.
  const auto own = [&]() -> const std::optional<ChatBounds>& {
    if (!own_bounds) own_bounds.emplace(lookup_ ? lookup_(chat_id_) : std::nullopt);
    return *own_bounds;
  };
  if (screen == rpc::AgentScreen::command && lookup_) {
    const auto* target = member(params, "chatId");
    if (target && target->is_string()) {
      if (auto refusal = screen_answer(params, lookup_(target->as_string()), sandbox_of(own())))
        co_return refused(*refusal);
    }
  }
  // The target stays unknown when the call names no chat or there is no lookup. bound_run then has
  // no roots, so any cwd or worktree repository the run names is refused.
  if (screen == rpc::AgentScreen::command && run_request(params)) {
    const auto* target = member(params, "chatId");
    std::optional<ChatBounds> bounds;
    if (lookup_ && target && target->is_string()) bounds = lookup_(target->as_string());
    // The repository a worktree would be made of, as git itself finds it.
    auto finding = worktree_repository(params, home_, scratch_root_);
    std::optional<repos::RepositoryFolders> repository = co_await std::move(finding);
    // The check resolves paths on disk, so it runs as blocking work away from the coroutine. The
    // bounds are handed over as values; only the params are referenced, and they stay unchanged
    // until the check is done.
    auto check = [&params, bounds = std::move(bounds), own = own(), home = home_,
                  scratch = scratch_root_, repository = std::move(repository)] {
      return bound_run(params, bounds, own, home, scratch, repository);
    };
    auto checking = util::run_blocking(check);
    if (auto refusal = co_await std::move(checking)) co_return refused(*refusal);
  }
  if (screen == rpc::AgentScreen::mutation && place_) {
    // No place means that there is nothing to weigh, as with a mutation that creates no chat, and
    // the call goes on to the engine.
    if (auto place = place_(params)) {
      auto check = [place = std::move(*place), own = own(), home = home_, scratch = scratch_root_] {
        return bound_new_chat(place, own, home, scratch);
      };
      auto checking = util::run_blocking(check);
      if (auto refusal = co_await std::move(checking)) co_return refused(*refusal);
    }
  }
  if (auto named = automation_named(method, params)) {
    const auto* target = member(params, "targetDeviceId");
    const auto& id = named->id;
    // Only a call that names an id and another device takes this path. The agent's own device id,
    // or a note named by its chat, is resolved on this device.
    if (id && target && target->is_string() && target->as_string() != device_id_) {
      // Another device's automation: this device does not hold its definition, so it is read
      // from that device's own listing, and one that cannot be read there is not reached.
      auto listing = json::object{{"targetDeviceId", target->as_string()}};
      // The listing is asked of the inner service directly, not through this layer, so it is not
      // screened as a call of the agent's own.
      auto listing_call = inner_->call("ListAutomations", std::move(listing));
      const rpc::RpcReply listed = co_await std::move(listing_call);
      std::optional<AutomationReach> reach;
      // An error reply leaves the reach empty, as does a listing without the id, and both end in
      // the same refusal below.
      if (listed.is_value()) reach = listed_automation_reach(std::get<0>(listed.outcome), *id);
      if (!reach) co_return refused(AgentRefusal{AgentRefusal::Kind::AutomationUnread, *id});
      if (auto refusal = bound_automation(reach, own())) co_return refused(*refusal);
    } else if (automation_) {
      auto check = [lookup = automation_, named = std::move(*named), own = own()] {
        // A name without an id can only be a memory note from a run's own chat, so it gets the
        // milder test. One with an id has to pass the full one.
        if (!named.id) return bound_own_automation(lookup(named), own);
        return bound_automation(lookup(named), own);
      };
      auto checking = util::run_blocking(check);
      if (auto refusal = co_await std::move(checking)) co_return refused(*refusal);
    }
  }
  auto calling = inner_->call(method, std::move(params));
  co_return co_await std::move(calling);
}

}  // namespace rovedizi::dispatch
