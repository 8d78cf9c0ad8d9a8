#include "rpc/method_table.h"

#include <unordered_map>

namespace rovedizi::rpc {

namespace {

using enum Served;
using enum Route;
using enum AgentUse;
using enum PairedScope;

// clang-format off
constexpr MethodRow kMethods[] = {
    // name                            served by        route   agent             paired device
    // Engine and sync state.
    {"EngineInfo",                     handlers,        local,  any_chat,         observe},
    {"EngineReady",                    handlers,        local,  refused,          observe},
    {"LocalDevice",                    handlers,        local,  any_chat,         observe},
    {"GetMeshSettings",                handlers,        local,  any_chat,         never},
    {"UpdateStatus",                   handlers,        routed, refused,          observe},
    {"ApplyUpdate",                    handlers,        routed, refused,          admin},
    {"WatchTransfers",                 handlers,        local,  refused,          never},
    // The registry.
    {"WatchChats",                     handlers,        local,  any_chat,         observe},
    {"WatchSpaces",                    handlers,        local,  any_chat,         observe},
    {"WatchDevices",                   handlers,        local,  any_chat,         observe},
    {"WatchSessions",                  handlers,        local,  any_chat,         observe},
    {"WatchSidebarPreferences",        handlers,        local,  any_chat,         observe},
    {"WatchMeshSettings",              handlers,        local,  refused,          never},
    // Mutate: its operation's row applies too.
    {"Mutate",                         handlers,        local,  any_chat,         drive},
    // Repositories, folders and worktrees.
    {"ResolveGitAvatars",              handlers,        routed, refused,          review},
    {"ListRepos",                      handlers,        routed, refused,          observe},
    {"AddRepo",                        handlers,        routed, refused,          workspace},
    {"CreateRepo",                     handlers,        routed, refused,          workspace},
    {"CloneRepo",                      handlers,        routed, refused,          workspace},
    {"ListRefs",                       handlers,        routed, refused,          observe},
    {"ListBranches",                   handlers,        routed, refused,          observe},
    {"SwitchRef",                      handlers,        routed, refused,          workspace},
    {"ListGitHistory",                 handlers,        routed, refused,          review},
    {"SearchGitHistory",               handlers,        routed, refused,          review},
    {"FetchAll",                       handlers,        routed, refused,          workspace},
    {"GetWorktreeSettings",            handlers,        routed, refused,          observe},
    {"SetWorktreeSettings",            handlers,        routed, refused,          admin},
    {"CreateWorktree",                 handlers,        routed, refused,          workspace},
    {"DeleteWorktree",                 handlers,        routed, refused,          workspace},
    // Chats, queue and delivery.
    {"QueueMessage",                   handlers,        routed, any_chat,         drive},
    {"QueueCommand",                   handlers,        routed, any_chat,         drive},
    {"UpdateQueuedMessage",            handlers,        routed, refused,          drive},
    {"MoveQueuedMessage",              handlers,        routed, refused,          drive},
    {"FocusChat",                      handlers,        local,  refused,          never},
    {"SetViewportFocus",               handlers,        local,  refused,          never},
    {"BeginQueuedMessageEdit",         handlers,        routed, refused,          drive},
    {"RenewQueuedMessageEdit",         handlers,        routed, refused,          drive},
    {"FinishQueuedMessageEdit",        handlers,        routed, refused,          drive},
    {"RemoveQueuedMessage",            handlers,        routed, refused,          drive},
    {"SendQueuedMessageNow",           handlers,        routed, refused,          drive},
    {"SteerQueuedMessageNow",          handlers,        routed, refused,          drive},
    {"UploadChunk",                    handlers,        routed, refused,          drive},
    {"UploadCommit",                   handlers,        routed, refused,          drive},
    {"ReadAttachmentChunk",            handlers,        routed, refused,          observe},
    {"RelayCommand",                   handlers,        local,  refused,          never},
    {"RetryDelivery",                  handlers,        local,  refused,          never},
    {"FetchToolBlob",                  handlers,        local,  refused,          observe},
    {"ForkSideChat",                   handlers,        routed, refused,          drive},
    {"SyncStatus",                     handlers,        local,  refused,          never},
    {"ProbeSync",                      handlers,        local,  refused,          never},
    {"WatchQueue",                     handlers,        routed, refused,          observe},
    {"WatchDocMessages",               handlers,        routed, any_chat,         observe},
    // Harnesses, models and titles.
    {"ListHarnesses",                  handlers,        routed, any_chat,         observe},
    {"SetHarnessEnabled",              handlers,        routed, refused,          admin},
    {"ListModels",                     handlers,        routed, any_chat,         observe},
    {"ListSkills",                     handlers,        routed, refused,          observe},
    {"ListCommands",                   handlers,        routed, refused,          observe},
    {"GetTitleSettings",               handlers,        routed, refused,          observe},
    {"SetTitleSettings",               handlers,        routed, refused,          admin},
    {"GetCommitCredit",                handlers,        routed, refused,          observe},
    {"SetCommitCredit",                handlers,        routed, refused,          admin},
    {"RegenerateChatTitle",            handlers,        routed, refused,          drive},
    // Import and connectivity.
    {"LocalImportStatus",              handlers,        local,  refused,          never},
    {"ImportLocalWorkspace",           handlers,        local,  refused,          never},
    {"WatchConnectivity",              handlers,        local,  refused,          never},
    {"LimitResume",                    handlers,        routed, refused,          drive},
    // Agent installs and updates.
    {"InstallHarness",                 handlers,        routed, refused,          admin},
    {"CancelInstall",                  handlers,        routed, refused,          admin},
    {"WatchHarnessUpdates",            handlers,        routed, refused,          observe},
    {"CheckHarnessUpdates",            handlers,        routed, refused,          admin},
    {"ApplyHarnessUpdate",             handlers,        routed, refused,          admin},
    {"CancelHarnessUpdate",            handlers,        routed, refused,          admin},
    {"DismissHarnessUpdate",           handlers,        routed, refused,          admin},
    {"SetHarnessUpdatePolicy",         handlers,        routed, refused,          admin},
    // Terminals and project actions.
    {"OpenTerminal",                   handlers,        routed, refused,          terminal},
    {"WriteTerminal",                  handlers,        routed, refused,          terminal},
    {"ResizeTerminal",                 handlers,        routed, refused,          terminal},
    {"SubscribeTerminal",              handlers,        routed, refused,          terminal},
    {"CloseTerminal",                  handlers,        routed, refused,          terminal},
    {"ListProjectActions",             handlers,        routed, refused,          workspace},
    {"UpsertProjectAction",            handlers,        routed, refused,          admin},
    {"DeleteProjectAction",            handlers,        routed, refused,          admin},
    {"RunProjectAction",               handlers,        routed, refused,          workspace},
    {"TakeProjectActionSetup",         handlers,        routed, refused,          drive},
    // Workspace files and pickers.
    {"ListWorkspaceDirectory",         handlers,        routed, refused,          workspace},
    {"ReadWorkspaceFile",              handlers,        routed, refused,          workspace},
    {"ReadWorkspaceImage",             handlers,        routed, refused,          workspace},
    {"WriteWorkspaceFile",             handlers,        routed, refused,          workspace},
    {"MoveWorkspaceEntry",             handlers,        routed, refused,          workspace},
    {"DeleteWorkspaceEntry",           handlers,        routed, refused,          workspace},
    {"WatchWorkspaceFiles",            handlers,        routed, refused,          workspace},
    {"SearchWorkspaceFiles",           handlers,        routed, refused,          workspace},
    {"SearchWorkspaceContent",         handlers,        routed, refused,          workspace},
    {"WarmWorkspaceSearch",            handlers,        routed, refused,          workspace},
    {"ListFolders",                    handlers,        routed, refused,          workspace},
    {"ListDrives",                     handlers,        routed, refused,          workspace},
    {"SearchHomeFolders",              handlers,        routed, refused,          workspace},
    {"SearchFiles",                    handlers,        routed, refused,          workspace},
    {"ReleaseHomeFolderSearch",        handlers,        routed, refused,          workspace},
    // Diffs and change requests.
    {"GetCheckoutDiff",                handlers,        routed, refused,          review},
    {"GetCheckoutFileDiffText",        handlers,        routed, refused,          review},
    {"DiscardWorkingTree",             handlers,        routed, refused,          workspace},
    {"WatchCheckoutDiffs",             handlers,        routed, refused,          review},
    {"WatchCheckoutDiffStats",         handlers,        routed, refused,          observe},
    {"ListChangeRequestPage",          handlers,        routed, refused,          review},
    {"GetChangeRequest",               handlers,        routed, refused,          review},
    {"GetChangeRequestDiff",           handlers,        routed, refused,          review},
    {"PostChangeRequestComment",       handlers,        routed, refused,          review},
    {"GetChangeRequestRepository",     handlers,        routed, refused,          review},
    {"WatchCheckoutChangeRequest",     handlers,        routed, refused,          observe},
    {"WatchWorkspaceGitStatus",        handlers,        routed, refused,          review},
    // Visuals and previews.
    {"PublishVisual",                  handlers,        local,  own_chat,         never},
    {"WatchPreviews",                  handlers,        local,  refused,          never},
    // Agent accounts.
    {"ListAgentAccounts",              agent_accounts,  routed, any_chat,         observe},
    {"ActivateAgentAccount",           agent_accounts,  routed, refused,          admin},
    {"ForgetAgentAccount",             agent_accounts,  routed, refused,          admin},
    {"StartAgentLogin",                agent_accounts,  routed, refused,          admin},
    {"CompleteAgentLogin",             agent_accounts,  routed, refused,          admin},
    {"PollAgentLogin",                 agent_accounts,  routed, refused,          admin},
    {"CancelAgentLogin",               agent_accounts,  routed, refused,          admin},
    {"RelayAgentLoginCallback",        handlers,        routed, refused,          admin},
    // Design assets, the design broker and HTML pages.
    {"ReadDesignAsset",                design_asset,    routed, refused,          workspace},
    {"WriteDesignExport",              design_asset,    routed, refused,          workspace},
    {"WriteDesignCanvas",              design_asset,    routed, refused,          workspace},
    {"DesignOpen",                     design_broker,   local,  own_chat,         never},
    {"DesignScreenshot",               design_broker,   local,  own_chat,         never},
    {"DesignConsole",                  design_broker,   local,  own_chat,         never},
    {"DesignSelection",                design_broker,   local,  own_chat,         never},
    {"DesignReport",                   design_broker,   local,  refused,          never},
    {"DesignRespond",                  design_broker,   local,  refused,          never},
    {"WatchDesignRequests",            design_broker,   local,  refused,          never},
    {"PublishHtml",                    html,            local,  own_chat,         never},
    {"PreviewHtml",                    html,            local,  own_chat,         never},
    // Automations.
    {"ListAutomations",                automations,     routed, any_chat,         observe},
    {"WatchAutomations",               automations,     routed, refused,          observe},
    {"SaveAutomation",                 automations,     routed, refused,          admin},
    {"SetAutomationEnabled",           automations,     routed, refused,          admin},
    {"DeleteAutomation",               automations,     routed, refused,          admin},
    {"UpdateAutomationRun",            automations,     routed, refused,          drive},
    {"ListAutomationRuns",             automations,     routed, any_chat,         observe},
    {"ConfigureAutomations",           automations,     routed, refused,          admin},
    {"GetAutomationMemory",            automations,     routed, any_chat,         observe},
    {"SetAutomationMemory",            automations,     routed, own_chat_or_none, admin},
    {"ListAutomationPromptFiles",      automations,     routed, refused,          workspace},
    {"ProposeAutomationChange",        automations,     local,  own_chat_or_none, never},
    {"ResolveAutomationChange",        automations,     routed, refused,          admin},
    {"TestAutomationPreflight",        automations,     routed, refused,          admin},
    {"RunAutomation",                  automations,     routed, any_chat,         drive},
    {"CancelAutomationRun",            automations,     routed, refused,          drive},
    {"ReportAutomationResult",         automations,     local,  own_chat,         never},
    {"RescheduleAutomation",           automations,     local,  own_chat,         never},
    {"GetAutomationRunTools",          automations,     local,  own_chat,         never},
    {"ConnectAutomationIntegration",   automations,     routed, refused,          admin},
    {"DisconnectAutomationIntegration",automations,     routed, refused,          admin},
    {"StartAutomationIntegrationLogin",automations,     local,  refused,          never},
    {"PollAutomationIntegrationLogin", automations,     local,  refused,          never},
    {"ListLinearTeams",                automations,     routed, refused,          admin},
    // Voice.
    {"VoiceCapabilitiesV2",            voice,           routed, refused,          never},
    {"PrepareVoiceV2",                 voice,           routed, refused,          never},
    {"OwnVoiceV2",                     voice,           routed, refused,          never},
    {"NegotiateVoiceV2",               voice,           routed, refused,          never},
    {"ConfirmVoiceMediaV2",            voice,           routed, refused,          never},
    {"ReportVoiceMediaV2",             voice,           routed, refused,          never},
    {"StopVoiceV2",                    voice,           routed, refused,          never},
    {"CancelVoiceAttemptV2",           voice,           routed, refused,          never},
    // Remote access: this computer as host, and its paired computers.
    {"RemoteStatus",                   remote_host,     local,  refused,          never},
    {"SetRemoteAccess",                remote_host,     local,  refused,          never},
    {"BeginPairing",                   remote_host,     local,  refused,          never},
    {"CancelPairing",                  remote_host,     local,  refused,          never},
    {"WatchPairingRequests",           remote_host,     local,  refused,          never},
    {"ApprovePairing",                 remote_host,     local,  refused,          never},
    {"RejectPairing",                  remote_host,     local,  refused,          never},
    {"ListPairedDevices",              remote_host,     local,  refused,          never},
    {"UpdatePairedDevice",             remote_host,     local,  refused,          never},
    {"RevokePairedDevice",             remote_host,     local,  refused,          never},
    {"WatchRemotePresence",            remote_host,     local,  refused,          never},
    {"ListRemoteAudit",                remote_host,     local,  refused,          never},
    {"AddRemoteHost",                  remote_peers,    local,  refused,          never},
    {"ListRemoteHosts",                remote_peers,    local,  refused,          never},
    {"WatchRemoteHosts",               remote_peers,    local,  refused,          never},
    {"RemoveRemoteHost",               remote_peers,    local,  refused,          never},
    {"ListNearbyHosts",                remote_peers,    local,  refused,          never},
    {"WatchNearbyHosts",               remote_peers,    local,  refused,          never},
    // The product account.
    {"AuthStatus",                     product_account, local,  refused,          never},
    {"SignIn",                         product_account, local,  refused,          never},
    {"SignInHeadless",                 product_account, local,  refused,          never},
    {"CompleteSignIn",                 product_account, local,  refused,          never},
    {"SignOut",                        product_account, local,  refused,          never},
    {"ListOrgs",                       product_account, local,  refused,          never},
    {"CreateOrg",                      product_account, local,  refused,          never},
    {"SelectOrg",                      product_account, local,  refused,          never},
    // Computer use.
    {"ComputerUseStatus",              computer_use,    local,  refused,          never},
    {"SetComputerUseEnabled",          computer_use,    local,  refused,          never},
    {"SetComputerUsePersonalData",     computer_use,    local,  refused,          never},
    {"SetComputerUseClipboardSecrets", computer_use,    local,  refused,          never},
    {"WatchComputerUse",               computer_use,    local,  refused,          never},
    {"ComputerUseScreenshot",          computer_use,    local,  any_chat,         never},
    {"ComputerUseAction",              computer_use,    local,  any_chat,         never},
    {"ComputerUseApps",                computer_use,    local,  any_chat,         never},
    {"ComputerUseAppState",            computer_use,    local,  any_chat,         never},
    {"ComputerUseAppAction",           computer_use,    local,  any_chat,         never},
    {"ComputerUseDesktop",             computer_use,    local,  any_chat,         never},
    // Simulators.
    {"SimulatorsStatus",               simulators,      local,  refused,          never},
    {"WatchSimulators",                simulators,      local,  refused,          never},
    {"ConfigureSimulators",            simulators,      local,  refused,          never},
    {"RefreshSimulators",              simulators,      local,  any_chat,         never},
    {"OpenSimulator",                  simulators,      local,  any_chat,         never},
    {"ShutdownSimulator",              simulators,      local,  any_chat,         never},
    {"SimulatorScreenshot",            simulators,      local,  any_chat,         never},
    // The Cloud and the vault; the edge's GitHub listings.
    {"CloudStatus",                    cloud,           local,  refused,          never},
    {"CloudEnable",                    cloud,           local,  refused,          never},
    {"CloudDelete",                    cloud,           local,  refused,          never},
    {"CloudSessions",                  cloud,           local,  refused,          never},
    {"CloudSessionWake",               cloud,           local,  refused,          never},
    {"CloudSessionSleep",              cloud,           local,  refused,          never},
    {"CloudSessionDelete",             cloud,           local,  refused,          never},
    {"CloudUsage",                     cloud,           local,  refused,          never},
    {"VaultStatus",                    cloud,           local,  refused,          never},
    {"VaultConnectCodex",              cloud,           local,  refused,          never},
    {"VaultConnectClaude",             cloud,           local,  refused,          never},
    {"VaultPutApiKey",                 cloud,           local,  refused,          never},
    {"VaultAuthorize",                 cloud,           local,  refused,          never},
    {"VaultDisconnect",                cloud,           local,  refused,          never},
    {"VaultRevokeDevice",              cloud,           local,  refused,          never},
    {"GithubConnectStart",             cloud,           local,  refused,          never},
    {"GithubConnectPoll",              cloud,           local,  refused,          never},
    {"ListGithubRepos",                edge_listing,    routed, refused,          never},
    {"ListCloudBranches",              edge_listing,    local,  refused,          never},
    // Answered outside the dispatcher, or nowhere.
    {"StopEngine",                     managed_layer,   local,  refused,          never},
    {"QuiesceForSleep",                nowhere,         local,  refused,          never},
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

}  // namespace rovedizi::rpc
