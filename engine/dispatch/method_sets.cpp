#include "engine/dispatch/method_sets.h"

#include <algorithm>
#include <array>

namespace rovedizi::dispatch {

namespace {

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view method) {
  return std::find(set.begin(), set.end(), method) != set.end();
}

constexpr std::array<std::string_view, 12> kRemoteHost = {
    "RemoteStatus",         "SetRemoteAccess",    "BeginPairing",        "CancelPairing",
    "WatchPairingRequests", "ApprovePairing",     "RejectPairing",       "ListPairedDevices",
    "UpdatePairedDevice",   "RevokePairedDevice", "WatchRemotePresence", "ListRemoteAudit"};
constexpr std::array<std::string_view, 6> kRemotePeers = {"AddRemoteHost",    "ListRemoteHosts",
                                                          "WatchRemoteHosts", "RemoveRemoteHost",
                                                          "ListNearbyHosts",  "WatchNearbyHosts"};
constexpr std::array<std::string_view, 7> kSimulators = {
    "SimulatorsStatus", "WatchSimulators",   "ConfigureSimulators", "RefreshSimulators",
    "OpenSimulator",    "ShutdownSimulator", "SimulatorScreenshot"};
constexpr std::array<std::string_view, 7> kDesignBroker = {
    "DesignOpen",          "DesignScreenshot", "DesignConsole", "DesignSelection",
    "WatchDesignRequests", "DesignRespond",    "DesignReport"};
constexpr std::array<std::string_view, 3> kDesignAssets = {"ReadDesignAsset", "WriteDesignExport",
                                                           "WriteDesignCanvas"};
constexpr std::array<std::string_view, 2> kHtml = {"PublishHtml", "PreviewHtml"};
constexpr std::array<std::string_view, 11> kComputerUse = {
    "ComputerUseStatus",          "SetComputerUseEnabled",
    "SetComputerUsePersonalData", "SetComputerUseClipboardSecrets",
    "WatchComputerUse",           "ComputerUseScreenshot",
    "ComputerUseAction",          "ComputerUseApps",
    "ComputerUseAppState",        "ComputerUseAppAction",
    "ComputerUseDesktop"};
constexpr std::array<std::string_view, 8> kVoice = {
    "VoiceCapabilitiesV2", "PrepareVoiceV2",     "OwnVoiceV2",  "NegotiateVoiceV2",
    "ConfirmVoiceMediaV2", "ReportVoiceMediaV2", "StopVoiceV2", "CancelVoiceAttemptV2"};
constexpr std::array<std::string_view, 24> kAutomation = {"WatchAutomations",
                                                          "ListAutomations",
                                                          "ListAutomationRuns",
                                                          "GetAutomationMemory",
                                                          "RunAutomation",
                                                          "UpdateAutomationRun",
                                                          "CancelAutomationRun",
                                                          "SaveAutomation",
                                                          "DeleteAutomation",
                                                          "SetAutomationEnabled",
                                                          "SetAutomationMemory",
                                                          "ResolveAutomationChange",
                                                          "TestAutomationPreflight",
                                                          "ConfigureAutomations",
                                                          "ListAutomationPromptFiles",
                                                          "ProposeAutomationChange",
                                                          "ReportAutomationResult",
                                                          "RescheduleAutomation",
                                                          "GetAutomationRunTools",
                                                          "ConnectAutomationIntegration",
                                                          "DisconnectAutomationIntegration",
                                                          "ListLinearTeams",
                                                          "StartAutomationIntegrationLogin",
                                                          "PollAutomationIntegrationLogin"};
constexpr std::array<std::string_view, 17> kCloud = {
    "CloudStatus",      "CloudEnable",       "CloudDelete",        "CloudSessions",
    "CloudSessionWake", "CloudSessionSleep", "CloudSessionDelete", "CloudUsage",
    "VaultStatus",      "VaultConnectCodex", "VaultConnectClaude", "VaultPutApiKey",
    "VaultAuthorize",   "VaultDisconnect",   "VaultRevokeDevice",  "GithubConnectStart",
    "GithubConnectPoll"};
constexpr std::array<std::string_view, 7> kAgentAccount = {
    "ListAgentAccounts",  "ActivateAgentAccount", "ForgetAgentAccount", "StartAgentLogin",
    "CompleteAgentLogin", "PollAgentLogin",       "CancelAgentLogin"};
constexpr std::array<std::string_view, 5> kAccountChange = {
    "SelectOrg", "SignOut", "ActivateAgentAccount", "CompleteAgentLogin", "ForgetAgentAccount"};
// Besides the voice set.
constexpr std::array<std::string_view, 119> kRoutable = {"ListHarnesses",
                                                         "CancelInstall",
                                                         "InstallHarness",
                                                         "GetTitleSettings",
                                                         "SetTitleSettings",
                                                         "RegenerateChatTitle",
                                                         "GetCommitCredit",
                                                         "SetCommitCredit",
                                                         "SetHarnessEnabled",
                                                         "ListModels",
                                                         "ListSkills",
                                                         "ListCommands",
                                                         "QueueCommand",
                                                         "TakeProjectActionSetup",
                                                         "ForkSideChat",
                                                         "WatchDocMessages",
                                                         "WatchQueue",
                                                         "QueueMessage",
                                                         "UpdateQueuedMessage",
                                                         "BeginQueuedMessageEdit",
                                                         "RenewQueuedMessageEdit",
                                                         "FinishQueuedMessageEdit",
                                                         "MoveQueuedMessage",
                                                         "RemoveQueuedMessage",
                                                         "SendQueuedMessageNow",
                                                         "SteerQueuedMessageNow",
                                                         "LimitResume",
                                                         "ListRepos",
                                                         "AddRepo",
                                                         "CloneRepo",
                                                         "CreateRepo",
                                                         "ListBranches",
                                                         "ListRefs",
                                                         "ListGitHistory",
                                                         "SearchGitHistory",
                                                         "ResolveGitAvatars",
                                                         "FetchAll",
                                                         "SwitchRef",
                                                         "ListFolders",
                                                         "GetWorktreeSettings",
                                                         "SetWorktreeSettings",
                                                         "ListDrives",
                                                         "SearchHomeFolders",
                                                         "ReleaseHomeFolderSearch",
                                                         "SearchFiles",
                                                         "ListWorkspaceDirectory",
                                                         "SearchWorkspaceFiles",
                                                         "WarmWorkspaceSearch",
                                                         "SearchWorkspaceContent",
                                                         "ReadWorkspaceImage",
                                                         "ReadWorkspaceFile",
                                                         "MoveWorkspaceEntry",
                                                         "DeleteWorkspaceEntry",
                                                         "WriteWorkspaceFile",
                                                         "WatchWorkspaceFiles",
                                                         "CreateWorktree",
                                                         "DeleteWorktree",
                                                         "ListProjectActions",
                                                         "UpsertProjectAction",
                                                         "DeleteProjectAction",
                                                         "RunProjectAction",
                                                         "OpenTerminal",
                                                         "SubscribeTerminal",
                                                         "WriteTerminal",
                                                         "ResizeTerminal",
                                                         "CloseTerminal",
                                                         "WatchCheckoutDiffs",
                                                         "WatchCheckoutDiffStats",
                                                         "WatchWorkspaceGitStatus",
                                                         "WatchCheckoutChangeRequest",
                                                         "ListChangeRequestPage",
                                                         "GetChangeRequestRepository",
                                                         "GetChangeRequest",
                                                         "PostChangeRequestComment",
                                                         "GetChangeRequestDiff",
                                                         "GetCheckoutDiff",
                                                         "DiscardWorkingTree",
                                                         "GetCheckoutFileDiffText",
                                                         "ListAgentAccounts",
                                                         "ActivateAgentAccount",
                                                         "ForgetAgentAccount",
                                                         "StartAgentLogin",
                                                         "RelayAgentLoginCallback",
                                                         "CompleteAgentLogin",
                                                         "PollAgentLogin",
                                                         "CancelAgentLogin",
                                                         "UploadChunk",
                                                         "UploadCommit",
                                                         "ReadAttachmentChunk",
                                                         "ReadDesignAsset",
                                                         "WriteDesignExport",
                                                         "WriteDesignCanvas",
                                                         "WatchAutomations",
                                                         "ListAutomations",
                                                         "ListAutomationRuns",
                                                         "GetAutomationMemory",
                                                         "RunAutomation",
                                                         "UpdateAutomationRun",
                                                         "CancelAutomationRun",
                                                         "SaveAutomation",
                                                         "DeleteAutomation",
                                                         "SetAutomationEnabled",
                                                         "SetAutomationMemory",
                                                         "ResolveAutomationChange",
                                                         "TestAutomationPreflight",
                                                         "ConfigureAutomations",
                                                         "ListAutomationPromptFiles",
                                                         "ConnectAutomationIntegration",
                                                         "DisconnectAutomationIntegration",
                                                         "ListLinearTeams",
                                                         "UpdateStatus",
                                                         "ApplyUpdate",
                                                         "WatchHarnessUpdates",
                                                         "CheckHarnessUpdates",
                                                         "ApplyHarnessUpdate",
                                                         "CancelHarnessUpdate",
                                                         "DismissHarnessUpdate",
                                                         "SetHarnessUpdatePolicy",
                                                         "ListGithubRepos"};
static_assert(kRoutable.size() + kVoice.size() == 127);

}  // namespace

bool is_remote_host_method(std::string_view m) {
  return in(kRemoteHost, m);
}
bool is_remote_peer_method(std::string_view m) {
  return in(kRemotePeers, m);
}
bool is_simulator_method(std::string_view m) {
  return in(kSimulators, m);
}
bool is_design_broker_method(std::string_view m) {
  return in(kDesignBroker, m);
}
bool is_design_method(std::string_view m) {
  return in(kDesignBroker, m) || in(kDesignAssets, m);
}
bool is_html_method(std::string_view m) {
  return in(kHtml, m);
}
bool is_computer_use_method(std::string_view m) {
  return in(kComputerUse, m);
}
bool is_voice_method(std::string_view m) {
  return in(kVoice, m);
}
bool is_automation_method(std::string_view m) {
  return in(kAutomation, m);
}
bool is_cloud_method(std::string_view m) {
  return in(kCloud, m);
}
bool is_agent_account_method(std::string_view m) {
  return in(kAgentAccount, m);
}
bool is_account_change_method(std::string_view m) {
  return in(kAccountChange, m);
}
bool is_routable_method(std::string_view m) {
  return in(kRoutable, m) || in(kVoice, m);
}

}  // namespace rovedizi::dispatch
