#include "rpc/method_table.h"

#include <unordered_map>

namespace rovedizi::rpc {

namespace {

using enum Served;
using enum Route;
using enum AgentUse;
using enum PairedScope;
using enum Effect;
using enum AgentScreen;
using enum GroupStep;

// clang-format off
constexpr MethodRow kMethods[] = {
    // name                            served by        route   agent             paired device    effect   agent screen  group step
    // Engine and sync state.
    {"EngineInfo",                     handlers,        local,  any_chat,         observe,         reads,   none,         plain},
    {"EngineReady",                    handlers,        local,  refused,          observe,         reads,   none,         plain},
    {"LocalDevice",                    handlers,        local,  any_chat,         observe,         reads,   none,         plain},
    {"GetMeshSettings",                handlers,        local,  any_chat,         never,           reads,   none,         plain},
    {"UpdateStatus",                   handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"ApplyUpdate",                    handlers,        routed, refused,          admin,           changes, none,         plain},
    {"WatchTransfers",                 handlers,        local,  refused,          never,           reads,   none,         plain},
    // The registry.
    {"WatchChats",                     handlers,        local,  any_chat,         observe,         reads,   none,         plain},
    {"WatchSpaces",                    handlers,        local,  any_chat,         observe,         reads,   none,         plain},
    {"WatchDevices",                   handlers,        local,  any_chat,         observe,         reads,   none,         plain},
    {"WatchSessions",                  handlers,        local,  any_chat,         observe,         reads,   none,         plain},
    {"WatchSidebarPreferences",        handlers,        local,  any_chat,         observe,         reads,   none,         plain},
    {"WatchMeshSettings",              handlers,        local,  refused,          never,           reads,   none,         plain},
    // Mutate: its operation's row applies too.
    {"Mutate",                         handlers,        local,  any_chat,         drive,           changes, mutation,     plain},
    // Repositories, folders and worktrees.
    {"ResolveGitAvatars",              handlers,        routed, refused,          review,          changes, none,         plain},
    {"ListRepos",                      handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"AddRepo",                        handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"CreateRepo",                     handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"CloneRepo",                      handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"ListRefs",                       handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"ListBranches",                   handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"SwitchRef",                      handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"ListGitHistory",                 handlers,        routed, refused,          review,          reads,   none,         plain},
    {"SearchGitHistory",               handlers,        routed, refused,          review,          reads,   none,         plain},
    {"FetchAll",                       handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"GetWorktreeSettings",            handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"SetWorktreeSettings",            handlers,        routed, refused,          admin,           changes, none,         plain},
    {"CreateWorktree",                 handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"DeleteWorktree",                 handlers,        routed, refused,          workspace,       changes, none,         plain},
    // Chats, queue and delivery.
    {"QueueMessage",                   handlers,        routed, any_chat,         drive,           changes, message,      plain},
    {"QueueCommand",                   handlers,        routed, any_chat,         drive,           changes, command,      plain},
    {"UpdateQueuedMessage",            handlers,        routed, refused,          drive,           changes, none,         plain},
    {"MoveQueuedMessage",              handlers,        routed, refused,          drive,           changes, none,         plain},
    {"FocusChat",                      handlers,        local,  refused,          never,           changes, none,         plain},
    {"SetViewportFocus",               handlers,        local,  refused,          never,           changes, none,         plain},
    {"BeginQueuedMessageEdit",         handlers,        routed, refused,          drive,           changes, none,         plain},
    {"RenewQueuedMessageEdit",         handlers,        routed, refused,          drive,           changes, none,         plain},
    {"FinishQueuedMessageEdit",        handlers,        routed, refused,          drive,           changes, none,         plain},
    {"RemoveQueuedMessage",            handlers,        routed, refused,          drive,           changes, none,         plain},
    {"SendQueuedMessageNow",           handlers,        routed, refused,          drive,           changes, none,         plain},
    {"SteerQueuedMessageNow",          handlers,        routed, refused,          drive,           changes, none,         plain},
    {"UploadChunk",                    handlers,        routed, refused,          drive,           changes, none,         plain},
    {"UploadCommit",                   handlers,        routed, refused,          drive,           changes, none,         plain},
    {"ReadAttachmentChunk",            handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"RelayCommand",                   handlers,        local,  refused,          never,           changes, none,         plain},
    {"RetryDelivery",                  handlers,        local,  refused,          never,           changes, none,         plain},
    {"FetchToolBlob",                  handlers,        local,  refused,          observe,         reads,   none,         plain},
    {"ForkSideChat",                   handlers,        routed, refused,          drive,           changes, none,         plain},
    {"SyncStatus",                     handlers,        local,  refused,          never,           reads,   none,         plain},
    {"ProbeSync",                      handlers,        local,  refused,          never,           changes, none,         plain},
    {"WatchQueue",                     handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"WatchDocMessages",               handlers,        routed, any_chat,         observe,         reads,   none,         plain},
    // Harnesses, models and titles.
    {"ListHarnesses",                  handlers,        routed, any_chat,         observe,         reads,   none,         plain},
    {"SetHarnessEnabled",              handlers,        routed, refused,          admin,           changes, none,         plain},
    {"ListModels",                     handlers,        routed, any_chat,         observe,         reads,   none,         plain},
    {"ListSkills",                     handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"ListCommands",                   handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"GetTitleSettings",               handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"SetTitleSettings",               handlers,        routed, refused,          admin,           changes, none,         plain},
    {"GetCommitCredit",                handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"SetCommitCredit",                handlers,        routed, refused,          admin,           changes, none,         plain},
    {"RegenerateChatTitle",            handlers,        routed, refused,          drive,           changes, none,         plain},
    // Import and connectivity.
    {"LocalImportStatus",              handlers,        local,  refused,          never,           reads,   none,         plain},
    {"ImportLocalWorkspace",           handlers,        local,  refused,          never,           changes, none,         plain},
    {"WatchConnectivity",              handlers,        local,  refused,          never,           reads,   none,         plain},
    {"LimitResume",                    handlers,        routed, refused,          drive,           changes, none,         plain},
    // Agent installs and updates.
    {"InstallHarness",                 handlers,        routed, refused,          admin,           changes, none,         plain},
    {"CancelInstall",                  handlers,        routed, refused,          admin,           changes, none,         plain},
    {"WatchHarnessUpdates",            handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"CheckHarnessUpdates",            handlers,        routed, refused,          admin,           changes, none,         plain},
    {"ApplyHarnessUpdate",             handlers,        routed, refused,          admin,           changes, none,         plain},
    {"CancelHarnessUpdate",            handlers,        routed, refused,          admin,           changes, none,         plain},
    {"DismissHarnessUpdate",           handlers,        routed, refused,          admin,           changes, none,         plain},
    {"SetHarnessUpdatePolicy",         handlers,        routed, refused,          admin,           changes, none,         plain},
    // Terminals and project actions.
    {"OpenTerminal",                   handlers,        routed, refused,          terminal,        changes, none,         plain},
    {"WriteTerminal",                  handlers,        routed, refused,          terminal,        changes, none,         plain},
    {"ResizeTerminal",                 handlers,        routed, refused,          terminal,        changes, none,         plain},
    {"SubscribeTerminal",              handlers,        routed, refused,          terminal,        changes, none,         plain},
    {"CloseTerminal",                  handlers,        routed, refused,          terminal,        changes, none,         plain},
    {"ListProjectActions",             handlers,        routed, refused,          workspace,       reads,   none,         plain},
    {"UpsertProjectAction",            handlers,        routed, refused,          admin,           changes, none,         plain},
    {"DeleteProjectAction",            handlers,        routed, refused,          admin,           changes, none,         plain},
    {"RunProjectAction",               handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"TakeProjectActionSetup",         handlers,        routed, refused,          drive,           changes, none,         plain},
    // Workspace files and pickers.
    {"ListWorkspaceDirectory",         handlers,        routed, refused,          workspace,       reads,   none,         plain},
    {"ReadWorkspaceFile",              handlers,        routed, refused,          workspace,       reads,   none,         plain},
    {"ReadWorkspaceImage",             handlers,        routed, refused,          workspace,       reads,   none,         plain},
    {"WriteWorkspaceFile",             handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"MoveWorkspaceEntry",             handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"DeleteWorkspaceEntry",           handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"WatchWorkspaceFiles",            handlers,        routed, refused,          workspace,       reads,   none,         plain},
    {"SearchWorkspaceFiles",           handlers,        routed, refused,          workspace,       reads,   none,         plain},
    {"SearchWorkspaceContent",         handlers,        routed, refused,          workspace,       reads,   none,         plain},
    {"WarmWorkspaceSearch",            handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"ListFolders",                    handlers,        routed, refused,          workspace,       reads,   none,         plain},
    {"ListDrives",                     handlers,        routed, refused,          workspace,       reads,   none,         plain},
    {"SearchHomeFolders",              handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"SearchFiles",                    handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"ReleaseHomeFolderSearch",        handlers,        routed, refused,          workspace,       changes, none,         plain},
    // Diffs and change requests.
    {"GetCheckoutDiff",                handlers,        routed, refused,          review,          reads,   none,         plain},
    {"GetCheckoutFileDiffText",        handlers,        routed, refused,          review,          reads,   none,         plain},
    {"DiscardWorkingTree",             handlers,        routed, refused,          workspace,       changes, none,         plain},
    {"WatchCheckoutDiffs",             handlers,        routed, refused,          review,          reads,   none,         plain},
    {"WatchCheckoutDiffStats",         handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"ListChangeRequestPage",          handlers,        routed, refused,          review,          reads,   none,         plain},
    {"GetChangeRequest",               handlers,        routed, refused,          review,          reads,   none,         plain},
    {"GetChangeRequestDiff",           handlers,        routed, refused,          review,          reads,   none,         plain},
    {"PostChangeRequestComment",       handlers,        routed, refused,          review,          changes, none,         plain},
    {"GetChangeRequestRepository",     handlers,        routed, refused,          review,          reads,   none,         plain},
    {"WatchCheckoutChangeRequest",     handlers,        routed, refused,          observe,         reads,   none,         plain},
    {"WatchWorkspaceGitStatus",        handlers,        routed, refused,          review,          reads,   none,         plain},
    // Visuals and previews.
    {"PublishVisual",                  handlers,        local,  own_chat,         never,           changes, none,         plain},
    {"WatchPreviews",                  handlers,        local,  refused,          never,           reads,   none,         plain},
    // Agent accounts.
    {"ListAgentAccounts",              agent_accounts,  routed, any_chat,         observe,         reads,   none,         plain},
    {"ActivateAgentAccount",           agent_accounts,  routed, refused,          admin,           changes, none,         account_change},
    {"ForgetAgentAccount",             agent_accounts,  routed, refused,          admin,           changes, none,         account_change},
    {"StartAgentLogin",                agent_accounts,  routed, refused,          admin,           changes, none,         plain},
    {"CompleteAgentLogin",             agent_accounts,  routed, refused,          admin,           changes, none,         account_change},
    {"PollAgentLogin",                 agent_accounts,  routed, refused,          admin,           changes, none,         plain},
    {"CancelAgentLogin",               agent_accounts,  routed, refused,          admin,           changes, none,         plain},
    {"RelayAgentLoginCallback",        handlers,        routed, refused,          admin,           changes, none,         plain},
    // Design assets, the design broker and HTML pages.
    {"ReadDesignAsset",                design_asset,    routed, refused,          workspace,       reads,   none,         plain},
    {"WriteDesignExport",              design_asset,    routed, refused,          workspace,       changes, none,         plain},
    {"WriteDesignCanvas",              design_asset,    routed, refused,          workspace,       changes, none,         plain},
    {"DesignOpen",                     design_broker,   local,  own_chat,         never,           changes, none,         plain},
    {"DesignScreenshot",               design_broker,   local,  own_chat,         never,           changes, none,         plain},
    {"DesignConsole",                  design_broker,   local,  own_chat,         never,           changes, none,         plain},
    {"DesignSelection",                design_broker,   local,  own_chat,         never,           changes, none,         plain},
    {"DesignReport",                   design_broker,   local,  refused,          never,           changes, none,         plain},
    {"DesignRespond",                  design_broker,   local,  refused,          never,           changes, none,         plain},
    {"WatchDesignRequests",            design_broker,   local,  refused,          never,           reads,   none,         plain},
    {"PublishHtml",                    html,            local,  own_chat,         never,           changes, none,         plain},
    {"PreviewHtml",                    html,            local,  own_chat,         never,           changes, none,         plain},
    // Automations.
    {"ListAutomations",                automations,     routed, any_chat,         observe,         reads,   none,         plain},
    {"WatchAutomations",               automations,     routed, refused,          observe,         reads,   none,         plain},
    {"SaveAutomation",                 automations,     routed, refused,          admin,           changes, none,         plain},
    {"SetAutomationEnabled",           automations,     routed, refused,          admin,           changes, none,         plain},
    {"DeleteAutomation",               automations,     routed, refused,          admin,           changes, none,         plain},
    {"UpdateAutomationRun",            automations,     routed, refused,          drive,           changes, none,         plain},
    {"ListAutomationRuns",             automations,     routed, any_chat,         observe,         reads,   none,         plain},
    {"ConfigureAutomations",           automations,     routed, refused,          admin,           changes, none,         plain},
    {"GetAutomationMemory",            automations,     routed, any_chat,         observe,         reads,   none,         plain},
    {"SetAutomationMemory",            automations,     routed, own_chat_or_none, admin,           changes, none,         plain},
    {"ListAutomationPromptFiles",      automations,     routed, refused,          workspace,       reads,   none,         plain},
    {"ProposeAutomationChange",        automations,     local,  own_chat_or_none, never,           changes, none,         plain},
    {"ResolveAutomationChange",        automations,     routed, refused,          admin,           changes, none,         plain},
    {"TestAutomationPreflight",        automations,     routed, refused,          admin,           changes, none,         plain},
    {"RunAutomation",                  automations,     routed, any_chat,         drive,           changes, origin,       plain},
    {"CancelAutomationRun",            automations,     routed, refused,          drive,           changes, none,         plain},
    {"ReportAutomationResult",         automations,     local,  own_chat,         never,           changes, none,         plain},
    {"RescheduleAutomation",           automations,     local,  own_chat,         never,           changes, none,         plain},
    {"GetAutomationRunTools",          automations,     local,  own_chat,         never,           reads,   none,         plain},
    {"ConnectAutomationIntegration",   automations,     routed, refused,          admin,           changes, none,         plain},
    {"DisconnectAutomationIntegration",automations,     routed, refused,          admin,           changes, none,         plain},
    {"StartAutomationIntegrationLogin",automations,     local,  refused,          never,           changes, none,         plain},
    {"PollAutomationIntegrationLogin", automations,     local,  refused,          never,           changes, none,         plain},
    {"ListLinearTeams",                automations,     routed, refused,          admin,           reads,   none,         plain},
    // Voice.
    {"VoiceCapabilitiesV2",            voice,           routed, refused,          never,           reads,   none,         plain},
    {"PrepareVoiceV2",                 voice,           routed, refused,          never,           changes, none,         plain},
    {"OwnVoiceV2",                     voice,           routed, refused,          never,           changes, none,         plain},
    {"NegotiateVoiceV2",               voice,           routed, refused,          never,           changes, none,         plain},
    {"ConfirmVoiceMediaV2",            voice,           routed, refused,          never,           changes, none,         plain},
    {"ReportVoiceMediaV2",             voice,           routed, refused,          never,           changes, none,         plain},
    {"StopVoiceV2",                    voice,           routed, refused,          never,           changes, none,         plain},
    {"CancelVoiceAttemptV2",           voice,           routed, refused,          never,           changes, none,         plain},
    // Remote access: this computer as host, and its paired computers.
    {"RemoteStatus",                   remote_host,     local,  refused,          never,           reads,   none,         plain},
    {"SetRemoteAccess",                remote_host,     local,  refused,          never,           changes, none,         plain},
    {"BeginPairing",                   remote_host,     local,  refused,          never,           changes, none,         plain},
    {"CancelPairing",                  remote_host,     local,  refused,          never,           changes, none,         plain},
    {"WatchPairingRequests",           remote_host,     local,  refused,          never,           reads,   none,         plain},
    {"ApprovePairing",                 remote_host,     local,  refused,          never,           changes, none,         plain},
    {"RejectPairing",                  remote_host,     local,  refused,          never,           changes, none,         plain},
    {"ListPairedDevices",              remote_host,     local,  refused,          never,           reads,   none,         plain},
    {"UpdatePairedDevice",             remote_host,     local,  refused,          never,           changes, none,         plain},
    {"RevokePairedDevice",             remote_host,     local,  refused,          never,           changes, none,         plain},
    {"WatchRemotePresence",            remote_host,     local,  refused,          never,           reads,   none,         plain},
    {"ListRemoteAudit",                remote_host,     local,  refused,          never,           reads,   none,         plain},
    {"AddRemoteHost",                  remote_peers,    local,  refused,          never,           changes, none,         plain},
    {"ListRemoteHosts",                remote_peers,    local,  refused,          never,           reads,   none,         plain},
    {"WatchRemoteHosts",               remote_peers,    local,  refused,          never,           reads,   none,         plain},
    {"RemoveRemoteHost",               remote_peers,    local,  refused,          never,           changes, none,         plain},
    {"ListNearbyHosts",                remote_peers,    local,  refused,          never,           reads,   none,         plain},
    {"WatchNearbyHosts",               remote_peers,    local,  refused,          never,           reads,   none,         plain},
    // The product account.
    {"AuthStatus",                     product_account, local,  refused,          never,           reads,   none,         plain},
    {"SignIn",                         product_account, local,  refused,          never,           changes, none,         plain},
    {"SignInHeadless",                 product_account, local,  refused,          never,           changes, none,         plain},
    {"CompleteSignIn",                 product_account, local,  refused,          never,           changes, none,         plain},
    {"SignOut",                        product_account, local,  refused,          never,           changes, none,         account_change},
    {"ListOrgs",                       product_account, local,  refused,          never,           reads,   none,         plain},
    {"CreateOrg",                      product_account, local,  refused,          never,           changes, none,         plain},
    {"SelectOrg",                      product_account, local,  refused,          never,           changes, none,         account_change},
    // Computer use.
    {"ComputerUseStatus",              computer_use,    local,  refused,          never,           reads,   caller,       plain},
    {"SetComputerUseEnabled",          computer_use,    local,  refused,          never,           changes, none,         plain},
    {"SetComputerUsePersonalData",     computer_use,    local,  refused,          never,           changes, none,         plain},
    {"SetComputerUseClipboardSecrets", computer_use,    local,  refused,          never,           changes, none,         plain},
    {"WatchComputerUse",               computer_use,    local,  refused,          never,           reads,   none,         plain},
    {"ComputerUseScreenshot",          computer_use,    local,  any_chat,         never,           changes, caller,       plain},
    {"ComputerUseAction",              computer_use,    local,  any_chat,         never,           changes, caller,       plain},
    {"ComputerUseApps",                computer_use,    local,  any_chat,         never,           changes, caller,       plain},
    {"ComputerUseAppState",            computer_use,    local,  any_chat,         never,           changes, caller,       plain},
    {"ComputerUseAppAction",           computer_use,    local,  any_chat,         never,           changes, caller,       plain},
    {"ComputerUseDesktop",             computer_use,    local,  any_chat,         never,           changes, caller,       plain},
    // Simulators.
    {"SimulatorsStatus",               simulators,      local,  refused,          never,           reads,   none,         plain},
    {"WatchSimulators",                simulators,      local,  refused,          never,           reads,   none,         plain},
    {"ConfigureSimulators",            simulators,      local,  refused,          never,           changes, none,         plain},
    {"RefreshSimulators",              simulators,      local,  any_chat,         never,           changes, simulator,    plain},
    {"OpenSimulator",                  simulators,      local,  any_chat,         never,           changes, simulator,    plain},
    {"ShutdownSimulator",              simulators,      local,  any_chat,         never,           changes, simulator,    plain},
    {"SimulatorScreenshot",            simulators,      local,  any_chat,         never,           changes, simulator,    plain},
    // The Cloud and the vault; the edge's GitHub listings.
    {"CloudStatus",                    cloud,           local,  refused,          never,           reads,   none,         plain},
    {"CloudEnable",                    cloud,           local,  refused,          never,           changes, none,         plain},
    {"CloudDelete",                    cloud,           local,  refused,          never,           changes, none,         plain},
    {"CloudSessions",                  cloud,           local,  refused,          never,           reads,   none,         plain},
    {"CloudSessionWake",               cloud,           local,  refused,          never,           changes, none,         plain},
    {"CloudSessionSleep",              cloud,           local,  refused,          never,           changes, none,         plain},
    {"CloudSessionDelete",             cloud,           local,  refused,          never,           changes, none,         plain},
    {"CloudUsage",                     cloud,           local,  refused,          never,           reads,   none,         plain},
    {"VaultStatus",                    cloud,           local,  refused,          never,           reads,   none,         plain},
    {"VaultConnectCodex",              cloud,           local,  refused,          never,           changes, none,         plain},
    {"VaultConnectClaude",             cloud,           local,  refused,          never,           changes, none,         plain},
    {"VaultPutApiKey",                 cloud,           local,  refused,          never,           changes, none,         plain},
    {"VaultAuthorize",                 cloud,           local,  refused,          never,           changes, none,         plain},
    {"VaultDisconnect",                cloud,           local,  refused,          never,           changes, none,         plain},
    {"VaultRevokeDevice",              cloud,           local,  refused,          never,           changes, none,         plain},
    {"GithubConnectStart",             cloud,           local,  refused,          never,           changes, none,         plain},
    {"GithubConnectPoll",              cloud,           local,  refused,          never,           changes, none,         plain},
    {"ListGithubRepos",                edge_listing,    routed, refused,          never,           reads,   none,         github_listing},
    {"ListCloudBranches",              edge_listing,    local,  refused,          never,           reads,   none,         plain},
    // Answered outside the dispatcher, or nowhere.
    {"StopEngine",                     managed_layer,   local,  refused,          never,           changes, none,         plain},
    {"QuiesceForSleep",                nowhere,         local,  refused,          never,           changes, none,         plain},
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

AgentScreen agent_screen(std::string_view name) {
  const MethodRow* row = find_method(name);
  return row == nullptr ? AgentScreen::none : row->screen;
}

}  // namespace rovedizi::rpc
