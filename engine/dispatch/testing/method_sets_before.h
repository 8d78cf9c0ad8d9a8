// The method sets as the dispatcher, its gates and the agent layer decided by them before they
// were read from the method table: what the tests compare the sets built from the table with.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/method_table.h"

namespace rovedizi::dispatch::testing {

using Names = std::span<const std::string_view>;

// Compares whole names byte for byte in a linear search, so case and stray spaces matter; an empty
// name is found only if the list holds an empty entry.
inline bool listed(Names names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Every name with a row, every name of `copies`, and names that only look like one.
inline std::vector<std::string> probed_names(std::initializer_list<Names> copies) {
  // Near misses come first: "queueMessage" differs from a real name only in case, "QueueMessage "
  // and "SimulatorsStatus\n" only by a trailing character. A set that folded case or trimmed its
  // input would accept them, where listed() says no.
  std::vector<std::string> names = {"queueMessage", "QueueMessage ", "SimulatorsStatus\n",
                                    "NotAMethod", ""};
  // The rows supply the names that stand in none of the copies, so a set built from the table that
  // takes in too much shows up as well.
  for (const auto& row : rpc::method_rows()) names.emplace_back(row.name);
  // The copies are added even where the table has the same name: a name whose row was dropped is
  // still probed. Duplicates stay, so "DesignOpen" appears once for its row, if it has one, and
  // once for each copy passed that lists it.
  for (Names copy : copies) names.insert(names.end(), copy.begin(), copy.end());
  return names;
}

// clang-format off
inline constexpr std::string_view kRemoteHost[] = {
    "RemoteStatus", "SetRemoteAccess", "BeginPairing", "CancelPairing", "WatchPairingRequests",
    "ApprovePairing", "RejectPairing", "ListPairedDevices", "UpdatePairedDevice",
    "RevokePairedDevice", "WatchRemotePresence", "ListRemoteAudit"
};
// Shares no name with kRemoteHost, and none of the six is in kRoutable or kAgentMethods.
inline constexpr std::string_view kRemotePeers[] = {
    "AddRemoteHost", "ListRemoteHosts", "WatchRemoteHosts", "RemoveRemoteHost", "ListNearbyHosts",
    "WatchNearbyHosts"
};
// Four of the seven are also in kAgentMethods: OpenSimulator, ShutdownSimulator,
// SimulatorScreenshot and RefreshSimulators. Status, watching and configuring are not, and none of
// the seven is in kRoutable.
inline constexpr std::string_view kSimulators[] = {
    "SimulatorsStatus", "WatchSimulators", "ConfigureSimulators", "RefreshSimulators",
    "OpenSimulator", "ShutdownSimulator", "SimulatorScreenshot"
};
// A strict subset of kDesign, so a change here belongs there too. The first four names are also
// agent methods tied to the agent's own chat; WatchDesignRequests, DesignRespond and DesignReport
// are not open to an agent.
inline constexpr std::string_view kDesignBroker[] = {
    "DesignOpen", "DesignScreenshot", "DesignConsole", "DesignSelection", "WatchDesignRequests",
    "DesignRespond", "DesignReport"
};
// The seven names of kDesignBroker plus ReadDesignAsset, WriteDesignExport and WriteDesignCanvas.
// Just those three are in kRoutable, so being a design method does not decide whether a name is
// routable.
inline constexpr std::string_view kDesign[] = {
    "DesignOpen", "DesignScreenshot", "DesignConsole", "DesignSelection", "WatchDesignRequests",
    "DesignRespond", "DesignReport", "ReadDesignAsset", "WriteDesignExport", "WriteDesignCanvas"
};
// Both names are in kAgentMethods and kOwnChatMethods but not in kOwnChatIfNamed. PublishVisual
// has the same standing there, yet is not part of this set.
inline constexpr std::string_view kHtml[] = {
    "PublishHtml", "PreviewHtml"
};
// The first five names, which are status, settings and the watch, are missing from kAgentMethods;
// the other six are in it. None is in kRoutable or kOwnChatMethods.
inline constexpr std::string_view kComputerUse[] = {
    "ComputerUseStatus", "SetComputerUseEnabled", "SetComputerUsePersonalData",
    "SetComputerUseClipboardSecrets", "WatchComputerUse", "ComputerUseScreenshot",
    "ComputerUseAction", "ComputerUseApps", "ComputerUseAppState", "ComputerUseAppAction",
    "ComputerUseDesktop"
};
// All eight are in kRoutable and none is in kAgentMethods. The V2 is part of the name:
// listed(kVoice, "StopVoice") is false.
inline constexpr std::string_view kVoice[] = {
    "VoiceCapabilitiesV2", "PrepareVoiceV2", "OwnVoiceV2", "NegotiateVoiceV2",
    "ConfirmVoiceMediaV2", "ReportVoiceMediaV2", "StopVoiceV2", "CancelVoiceAttemptV2"
};
// Of these 24 names, 18 are in kRoutable. The six left out are the two integration login calls and
// ProposeAutomationChange, ReportAutomationResult, RescheduleAutomation and GetAutomationRunTools;
// those last four are agent methods, the login calls are not.
inline constexpr std::string_view kAutomation[] = {
    "WatchAutomations", "ListAutomations", "ListAutomationRuns", "GetAutomationMemory",
    "RunAutomation", "UpdateAutomationRun", "CancelAutomationRun", "SaveAutomation",
    "DeleteAutomation", "SetAutomationEnabled", "SetAutomationMemory", "ResolveAutomationChange",
    "TestAutomationPreflight", "ConfigureAutomations", "ListAutomationPromptFiles",
    "ProposeAutomationChange", "ReportAutomationResult", "RescheduleAutomation",
    "GetAutomationRunTools", "ConnectAutomationIntegration", "DisconnectAutomationIntegration",
    "ListLinearTeams", "StartAutomationIntegrationLogin", "PollAutomationIntegrationLogin"
};
// No name here is in kRoutable or kAgentMethods. ListGithubRepos is routable and is not counted in
// this set, although the two GithubConnect calls are.
inline constexpr std::string_view kCloud[] = {
    "CloudStatus", "CloudEnable", "CloudDelete", "CloudSessions", "CloudSessionWake",
    "CloudSessionSleep", "CloudSessionDelete", "CloudUsage", "VaultStatus", "VaultConnectCodex",
    "VaultConnectClaude", "VaultPutApiKey", "VaultAuthorize", "VaultDisconnect",
    "VaultRevokeDevice", "GithubConnectStart", "GithubConnectPoll"
};
// All seven are routable as well, but RelayAgentLoginCallback is only in kRoutable. An agent gets
// ListAgentAccounts and none of the calls that change an account or a login.
inline constexpr std::string_view kAgentAccount[] = {
    "ListAgentAccounts", "ActivateAgentAccount", "ForgetAgentAccount", "StartAgentLogin",
    "CompleteAgentLogin", "PollAgentLogin", "CancelAgentLogin"
};
// Cuts across the other sets: it holds all of kVoice and kAgentAccount, 18 of the 24 names in
// kAutomation and three of the ten in kDesign. Membership therefore has to be settled name by name
// and cannot be derived from a group.
inline constexpr std::string_view kRoutable[] = {
    "ListHarnesses", "CancelInstall", "InstallHarness", "GetTitleSettings", "SetTitleSettings",
    "RegenerateChatTitle", "GetCommitCredit", "SetCommitCredit", "SetHarnessEnabled", "ListModels",
    "ListSkills", "ListCommands", "QueueCommand", "TakeProjectActionSetup", "ForkSideChat",
    "WatchDocMessages", "WatchQueue", "QueueMessage", "UpdateQueuedMessage",
    "BeginQueuedMessageEdit", "RenewQueuedMessageEdit", "FinishQueuedMessageEdit",
    "MoveQueuedMessage", "RemoveQueuedMessage", "SendQueuedMessageNow", "SteerQueuedMessageNow",
    "LimitResume", "ListRepos", "AddRepo", "CloneRepo", "CreateRepo", "ListBranches", "ListRefs",
    "ListGitHistory", "SearchGitHistory", "ResolveGitAvatars", "FetchAll", "SwitchRef",
    "ListFolders", "GetWorktreeSettings", "SetWorktreeSettings", "ListDrives", "SearchHomeFolders",
    "ReleaseHomeFolderSearch", "SearchFiles", "ListWorkspaceDirectory", "SearchWorkspaceFiles",
    "WarmWorkspaceSearch", "SearchWorkspaceContent", "ReadWorkspaceImage", "ReadWorkspaceFile",
    "MoveWorkspaceEntry", "DeleteWorkspaceEntry", "WriteWorkspaceFile", "WatchWorkspaceFiles",
    "CreateWorktree", "DeleteWorktree", "ListProjectActions", "UpsertProjectAction",
    "DeleteProjectAction", "RunProjectAction", "OpenTerminal", "SubscribeTerminal", "WriteTerminal",
    "ResizeTerminal", "CloseTerminal", "WatchCheckoutDiffs", "WatchCheckoutDiffStats",
    "WatchWorkspaceGitStatus", "WatchCheckoutChangeRequest", "ListChangeRequestPage",
    "GetChangeRequestRepository", "GetChangeRequest", "PostChangeRequestComment",
    "GetChangeRequestDiff", "GetCheckoutDiff", "DiscardWorkingTree", "GetCheckoutFileDiffText",
    "ListAgentAccounts", "ActivateAgentAccount", "ForgetAgentAccount", "StartAgentLogin",
    "RelayAgentLoginCallback", "CompleteAgentLogin", "PollAgentLogin", "CancelAgentLogin",
    "UploadChunk", "UploadCommit", "ReadAttachmentChunk", "ReadDesignAsset", "WriteDesignExport",
    "WriteDesignCanvas", "WatchAutomations", "ListAutomations", "ListAutomationRuns",
    "GetAutomationMemory", "RunAutomation", "UpdateAutomationRun", "CancelAutomationRun",
    "SaveAutomation", "DeleteAutomation", "SetAutomationEnabled", "SetAutomationMemory",
    "ResolveAutomationChange", "TestAutomationPreflight", "ConfigureAutomations",
    "ListAutomationPromptFiles", "ConnectAutomationIntegration", "DisconnectAutomationIntegration",
    "ListLinearTeams", "UpdateStatus", "ApplyUpdate", "WatchHarnessUpdates", "CheckHarnessUpdates",
    "ApplyHarnessUpdate", "CancelHarnessUpdate", "DismissHarnessUpdate", "SetHarnessUpdatePolicy",
    "ListGithubRepos", "VoiceCapabilitiesV2", "PrepareVoiceV2", "OwnVoiceV2", "NegotiateVoiceV2",
    "ConfirmVoiceMediaV2", "ReportVoiceMediaV2", "StopVoiceV2", "CancelVoiceAttemptV2"
};

// What an agent's credential may call; of those, the calls for its own chat only, and the ones
// that may also name no chat; and the Mutate operations it may ask for.
inline constexpr std::string_view kAgentMethods[] = {
    "LocalDevice", "EngineInfo", "WatchChats", "WatchDevices", "WatchSpaces", "WatchSessions",
    "WatchDocMessages", "WatchSidebarPreferences", "GetMeshSettings", "ListHarnesses",
    "ListAgentAccounts", "ListModels", "QueueMessage", "QueueCommand", "Mutate",
    "ComputerUseScreenshot", "ComputerUseAction", "ComputerUseApps", "ComputerUseAppState",
    "ComputerUseAppAction", "ComputerUseDesktop", "DesignOpen", "DesignScreenshot", "DesignConsole",
    "DesignSelection", "PublishHtml", "PreviewHtml", "PublishVisual", "OpenSimulator",
    "ShutdownSimulator", "SimulatorScreenshot", "RefreshSimulators", "ListAutomations",
    "ListAutomationRuns", "GetAutomationMemory", "SetAutomationMemory", "RunAutomation",
    "ProposeAutomationChange", "ReportAutomationResult", "RescheduleAutomation",
    "GetAutomationRunTools"
};
// Each of these is also in kAgentMethods, and has to be, since this list only narrows that one.
// QueueMessage, QueueCommand and WatchDocMessages are agent methods too but are absent here, so
// this list does not tie them to the agent's own chat.
inline constexpr std::string_view kOwnChatMethods[] = {
    "PublishVisual", "PublishHtml", "PreviewHtml", "DesignOpen", "DesignScreenshot",
    "DesignConsole", "DesignSelection", "ReportAutomationResult", "RescheduleAutomation",
    "GetAutomationRunTools", "SetAutomationMemory", "ProposeAutomationChange"
};
// A subset of kOwnChatMethods: SetAutomationMemory passes with no chat named, but a named chat
// must be the agent's own. ReportAutomationResult is not here, so it has to name the chat.
inline constexpr std::string_view kOwnChatIfNamed[] = {
    "SetAutomationMemory", "ProposeAutomationChange"
};
// These are operations carried inside a Mutate call, not method names: listed(kAgentMethods,
// "createChat") is false, while "Mutate" itself is listed there.
inline constexpr std::string_view kAgentMutations[] = {
    "createChat", "renameChat", "setChatArchived", "linkChatPullRequest", "unlinkChatPullRequest"
};
// clang-format on

}  // namespace rovedizi::dispatch::testing
