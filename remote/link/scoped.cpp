#include "remote/link/scoped.h"

#include <boost/json.hpp>

#include <string_view>
#include <unordered_map>

#include "util/json_fields.h"

namespace rovedizi::remote_link::scoped {
namespace {

using S = RemoteScope;
using Table = std::unordered_map<std::string_view, std::optional<RemoteScope>>;
constexpr std::optional<RemoteScope> kNever = std::nullopt;

const Table& methods() {
  static const Table table = {
      // observe
      {"EngineInfo", S::observe},
      {"EngineReady", S::observe},
      {"FetchToolBlob", S::observe},
      {"GetAutomationMemory", S::observe},
      {"GetCommitCredit", S::observe},
      {"GetTitleSettings", S::observe},
      {"GetWorktreeSettings", S::observe},
      {"ListAgentAccounts", S::observe},
      {"ListAutomationRuns", S::observe},
      {"ListAutomations", S::observe},
      {"ListBranches", S::observe},
      {"ListCommands", S::observe},
      {"ListHarnesses", S::observe},
      {"ListModels", S::observe},
      {"ListRefs", S::observe},
      {"ListRepos", S::observe},
      {"ListSkills", S::observe},
      {"LocalDevice", S::observe},
      {"ReadAttachmentChunk", S::observe},
      {"UpdateStatus", S::observe},
      {"WatchAutomations", S::observe},
      {"WatchChats", S::observe},
      {"WatchCheckoutChangeRequest", S::observe},
      {"WatchCheckoutDiffStats", S::observe},
      {"WatchDevices", S::observe},
      {"WatchDocMessages", S::observe},
      {"WatchHarnessUpdates", S::observe},
      {"WatchQueue", S::observe},
      {"WatchSessions", S::observe},
      {"WatchSidebarPreferences", S::observe},
      {"WatchSpaces", S::observe},
      // drive
      {"BeginQueuedMessageEdit", S::drive},
      {"CancelAutomationRun", S::drive},
      {"FinishQueuedMessageEdit", S::drive},
      {"ForkSideChat", S::drive},
      {"LimitResume", S::drive},
      {"MoveQueuedMessage", S::drive},
      {"Mutate", S::drive},
      {"QueueCommand", S::drive},
      {"QueueMessage", S::drive},
      {"RegenerateChatTitle", S::drive},
      {"RemoveQueuedMessage", S::drive},
      {"RenewQueuedMessageEdit", S::drive},
      {"RunAutomation", S::drive},
      {"SendQueuedMessageNow", S::drive},
      {"SteerQueuedMessageNow", S::drive},
      {"TakeProjectActionSetup", S::drive},
      {"UpdateAutomationRun", S::drive},
      {"UpdateQueuedMessage", S::drive},
      {"UploadChunk", S::drive},
      {"UploadCommit", S::drive},
      // review
      {"GetChangeRequest", S::review},
      {"GetChangeRequestDiff", S::review},
      {"GetChangeRequestRepository", S::review},
      {"GetCheckoutDiff", S::review},
      {"GetCheckoutFileDiffText", S::review},
      {"ListChangeRequestPage", S::review},
      {"ListGitHistory", S::review},
      {"PostChangeRequestComment", S::review},
      {"ResolveGitAvatars", S::review},
      {"SearchGitHistory", S::review},
      {"WatchCheckoutDiffs", S::review},
      {"WatchWorkspaceGitStatus", S::review},
      // workspace
      {"AddRepo", S::workspace},
      {"CloneRepo", S::workspace},
      {"CreateRepo", S::workspace},
      {"CreateWorktree", S::workspace},
      {"DeleteWorkspaceEntry", S::workspace},
      {"DeleteWorktree", S::workspace},
      {"DiscardWorkingTree", S::workspace},
      {"FetchAll", S::workspace},
      {"ListAutomationPromptFiles", S::workspace},
      {"ListDrives", S::workspace},
      {"ListFolders", S::workspace},
      {"ListProjectActions", S::workspace},
      {"ListWorkspaceDirectory", S::workspace},
      {"MoveWorkspaceEntry", S::workspace},
      {"ReadDesignAsset", S::workspace},
      {"ReadWorkspaceFile", S::workspace},
      {"ReadWorkspaceImage", S::workspace},
      {"ReleaseHomeFolderSearch", S::workspace},
      {"RunProjectAction", S::workspace},
      {"SearchFiles", S::workspace},
      {"SearchHomeFolders", S::workspace},
      {"SearchWorkspaceContent", S::workspace},
      {"SearchWorkspaceFiles", S::workspace},
      {"SwitchRef", S::workspace},
      {"WarmWorkspaceSearch", S::workspace},
      {"WatchWorkspaceFiles", S::workspace},
      {"WriteDesignCanvas", S::workspace},
      {"WriteDesignExport", S::workspace},
      {"WriteWorkspaceFile", S::workspace},
      // terminal
      {"CloseTerminal", S::terminal},
      {"OpenTerminal", S::terminal},
      {"ResizeTerminal", S::terminal},
      {"SubscribeTerminal", S::terminal},
      {"WriteTerminal", S::terminal},
      // admin
      {"ActivateAgentAccount", S::admin},
      {"ApplyHarnessUpdate", S::admin},
      {"ApplyUpdate", S::admin},
      {"CancelAgentLogin", S::admin},
      {"CancelHarnessUpdate", S::admin},
      {"CancelInstall", S::admin},
      {"CheckHarnessUpdates", S::admin},
      {"CompleteAgentLogin", S::admin},
      {"ConfigureAutomations", S::admin},
      {"ConnectAutomationIntegration", S::admin},
      {"DeleteAutomation", S::admin},
      {"DeleteProjectAction", S::admin},
      {"DisconnectAutomationIntegration", S::admin},
      {"DismissHarnessUpdate", S::admin},
      {"ForgetAgentAccount", S::admin},
      {"InstallHarness", S::admin},
      {"ListLinearTeams", S::admin},
      {"PollAgentLogin", S::admin},
      {"RelayAgentLoginCallback", S::admin},
      {"ResolveAutomationChange", S::admin},
      {"SaveAutomation", S::admin},
      {"SetAutomationEnabled", S::admin},
      {"SetAutomationMemory", S::admin},
      {"SetCommitCredit", S::admin},
      {"SetHarnessEnabled", S::admin},
      {"SetHarnessUpdatePolicy", S::admin},
      {"SetTitleSettings", S::admin},
      {"SetWorktreeSettings", S::admin},
      {"StartAgentLogin", S::admin},
      {"TestAutomationPreflight", S::admin},
      {"UpsertProjectAction", S::admin},
      // never
      {"AddRemoteHost", kNever},
      {"ApprovePairing", kNever},
      {"AuthStatus", kNever},
      {"BeginPairing", kNever},
      {"CancelPairing", kNever},
      {"CancelVoiceAttemptV2", kNever},
      {"CloudDelete", kNever},
      {"CloudEnable", kNever},
      {"CloudSessionDelete", kNever},
      {"CloudSessionSleep", kNever},
      {"CloudSessionWake", kNever},
      {"CloudSessions", kNever},
      {"CloudStatus", kNever},
      {"CloudUsage", kNever},
      {"CompleteSignIn", kNever},
      {"ComputerUseAction", kNever},
      {"ComputerUseAppAction", kNever},
      {"ComputerUseAppState", kNever},
      {"ComputerUseApps", kNever},
      {"ComputerUseDesktop", kNever},
      {"ComputerUseScreenshot", kNever},
      {"ComputerUseStatus", kNever},
      {"ConfigureSimulators", kNever},
      {"ConfirmVoiceMediaV2", kNever},
      {"CreateOrg", kNever},
      {"DesignConsole", kNever},
      {"DesignOpen", kNever},
      {"DesignReport", kNever},
      {"DesignRespond", kNever},
      {"DesignScreenshot", kNever},
      {"DesignSelection", kNever},
      {"FocusChat", kNever},
      {"GetAutomationRunTools", kNever},
      {"GetMeshSettings", kNever},
      {"GithubConnectPoll", kNever},
      {"GithubConnectStart", kNever},
      {"ImportLocalWorkspace", kNever},
      {"ListCloudBranches", kNever},
      {"ListGithubRepos", kNever},
      {"ListNearbyHosts", kNever},
      {"ListOrgs", kNever},
      {"ListPairedDevices", kNever},
      {"ListRemoteAudit", kNever},
      {"ListRemoteHosts", kNever},
      {"LocalImportStatus", kNever},
      {"NegotiateVoiceV2", kNever},
      {"OpenSimulator", kNever},
      {"OwnVoiceV2", kNever},
      {"PollAutomationIntegrationLogin", kNever},
      {"PrepareVoiceV2", kNever},
      {"PreviewHtml", kNever},
      {"ProbeSync", kNever},
      {"ProposeAutomationChange", kNever},
      {"PublishHtml", kNever},
      {"PublishVisual", kNever},
      {"QuiesceForSleep", kNever},
      {"RefreshSimulators", kNever},
      {"RejectPairing", kNever},
      {"RelayCommand", kNever},
      {"RemoteStatus", kNever},
      {"RemoveRemoteHost", kNever},
      {"ReportAutomationResult", kNever},
      {"ReportVoiceMediaV2", kNever},
      {"RescheduleAutomation", kNever},
      {"RetryDelivery", kNever},
      {"RevokePairedDevice", kNever},
      {"SelectOrg", kNever},
      {"SetComputerUseClipboardSecrets", kNever},
      {"SetComputerUseEnabled", kNever},
      {"SetComputerUsePersonalData", kNever},
      {"SetRemoteAccess", kNever},
      {"SetViewportFocus", kNever},
      {"ShutdownSimulator", kNever},
      {"SignIn", kNever},
      {"SignInHeadless", kNever},
      {"SignOut", kNever},
      {"SimulatorScreenshot", kNever},
      {"SimulatorsStatus", kNever},
      {"StartAutomationIntegrationLogin", kNever},
      {"StopEngine", kNever},
      {"StopVoiceV2", kNever},
      {"SyncStatus", kNever},
      {"UpdatePairedDevice", kNever},
      {"VaultAuthorize", kNever},
      {"VaultConnectClaude", kNever},
      {"VaultConnectCodex", kNever},
      {"VaultDisconnect", kNever},
      {"VaultPutApiKey", kNever},
      {"VaultRevokeDevice", kNever},
      {"VaultStatus", kNever},
      {"VoiceCapabilitiesV2", kNever},
      {"WatchComputerUse", kNever},
      {"WatchConnectivity", kNever},
      {"WatchDesignRequests", kNever},
      {"WatchMeshSettings", kNever},
      {"WatchNearbyHosts", kNever},
      {"WatchPairingRequests", kNever},
      {"WatchPreviews", kNever},
      {"WatchRemoteHosts", kNever},
      {"WatchRemotePresence", kNever},
      {"WatchSimulators", kNever},
      {"WatchTransfers", kNever},
  };
  return table;
}

const Table& mutate_ops() {
  static const Table table = {
      {"createChat", S::drive},
      {"renameChat", S::drive},
      {"setChatArchived", S::drive},
      {"markChatSeen", S::drive},
      {"setChatSnooze", S::drive},
      {"setChatSettleOnMerge", S::drive},
      {"setChatLimitResume", S::drive},
      {"linkChatPullRequest", S::drive},
      {"unlinkChatPullRequest", S::drive},
      {"setChatConfig", S::drive},
      {"setChatBranch", S::drive},
      {"renameSpace", S::drive},
      {"changeSidebarPin", S::drive},
      {"createSpace", S::workspace},
      {"setChatCwd", S::workspace},
      {"deleteChat", S::admin},
      {"deleteSpace", S::admin},
      {"renameDevice", S::admin},
      {"removeDevice", S::admin},
      {"setMesh", kNever},
      {"setSettleOnMerge", kNever},
      {"setSettleIdleDays", kNever},
      {"setLimitResume", kNever},
      {"setChatActivity", kNever},
      {"setChatHost", kNever},
  };
  return table;
}

using util::json_fields::member;

}  // namespace

std::optional<RemoteScope> method_scope(std::string_view method) {
  const auto found = methods().find(method);
  return found == methods().end() ? kNever : found->second;
}

std::optional<RemoteScope> mutate_op_scope(std::string_view op) {
  const auto found = mutate_ops().find(op);
  return found == mutate_ops().end() ? kNever : found->second;
}

bool target_is_local(const boost::json::value* value, std::string_view own_device_id) {
  if (value == nullptr || value->is_null()) return true;
  return value->is_string() && value->as_string() == own_device_id;
}

std::string CallDenied::display() const {
  switch (kind) {
    case Kind::NotAvailable:
      return subject + " is not available to paired devices";
    case Kind::NeedsScope:
      return subject + " needs the " + std::string(remote_scope_name(scope)) + " scope";
    case Kind::Forwarding:
      return "paired devices can't forward calls to other devices";
    case Kind::Cloud:
      return "paired devices can't start Cloud sessions";
  }
  return {};
}

std::optional<CallDenied> check_call(std::string_view method, const boost::json::value& params,
                                     RemoteScopeSet granted, std::string_view own_device_id,
                                     const NamesProgram& names_program) {
  using K = CallDenied::Kind;
  const auto found = methods().find(method);
  if (found == methods().end() || !found->second) {
    return CallDenied{K::NotAvailable, std::string(method), {}};
  }
  if (!granted.contains(*found->second)) {
    return CallDenied{K::NeedsScope, std::string(method), *found->second};
  }
  if (method == "Mutate") {
    const auto* op = member(params, "op");
    const auto op_found = op && op->is_string()
                              ? mutate_ops().find(std::string_view(op->as_string()))
                              : mutate_ops().end();
    if (op_found == mutate_ops().end()) {
      return CallDenied{K::NotAvailable, std::string(method) + " with this op", {}};
    }
    const std::string subject = std::string(method) + " " + std::string(op_found->first);
    if (!op_found->second) return CallDenied{K::NotAvailable, subject, {}};
    if (!granted.contains(*op_found->second)) {
      return CallDenied{K::NeedsScope, subject, *op_found->second};
    }
    if (op_found->first == "createChat") {
      const auto* cloud = member(params, "cloud");
      if (cloud && cloud->is_bool() && cloud->as_bool()) return CallDenied{K::Cloud, {}, {}};
      if (!target_is_local(member(params, "deviceId"), own_device_id)) {
        return CallDenied{K::Forwarding, {}, {}};
      }
    }
  }
  if (!target_is_local(member(params, "targetDeviceId"), own_device_id)) {
    return CallDenied{K::Forwarding, {}, {}};
  }
  if (!granted.contains(S::terminal) && names_program && names_program(method, params)) {
    return CallDenied{K::NeedsScope, std::string(method), S::terminal};
  }
  return std::nullopt;
}

}  // namespace rovedizi::remote_link::scoped
