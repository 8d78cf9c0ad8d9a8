#include "rpc/method_table.h"

#include <unordered_map>

namespace rovedizi::rpc {

namespace {

using enum Served;
using enum Route;
using enum AgentUse;
using enum PairedScope;
using enum Effect;

// clang-format off
constexpr MethodRow kMethods[] = {
    // name                            served by        route   agent             paired device    effect
    // Engine and sync state.
    {"EngineInfo",                     handlers,        local,  any_chat,         observe,         reads},
    {"EngineReady",                    handlers,        local,  refused,          observe,         reads},
    {"LocalDevice",                    handlers,        local,  any_chat,         observe,         reads},
    {"GetMeshSettings",                handlers,        local,  any_chat,         never,           reads},
    {"UpdateStatus",                   handlers,        routed, refused,          observe,         reads},
    {"ApplyUpdate",                    handlers,        routed, refused,          admin,           changes},
    {"WatchTransfers",                 handlers,        local,  refused,          never,           reads},
    // The registry.
    {"WatchChats",                     handlers,        local,  any_chat,         observe,         reads},
    {"WatchSpaces",                    handlers,        local,  any_chat,         observe,         reads},
    {"WatchDevices",                   handlers,        local,  any_chat,         observe,         reads},
    {"WatchSessions",                  handlers,        local,  any_chat,         observe,         reads},
    {"WatchSidebarPreferences",        handlers,        local,  any_chat,         observe,         reads},
    {"WatchMeshSettings",              handlers,        local,  refused,          never,           reads},
    // Mutate: its operation's row applies too.
    {"Mutate",                         handlers,        local,  any_chat,         drive,           changes},
    // Repositories, folders and worktrees.
    {"ResolveGitAvatars",              handlers,        routed, refused,          review,          changes},
    {"ListRepos",                      handlers,        routed, refused,          observe,         reads},
    {"AddRepo",                        handlers,        routed, refused,          workspace,       changes},
    {"CreateRepo",                     handlers,        routed, refused,          workspace,       changes},
    {"CloneRepo",                      handlers,        routed, refused,          workspace,       changes},
    {"ListRefs",                       handlers,        routed, refused,          observe,         reads},
    {"ListBranches",                   handlers,        routed, refused,          observe,         reads},
    {"SwitchRef",                      handlers,        routed, refused,          workspace,       changes},
    {"ListGitHistory",                 handlers,        routed, refused,          review,          reads},
    {"SearchGitHistory",               handlers,        routed, refused,          review,          reads},
    {"FetchAll",                       handlers,        routed, refused,          workspace,       changes},
    {"GetWorktreeSettings",            handlers,        routed, refused,          observe,         reads},
    {"SetWorktreeSettings",            handlers,        routed, refused,          admin,           changes},
    {"CreateWorktree",                 handlers,        routed, refused,          workspace,       changes},
    {"DeleteWorktree",                 handlers,        routed, refused,          workspace,       changes},
    // Chats, queue and delivery.
    {"QueueMessage",                   handlers,        routed, any_chat,         drive,           changes},
    {"QueueCommand",                   handlers,        routed, any_chat,         drive,           changes},
    {"UpdateQueuedMessage",            handlers,        routed, refused,          drive,           changes},
    {"MoveQueuedMessage",              handlers,        routed, refused,          drive,           changes},
    {"FocusChat",                      handlers,        local,  refused,          never,           changes},
    {"SetViewportFocus",               handlers,        local,  refused,          never,           changes},
    {"BeginQueuedMessageEdit",         handlers,        routed, refused,          drive,           changes},
    {"RenewQueuedMessageEdit",         handlers,        routed, refused,          drive,           changes},
    {"FinishQueuedMessageEdit",        handlers,        routed, refused,          drive,           changes},
    {"RemoveQueuedMessage",            handlers,        routed, refused,          drive,           changes},
    {"SendQueuedMessageNow",           handlers,        routed, refused,          drive,           changes},
    {"SteerQueuedMessageNow",          handlers,        routed, refused,          drive,           changes},
    {"UploadChunk",                    handlers,        routed, refused,          drive,           changes},
    {"UploadCommit",                   handlers,        routed, refused,          drive,           changes},
    {"ReadAttachmentChunk",            handlers,        routed, refused,          observe,         reads},
    {"RelayCommand",                   handlers,        local,  refused,          never,           changes},
    {"RetryDelivery",                  handlers,        local,  refused,          never,           changes},
    {"FetchToolBlob",                  handlers,        local,  refused,          observe,         reads},
    {"ForkSideChat",                   handlers,        routed, refused,          drive,           changes},
    {"SyncStatus",                     handlers,        local,  refused,          never,           reads},
    {"ProbeSync",                      handlers,        local,  refused,          never,           changes},
    {"WatchQueue",                     handlers,        routed, refused,          observe,         reads},
    {"WatchDocMessages",               handlers,        routed, any_chat,         observe,         reads},
    // Harnesses, models and titles.
    {"ListHarnesses",                  handlers,        routed, any_chat,         observe,         reads},
    {"SetHarnessEnabled",              handlers,        routed, refused,          admin,           changes},
    {"ListModels",                     handlers,        routed, any_chat,         observe,         reads},
    {"ListSkills",                     handlers,        routed, refused,          observe,         reads},
    {"ListCommands",                   handlers,        routed, refused,          observe,         reads},
    {"GetTitleSettings",               handlers,        routed, refused,          observe,         reads},
    {"SetTitleSettings",               handlers,        routed, refused,          admin,           changes},
    {"GetCommitCredit",                handlers,        routed, refused,          observe,         reads},
    {"SetCommitCredit",                handlers,        routed, refused,          admin,           changes},
    {"RegenerateChatTitle",            handlers,        routed, refused,          drive,           changes},
    // Import and connectivity.
    {"LocalImportStatus",              handlers,        local,  refused,          never,           reads},
    {"ImportLocalWorkspace",           handlers,        local,  refused,          never,           changes},
    {"WatchConnectivity",              handlers,        local,  refused,          never,           reads},
    {"LimitResume",                    handlers,        routed, refused,          drive,           changes},
    // Agent installs and updates.
    {"InstallHarness",                 handlers,        routed, refused,          admin,           changes},
    {"CancelInstall",                  handlers,        routed, refused,          admin,           changes},
    {"WatchHarnessUpdates",            handlers,        routed, refused,          observe,         reads},
    {"CheckHarnessUpdates",            handlers,        routed, refused,          admin,           changes},
    {"ApplyHarnessUpdate",             handlers,        routed, refused,          admin,           changes},
    {"CancelHarnessUpdate",            handlers,        routed, refused,          admin,           changes},
    {"DismissHarnessUpdate",           handlers,        routed, refused,          admin,           changes},
    {"SetHarnessUpdatePolicy",         handlers,        routed, refused,          admin,           changes},
    // Terminals and project actions.
    {"OpenTerminal",                   handlers,        routed, refused,          terminal,        changes},
    {"WriteTerminal",                  handlers,        routed, refused,          terminal,        changes},
    {"ResizeTerminal",                 handlers,        routed, refused,          terminal,        changes},
    {"SubscribeTerminal",              handlers,        routed, refused,          terminal,        changes},
    {"CloseTerminal",                  handlers,        routed, refused,          terminal,        changes},
    {"ListProjectActions",             handlers,        routed, refused,          workspace,       reads},
    {"UpsertProjectAction",            handlers,        routed, refused,          admin,           changes},
    {"DeleteProjectAction",            handlers,        routed, refused,          admin,           changes},
    {"RunProjectAction",               handlers,        routed, refused,          workspace,       changes},
    {"TakeProjectActionSetup",         handlers,        routed, refused,          drive,           changes},
    // Workspace files and pickers.
    {"ListWorkspaceDirectory",         handlers,        routed, refused,          workspace,       reads},
    {"ReadWorkspaceFile",              handlers,        routed, refused,          workspace,       reads},
    {"ReadWorkspaceImage",             handlers,        routed, refused,          workspace,       reads},
    {"WriteWorkspaceFile",             handlers,        routed, refused,          workspace,       changes},
    {"MoveWorkspaceEntry",             handlers,        routed, refused,          workspace,       changes},
    {"DeleteWorkspaceEntry",           handlers,        routed, refused,          workspace,       changes},
    {"WatchWorkspaceFiles",            handlers,        routed, refused,          workspace,       reads},
    {"SearchWorkspaceFiles",           handlers,        routed, refused,          workspace,       reads},
    {"SearchWorkspaceContent",         handlers,        routed, refused,          workspace,       reads},
    {"WarmWorkspaceSearch",            handlers,        routed, refused,          workspace,       changes},
    {"ListFolders",                    handlers,        routed, refused,          workspace,       reads},
    {"ListDrives",                     handlers,        routed, refused,          workspace,       reads},
    {"SearchHomeFolders",              handlers,        routed, refused,          workspace,       changes},
    {"SearchFiles",                    handlers,        routed, refused,          workspace,       changes},
    {"ReleaseHomeFolderSearch",        handlers,        routed, refused,          workspace,       changes},
    // Diffs and change requests.
    {"GetCheckoutDiff",                handlers,        routed, refused,          review,          reads},
    {"GetCheckoutFileDiffText",        handlers,        routed, refused,          review,          reads},
    {"DiscardWorkingTree",             handlers,        routed, refused,          workspace,       changes},
    {"WatchCheckoutDiffs",             handlers,        routed, refused,          review,          reads},
    {"WatchCheckoutDiffStats",         handlers,        routed, refused,          observe,         reads},
    {"ListChangeRequestPage",          handlers,        routed, refused,          review,          reads},
    {"GetChangeRequest",               handlers,        routed, refused,          review,          reads},
    {"GetChangeRequestDiff",           handlers,        routed, refused,          review,          reads},
    {"PostChangeRequestComment",       handlers,        routed, refused,          review,          changes},
    {"GetChangeRequestRepository",     handlers,        routed, refused,          review,          reads},
    {"WatchCheckoutChangeRequest",     handlers,        routed, refused,          observe,         reads},
    {"WatchWorkspaceGitStatus",        handlers,        routed, refused,          review,          reads},
    // Visuals and previews.
    {"PublishVisual",                  handlers,        local,  own_chat,         never,           changes},
    {"WatchPreviews",                  handlers,        local,  refused,          never,           reads},
    // Agent accounts.
    {"ListAgentAccounts",              agent_accounts,  routed, any_chat,         observe,         reads},
    {"ActivateAgentAccount",           agent_accounts,  routed, refused,          admin,           changes},
    {"ForgetAgentAccount",             agent_accounts,  routed, refused,          admin,           changes},
    {"StartAgentLogin",                agent_accounts,  routed, refused,          admin,           changes},
    {"CompleteAgentLogin",             agent_accounts,  routed, refused,          admin,           changes},
    {"PollAgentLogin",                 agent_accounts,  routed, refused,          admin,           changes},
    {"CancelAgentLogin",               agent_accounts,  routed, refused,          admin,           changes},
    {"RelayAgentLoginCallback",        handlers,        routed, refused,          admin,           changes},
    // Design assets, the design broker and HTML pages.
    {"ReadDesignAsset",                design_asset,    routed, refused,          workspace,       reads},
    {"WriteDesignExport",              design_asset,    routed, refused,          workspace,       changes},
    {"WriteDesignCanvas",              design_asset,    routed, refused,          workspace,       changes},
    {"DesignOpen",                     design_broker,   local,  own_chat,         never,           changes},
    {"DesignScreenshot",               design_broker,   local,  own_chat,         never,           changes},
    {"DesignConsole",                  design_broker,   local,  own_chat,         never,           changes},
    {"DesignSelection",                design_broker,   local,  own_chat,         never,           changes},
    {"DesignReport",                   design_broker,   local,  refused,          never,           changes},
    {"DesignRespond",                  design_broker,   local,  refused,          never,           changes},
    {"WatchDesignRequests",            design_broker,   local,  refused,          never,           reads},
    {"PublishHtml",                    html,            local,  own_chat,         never,           changes},
    {"PreviewHtml",                    html,            local,  own_chat,         never,           changes},
    // Automations.
    {"ListAutomations",                automations,     routed, any_chat,         observe,         reads},
    {"WatchAutomations",               automations,     routed, refused,          observe,         reads},
    {"SaveAutomation",                 automations,     routed, refused,          admin,           changes},
    {"SetAutomationEnabled",           automations,     routed, refused,          admin,           changes},
    {"DeleteAutomation",               automations,     routed, refused,          admin,           changes},
    {"UpdateAutomationRun",            automations,     routed, refused,          drive,           changes},
    {"ListAutomationRuns",             automations,     routed, any_chat,         observe,         reads},
    {"ConfigureAutomations",           automations,     routed, refused,          admin,           changes},
    {"GetAutomationMemory",            automations,     routed, any_chat,         observe,         reads},
    {"SetAutomationMemory",            automations,     routed, own_chat_or_none, admin,           changes},
    {"ListAutomationPromptFiles",      automations,     routed, refused,          workspace,       reads},
    {"ProposeAutomationChange",        automations,     local,  own_chat_or_none, never,           changes},
    {"ResolveAutomationChange",        automations,     routed, refused,          admin,           changes},
    {"TestAutomationPreflight",        automations,     routed, refused,          admin,           changes},
    {"RunAutomation",                  automations,     routed, any_chat,         drive,           changes},
    {"CancelAutomationRun",            automations,     routed, refused,          drive,           changes},
    {"ReportAutomationResult",         automations,     local,  own_chat,         never,           changes},
    {"RescheduleAutomation",           automations,     local,  own_chat,         never,           changes},
    {"GetAutomationRunTools",          automations,     local,  own_chat,         never,           reads},
    {"ConnectAutomationIntegration",   automations,     routed, refused,          admin,           changes},
    {"DisconnectAutomationIntegration",automations,     routed, refused,          admin,           changes},
    {"StartAutomationIntegrationLogin",automations,     local,  refused,          never,           changes},
    {"PollAutomationIntegrationLogin", automations,     local,  refused,          never,           changes},
    {"ListLinearTeams",                automations,     routed, refused,          admin,           reads},
    // Voice.
    {"VoiceCapabilitiesV2",            voice,           routed, refused,          never,           reads},
    {"PrepareVoiceV2",                 voice,           routed, refused,          never,           changes},
    {"OwnVoiceV2",                     voice,           routed, refused,          never,           changes},
    {"NegotiateVoiceV2",               voice,           routed, refused,          never,           changes},
    {"ConfirmVoiceMediaV2",            voice,           routed, refused,          never,           changes},
    {"ReportVoiceMediaV2",             voice,           routed, refused,          never,           changes},
    {"StopVoiceV2",                    voice,           routed, refused,          never,           changes},
    {"CancelVoiceAttemptV2",           voice,           routed, refused,          never,           changes},
    // Remote access: this computer as host, and its paired computers.
    {"RemoteStatus",                   remote_host,     local,  refused,          never,           reads},
    {"SetRemoteAccess",                remote_host,     local,  refused,          never,           changes},
    {"BeginPairing",                   remote_host,     local,  refused,          never,           changes},
    {"CancelPairing",                  remote_host,     local,  refused,          never,           changes},
    {"WatchPairingRequests",           remote_host,     local,  refused,          never,           reads},
    {"ApprovePairing",                 remote_host,     local,  refused,          never,           changes},
    {"RejectPairing",                  remote_host,     local,  refused,          never,           changes},
    {"ListPairedDevices",              remote_host,     local,  refused,          never,           reads},
    {"UpdatePairedDevice",             remote_host,     local,  refused,          never,           changes},
    {"RevokePairedDevice",             remote_host,     local,  refused,          never,           changes},
    {"WatchRemotePresence",            remote_host,     local,  refused,          never,           reads},
    {"ListRemoteAudit",                remote_host,     local,  refused,          never,           reads},
    {"AddRemoteHost",                  remote_peers,    local,  refused,          never,           changes},
    {"ListRemoteHosts",                remote_peers,    local,  refused,          never,           reads},
    {"WatchRemoteHosts",               remote_peers,    local,  refused,          never,           reads},
    {"RemoveRemoteHost",               remote_peers,    local,  refused,          never,           changes},
    {"ListNearbyHosts",                remote_peers,    local,  refused,          never,           reads},
    {"WatchNearbyHosts",               remote_peers,    local,  refused,          never,           reads},
    // The product account.
    {"AuthStatus",                     product_account, local,  refused,          never,           reads},
    {"SignIn",                         product_account, local,  refused,          never,           changes},
    {"SignInHeadless",                 product_account, local,  refused,          never,           changes},
    {"CompleteSignIn",                 product_account, local,  refused,          never,           changes},
    {"SignOut",                        product_account, local,  refused,          never,           changes},
    {"ListOrgs",                       product_account, local,  refused,          never,           reads},
    {"CreateOrg",                      product_account, local,  refused,          never,           changes},
    {"SelectOrg",                      product_account, local,  refused,          never,           changes},
    // Computer use.
    {"ComputerUseStatus",              computer_use,    local,  refused,          never,           reads},
    {"SetComputerUseEnabled",          computer_use,    local,  refused,          never,           changes},
    {"SetComputerUsePersonalData",     computer_use,    local,  refused,          never,           changes},
    {"SetComputerUseClipboardSecrets", computer_use,    local,  refused,          never,           changes},
    {"WatchComputerUse",               computer_use,    local,  refused,          never,           reads},
    {"ComputerUseScreenshot",          computer_use,    local,  any_chat,         never,           changes},
    {"ComputerUseAction",              computer_use,    local,  any_chat,         never,           changes},
    {"ComputerUseApps",                computer_use,    local,  any_chat,         never,           changes},
    {"ComputerUseAppState",            computer_use,    local,  any_chat,         never,           changes},
    {"ComputerUseAppAction",           computer_use,    local,  any_chat,         never,           changes},
    {"ComputerUseDesktop",             computer_use,    local,  any_chat,         never,           changes},
    // Simulators.
    {"SimulatorsStatus",               simulators,      local,  refused,          never,           reads},
    {"WatchSimulators",                simulators,      local,  refused,          never,           reads},
    {"ConfigureSimulators",            simulators,      local,  refused,          never,           changes},
    {"RefreshSimulators",              simulators,      local,  any_chat,         never,           changes},
    {"OpenSimulator",                  simulators,      local,  any_chat,         never,           changes},
    {"ShutdownSimulator",              simulators,      local,  any_chat,         never,           changes},
    {"SimulatorScreenshot",            simulators,      local,  any_chat,         never,           changes},
    // The Cloud and the vault; the edge's GitHub listings.
    {"CloudStatus",                    cloud,           local,  refused,          never,           reads},
    {"CloudEnable",                    cloud,           local,  refused,          never,           changes},
    {"CloudDelete",                    cloud,           local,  refused,          never,           changes},
    {"CloudSessions",                  cloud,           local,  refused,          never,           reads},
    {"CloudSessionWake",               cloud,           local,  refused,          never,           changes},
    {"CloudSessionSleep",              cloud,           local,  refused,          never,           changes},
    {"CloudSessionDelete",             cloud,           local,  refused,          never,           changes},
    {"CloudUsage",                     cloud,           local,  refused,          never,           reads},
    {"VaultStatus",                    cloud,           local,  refused,          never,           reads},
    {"VaultConnectCodex",              cloud,           local,  refused,          never,           changes},
    {"VaultConnectClaude",             cloud,           local,  refused,          never,           changes},
    {"VaultPutApiKey",                 cloud,           local,  refused,          never,           changes},
    {"VaultAuthorize",                 cloud,           local,  refused,          never,           changes},
    {"VaultDisconnect",                cloud,           local,  refused,          never,           changes},
    {"VaultRevokeDevice",              cloud,           local,  refused,          never,           changes},
    {"GithubConnectStart",             cloud,           local,  refused,          never,           changes},
    {"GithubConnectPoll",              cloud,           local,  refused,          never,           changes},
    {"ListGithubRepos",                edge_listing,    routed, refused,          never,           reads},
    {"ListCloudBranches",              edge_listing,    local,  refused,          never,           reads},
    // Answered outside the dispatcher, or nowhere.
    {"StopEngine",                     managed_layer,   local,  refused,          never,           changes},
    {"QuiesceForSleep",                nowhere,         local,  refused,          never,           changes},
};

// The Mutate operations; a paired device needs Mutate's own "drive" scope first.
constexpr MutateOpRow kMutateOps[] = {
    // op                     agent              paired device
    {"createChat",            any_chat,          drive},
    {"renameChat",            any_chat,          drive},
    {"setChatArchived",       any_chat,          drive},
    {"markChatSeen",          refused,           drive},
    {"setChatSnooze",         refused,           drive},
    {"setChatSettleOnMerge",  refused,           drive},
    {"setChatLimitResume",    refused,           drive},
    {"linkChatPullRequest",   own_chat,          drive},
    {"unlinkChatPullRequest", own_chat,          drive},
    {"setChatConfig",         refused,           drive},
    {"setChatBranch",         refused,           drive},
    {"renameSpace",           refused,           drive},
    {"changeSidebarPin",      refused,           drive},
    {"createSpace",           refused,           workspace},
    {"setChatCwd",            refused,           workspace},
    {"deleteChat",            refused,           admin},
    {"deleteSpace",           refused,           admin},
    {"renameDevice",          refused,           admin},
    {"removeDevice",          refused,           admin},
    {"setMesh",               refused,           never},
    {"setSettleOnMerge",      refused,           never},
    {"setSettleIdleDays",     refused,           never},
    {"setLimitResume",        refused,           never},
    {"setChatActivity",       refused,           never},
    {"setChatHost",           refused,           never},
};
// clang-format on

template <class Row, std::size_t N>
std::unordered_map<std::string_view, const Row*> index_of(const Row (&rows)[N],
                                                          std::string_view Row::*key) {
  std::unordered_map<std::string_view, const Row*> index;
  index.reserve(N);
  for (const Row& row : rows) index.emplace(row.*key, &row);
  return index;
}

template <class Row>
const Row* find_in(const std::unordered_map<std::string_view, const Row*>& index,
                   std::string_view name) {
  const auto found = index.find(name);
  return found == index.end() ? nullptr : found->second;
}

}  // namespace

std::span<const MethodRow> method_rows() {
  return kMethods;
}

std::span<const MutateOpRow> mutate_op_rows() {
  return kMutateOps;
}

const MethodRow* find_method(std::string_view name) {
  static const auto index = index_of(kMethods, &MethodRow::name);
  return find_in(index, name);
}

const MutateOpRow* find_mutate_op(std::string_view op) {
  static const auto index = index_of(kMutateOps, &MutateOpRow::op);
  return find_in(index, op);
}

bool is_read_only_method(std::string_view name) {
  const MethodRow* row = find_method(name);
  return row != nullptr && row->effect == Effect::reads;
}

}  // namespace rovedizi::rpc
