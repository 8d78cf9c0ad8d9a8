#pragma once

// The outermost layer of an agent's connection, admitted with its chat's credential: it lets
// through only the methods and Mutate operations the method table allows agents (what the MCP
// tools call; rpc/method_table.h), names the chat and this device as the origin of every
// queued message, command and chat creation whatever the agent sent, keeps acting calls to the
// agent's own chat, keeps the runs, the chats and the messages' turns it starts inside their
// chat's sandbox and folders, and lets it answer other chats' questions, of turns that stay
// inside its own sandbox, but never their approvals. Params are looked at in their object
// form, whichever form they came in.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checkouts/repos/checkout.h"
#include "proto/run_settings.h"
#include "rpc/service.h"

namespace rovedizi::dispatch {

// What the layer knows of a chat.
struct ChatBounds {
  std::optional<proto::SandboxMode> sandbox;  // none: unknown, counted as "workspace-write"
  std::vector<std::string> folders;           // its own folder and its space's, as stored
  std::optional<std::string> space_id;
  std::vector<std::string> open_approvals;        // approvals its live session here waits on
  bool auto_approve = false;                      // its current run here answers approvals itself
  std::optional<proto::SandboxMode> run_sandbox;  // that run's sandbox; none: no run known here
};

// Why a call from an agent is refused.
struct AgentRefusal {
  enum class Kind {
    Revoked,           // the chat's credential no longer stands
    NotAvailable,      // a method or Mutate operation the tools never call
    OwnChatOnly,       // a call that acts for a chat names another one
    StartsProgram,     // the call names a program to start
    FolderOutside,     // a run's folder lies outside its chat's folders
    WorktreeOutside,   // a run's worktree is made of a repository outside its chat's folders
    OtherSpace,        // a run's worktree names another chat's space
    CloudOtherSpace,   // a chat it creates on a Cloud machine belongs to another project
    Approval,          // an answer to a permission request, which only the user gives
    AutomationBeyond,  // an automation whose runs may do more than the agent may
    AutomationUnread,  // another device's automation whose definition that device does not show
    AnswerBeyond,      // an answer to a question of a turn that runs looser than the agent may
  };
  Kind kind = Kind::NotAvailable;
  std::string subject;  // the method, operation, folder or repository the text names
  std::string display() const;
};

// Where a chat that an agent asks for would work: the folder the registry would give it and the
// folder of the space it would join; or, for a chat that runs on a Cloud machine (asked for
// there, or a child of a chat that runs there), the project it would belong to.
struct NewChatPlace {
  std::string folder;
  std::optional<std::string> space_folder;
  bool cloud = false;
  std::optional<std::string> cloud_space;  // none: no project
};

// What an automation's runs may do, as far as an agent's rights go.
struct AutomationReach {
  std::string name;
  bool new_chat = true;          // each run is a chat of its own, not a message into another
  proto::SandboxMode sandbox;    // the sandbox its chat runs in (an unreadable word: the loosest)
  bool auto_approve = false;     // its chat answers approvals itself
  bool starts_programs = false;  // tool servers or a script preflight
};

// The automation a call names: by its id, or, with none, as the one whose newest run is the
// chat `run_chat`.
struct NamedAutomation {
  std::optional<std::string> id;
  std::optional<std::string> run_chat;
};

struct EngineHandles;

// What the automation `named` of this engine's host may do, or none for one it does not have.
// Blocking: it reads the definitions and the runs.
std::optional<AutomationReach> automation_reach(const EngineHandles& core,
                                                const NamedAutomation& named);

// What the automation `id` of a ListAutomations reply (its value) may do, or none for one the
// reply does not list or whose definition does not read.
std::optional<AutomationReach> listed_automation_reach(const boost::json::value& listing,
                                                       std::string_view id);

// A chat's bounds from this engine's registry, or from the mirror of the paired computer that
// hosts it; none for a chat neither knows. Engine thread.
std::optional<ChatBounds> chat_bounds(const EngineHandles& core, std::string_view chat_id);

// The place of the chat a createChat `params` (object form) asks for, read as the registry
// places a new chat, with a paired computer's space from its mirror; a Cloud place for a chat
// that would run on a Cloud machine; none for params the engine refuses anyway. Engine thread.
std::optional<NewChatPlace> new_chat_place(const EngineHandles& core,
                                           const boost::json::value& params);

class AgentLayer : public rpc::RpcService {
 public:
  // What the layer knows of a chat, or none for a chat it does not know.
  using ChatLookup = std::function<std::optional<ChatBounds>(std::string_view chat_id)>;
  // Where a chat created with these createChat params would work (new_chat_place).
  using PlaceLookup = std::function<std::optional<NewChatPlace>(const boost::json::value& params)>;

  // What an automation may do (automation_reach); called on the blocking pool.
  using AutomationLookup =
      std::function<std::optional<AutomationReach>(const NamedAutomation& named)>;
  // Waits until what `lookup` and `place` read is there: the engine's core assembled, or its
  // assembly failed.
  using Settled = std::function<boost::asio::awaitable<void>()>;

  // `live` tells whether the chat's credential still stands (a deleted chat's does not).
  // `lookup` gives the sandboxes and folders the agent's work is kept in; `home` is the folder
  // "~" stands for and `scratch_root` the one scratch paths lie in; `place` where a chat the
  // agent creates would work. A call is screened only
  // once `settled` is done: before the core exists every chat would read as unknown.
  // `automation` tells what an automation of this device the agent runs or writes the memory
  // of may do; one of another device is read from that device's listing, asked through `inner`.
  AgentLayer(rpc::RpcServicePtr inner, std::string chat_id, std::string device_id,
             std::function<bool()> live, ChatLookup lookup = {},
             std::optional<std::string> home = std::nullopt, PlaceLookup place = {},
             Settled settled = {}, AutomationLookup automation = {},
             std::filesystem::path scratch_root = {});

  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                             boost::json::value params) override;

  // The refusal of a call, or nothing when it may pass (after `params` was brought to its
  // object form and stamped with the caller).
  static std::optional<AgentRefusal> screen(std::string_view method, boost::json::value& params,
                                            const std::string& chat_id,
                                            const std::string& device_id);

  // Keeps an agent's work inside its own chat's sandbox: a chat it creates gets at most that
  // sandbox, and a run it starts at most that and the target chat's own, never auto-approved;
  // so does the turn a message it queues starts ("sandboxCap"), a steer, into its own chat or
  // another, carries the same cap ("sandboxCap") to the turn it reaches or starts, and an answer
  // carries its own sandbox ("sandboxCap") to the turn that asked. A chat's sandbox is the
  // tighter of its settings and its current run's; one without a known sandbox counts as
  // "workspace-write".
  static void cap_sandbox(std::string_view method, boost::json::value& params,
                          const std::string& chat_id, const ChatLookup& lookup);

  // The refusal of an answer to one of `target`'s open approvals: an agent answers questions
  // only; and of one to a question of a turn that runs looser than `cap` (the agent's own
  // sandbox) or answers approvals itself, whose agent would act on the answer with rights the
  // answering agent does not have. A run the layer does not know is left to the chat's host.
  static std::optional<AgentRefusal> screen_answer(const boost::json::value& params,
                                                   const std::optional<ChatBounds>& target,
                                                   proto::SandboxMode cap);

  // The refusal of a run whose folder or worktree repository lies outside `target`'s folders,
  // or, for a target that names none, outside the agent's own chat's (`own`; the home folder
  // when that names none either), symbolic links followed; a chat the layer does not know has
  // no folders. Folders are read as runs read them: "~" under `home`, a scratch path under
  // `scratch_root`. A worktree is made of the repository git finds from its repoPath
  // (`repository`, see worktree_repository): its top level and its common git folder must both
  // lie inside those folders too, and one git cannot tell (none) is refused. Blocking: it reads
  // the file system.
  static std::optional<AgentRefusal> bound_run(
      const boost::json::value& params, const std::optional<ChatBounds>& target,
      const std::optional<ChatBounds>& own, const std::optional<std::string>& home,
      const std::filesystem::path& scratch_root,
      const std::optional<repos::RepositoryFolders>& repository);

  // The repository git finds from the repoPath of a run request's worktree (read as runs read
  // folders; repos::repository_folders), or none for params that name none, a path that is not
  // absolute, or a folder git finds no repository for.
  static boost::asio::awaitable<std::optional<repos::RepositoryFolders>> worktree_repository(
      const boost::json::value& params, std::optional<std::string> home,
      std::filesystem::path scratch_root);

  // bound_run's refusal of a worktree an agent's run makes of `repo_path` for `target` (`own`:
  // the agent's own chat), with what the path leads to read again: where the run starts, since
  // the agent may have rewritten its `.git` after its call was checked.
  static boost::asio::awaitable<std::optional<AgentRefusal>> recheck_worktree(
      std::string repo_path, std::optional<ChatBounds> target, std::optional<ChatBounds> own,
      std::optional<std::string> home, std::filesystem::path scratch_root);

  // The refusal of a chat the agent creates whose folder or space's folder lies outside the
  // agent's own chat's folders (`own`), by bound_run's rule and texts; a scratch folder of the
  // new chat's own that does not exist yet is its own. A chat on a Cloud machine must belong to
  // the agent's own chat's project. Blocking: it reads the file system.
  static std::optional<AgentRefusal> bound_new_chat(const NewChatPlace& place,
                                                    const std::optional<ChatBounds>& own,
                                                    const std::optional<std::string>& home,
                                                    const std::filesystem::path& scratch_root);

  // The refusal of an automation, run or given memory by the agent, whose runs may do more than
  // the agent may itself: message another chat, run looser than `own`'s sandbox, answer
  // approvals themselves or start programs. An automation the host does not have is left to
  // the method, which answers it.
  static std::optional<AgentRefusal> bound_automation(const std::optional<AutomationReach>& reach,
                                                      const std::optional<ChatBounds>& own);

  // The refusal of a memory note for the automation of the agent's own run, whose runs may do
  // more than the agent's chat does now: a looser sandbox than `own`'s, or approvals answered
  // by themselves while `own`'s run asks the user. Its tool servers and chats are its run's own.
  static std::optional<AgentRefusal> bound_own_automation(
      const std::optional<AutomationReach>& reach, const std::optional<ChatBounds>& own);

 private:
  rpc::RpcServicePtr inner_;
  const std::string chat_id_;
  const std::string device_id_;
  std::function<bool()> live_;
  ChatLookup lookup_;
  const std::optional<std::string> home_;
  PlaceLookup place_;
  Settled settled_;
  AutomationLookup automation_;
  const std::filesystem::path scratch_root_;
};

}  // namespace rovedizi::dispatch
