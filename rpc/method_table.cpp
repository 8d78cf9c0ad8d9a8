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

// clang-format off
constexpr MethodRow kMethods[] = {
    // name                            served by        route   agent             paired device    effect   agent screen
    // Engine and sync state.
    {"EngineInfo",                     handlers,        local,  any_chat,         observe,         reads,   none},
    {"EngineReady",                    handlers,        local,  refused,          observe,         reads,   none},
    {"LocalDevice",                    handlers,        local,  any_chat,         observe,         reads,   none},
    {"GetMeshSettings",                handlers,        local,  any_chat,         never,           reads,   none},
    {"UpdateStatus",                   handlers,        routed, refused,          observe,         reads,   none},
    {"ApplyUpdate",                    handlers,        routed, refused,          admin,           changes, none},
    {"WatchTransfers",                 handlers,        local,  refused,          never,           reads,   none},
    // The registry.
    {"WatchChats",                     handlers,        local,  any_chat,         observe,         reads,   none},
    {"WatchSpaces",                    handlers,        local,  any_chat,         observe,         reads,   none},
    {"WatchDevices",                   handlers,        local,  any_chat,         observe,         reads,   none},
    {"WatchSessions",                  handlers,        local,  any_chat,         observe,         reads,   none},
    {"WatchSidebarPreferences",        handlers,        local,  any_chat,         observe,         reads,   none},
    {"WatchMeshSettings",              handlers,        local,  refused,          never,           reads,   none},
    // Mutate: its operation's row applies too.
    {"Mutate",                         handlers,        local,  any_chat,         drive,           changes, mutation},
    // Repositories, folders and worktrees.
    {"ResolveGitAvatars",              handlers,        routed, refused,          review,          changes, none},
    {"ListRepos",                      handlers,        routed, refused,          observe,         reads,   none},
    {"AddRepo",                        handlers,        routed, refused,          workspace,       changes, none},
    {"CreateRepo",                     handlers,        routed, refused,          workspace,       changes, none},
    {"CloneRepo",                      handlers,        routed, refused,          workspace,       changes, none},
    {"ListRefs",                       handlers,        routed, refused,          observe,         reads,   none},
    {"ListBranches",                   handlers,        routed, refused,          observe,         reads,   none},
    {"SwitchRef",                      handlers,        routed, refused,          workspace,       changes, none},
    {"ListGitHistory",                 handlers,        routed, refused,          review,          reads,   none},
    {"SearchGitHistory",               handlers,        routed, refused,          review,          reads,   none},
    {"FetchAll",                       handlers,        routed, refused,          workspace,       changes, none},
    {"GetWorktreeSettings",            handlers,        routed, refused,          observe,         reads,   none},
    {"SetWorktreeSettings",            handlers,        routed, refused,          admin,           changes, none},
    {"CreateWorktree",                 handlers,        routed, refused,          workspace,       changes, none},
    {"DeleteWorktree",                 handlers,        routed, refused,          workspace,       changes, none},
    // Chats, queue and delivery.
    {"QueueMessage",                   handlers,        routed, any_chat,         drive,           changes, message},
    {"QueueCommand",                   handlers,        routed, any_chat,         drive,           changes, command},
    {"UpdateQueuedMessage",            handlers,        routed, refused,          drive,           changes, none},
    {"MoveQueuedMessage",              handlers,        routed, refused,          drive,           changes, none},
    {"FocusChat",                      handlers,        local,  refused,          never,           changes, none},
    {"SetViewportFocus",               handlers,        local,  refused,          never,           changes, none},
    {"BeginQueuedMessageEdit",         handlers,        routed, refused,          drive,           changes, none},
    {"RenewQueuedMessageEdit",         handlers,        routed, refused,          drive,           changes, none},
    {"FinishQueuedMessageEdit",        handlers,        routed, refused,          drive,           changes, none},
    {"RemoveQueuedMessage",            handlers,        routed, refused,          drive,           changes, none},
    {"SendQueuedMessageNow",           handlers,        routed, refused,          drive,           changes, none},
    {"SteerQueuedMessageNow",          handlers,        routed, refused,          drive,           changes, none},
    {"UploadChunk",                    handlers,        routed, refused,          drive,           changes, none},
    {"UploadCommit",                   handlers,        routed, refused,          drive,           changes, none},
    {"ReadAttachmentChunk",            handlers,        routed, refused,          observe,         reads,   none},
    {"RelayCommand",                   handlers,        local,  refused,          never,           changes, none},
    {"RetryDelivery",                  handlers,        local,  refused,          never,           changes, none},
    {"FetchToolBlob",                  handlers,        local,  refused,          observe,         reads,   none},
    {"ForkSideChat",                   handlers,        routed, refused,          drive,           changes, none},
    {"SyncStatus",                     handlers,        local,  refused,          never,           reads,   none},
    {"ProbeSync",                      handlers,        local,  refused,          never,           changes, none},
    {"WatchQueue",                     handlers,        routed, refused,          observe,         reads,   none},
    {"WatchDocMessages",               handlers,        routed, any_chat,         observe,         reads,   none},
    // Harnesses, models and titles.
    {"ListHarnesses",                  handlers,        routed, any_chat,         observe,         reads,   none},
    {"SetHarnessEnabled",              handlers,        routed, refused,          admin,           changes, none},
    {"ListModels",                     handlers,        routed, any_chat,         observe,         reads,   none},
    {"ListSkills",                     handlers,        routed, refused,          observe,         reads,   none},
    {"ListCommands",                   handlers,        routed, refused,          observe,         reads,   none},
    {"GetTitleSettings",               handlers,        routed, refused,          observe,         reads,   none},
    {"SetTitleSettings",               handlers,        routed, refused,          admin,           changes, none},
    {"GetCommitCredit",                handlers,        routed, refused,          observe,         reads,   none},
    {"SetCommitCredit",                handlers,        routed, refused,          admin,           changes, none},
    {"RegenerateChatTitle",            handlers,        routed, refused,          drive,           changes, none},
    // Import and connectivity.
    {"LocalImportStatus",              handlers,        local,  refused,          never,           reads,   none},
    {"ImportLocalWorkspace",           handlers,        local,  refused,          never,           changes, none},
    {"WatchConnectivity",              handlers,        local,  refused,          never,           reads,   none},
    {"LimitResume",                    handlers,        routed, refused,          drive,           changes, none},
    // Agent installs and updates.
    {"InstallHarness",                 handlers,        routed, refused,          admin,           changes, none},
    {"CancelInstall",                  handlers,        routed, refused,          admin,           changes, none},
    {"WatchHarnessUpdates",            handlers,        routed, refused,          observe,         reads,   none},
    {"CheckHarnessUpdates",            handlers,        routed, refused,          admin,           changes, none},
    {"ApplyHarnessUpdate",             handlers,        routed, refused,          admin,           changes, none},
    {"CancelHarnessUpdate",            handlers,        routed, refused,          admin,           changes, none},
    {"DismissHarnessUpdate",           handlers,        routed, refused,          admin,           changes, none},
    {"SetHarnessUpdatePolicy",         handlers,        routed, refused,          admin,           changes, none},
    // Terminals and project actions.
    {"OpenTerminal",                   handlers,        routed, refused,          terminal,        changes, none},
    {"WriteTerminal",                  handlers,        routed, refused,          terminal,        changes, none},
    {"ResizeTerminal",                 handlers,        routed, refused,          terminal,        changes, none},
    {"SubscribeTerminal",              handlers,        routed, refused,          terminal,        changes, none},
    {"CloseTerminal",                  handlers,        routed, refused,          terminal,        changes, none},
    {"ListProjectActions",             handlers,        routed, refused,          workspace,       reads,   none},
    {"UpsertProjectAction",            handlers,        routed, refused,          admin,           changes, none},
    {"DeleteProjectAction",            handlers,        routed, refused,          admin,           changes, none},
    {"RunProjectAction",               handlers,        routed, refused,          workspace,       changes, none},
    {"TakeProjectActionSetup",         handlers,        routed, refused,          drive,           changes, none},
    // Workspace files and pickers.
    {"ListWorkspaceDirectory",         handlers,        routed, refused,          workspace,       reads,   none},
    {"ReadWorkspaceFile",              handlers,        routed, refused,          workspace,       reads,   none},
    {"ReadWorkspaceImage",             handlers,        routed, refused,          workspace,       reads,   none},
    {"WriteWorkspaceFile",             handlers,        routed, refused,          workspace,       changes, none},
    {"MoveWorkspaceEntry",             handlers,        routed, refused,          workspace,       changes, none},
    {"DeleteWorkspaceEntry",           handlers,        routed, refused,          workspace,       changes, none},
    {"WatchWorkspaceFiles",            handlers,        routed, refused,          workspace,       reads,   none},
    {"SearchWorkspaceFiles",           handlers,        routed, refused,          workspace,       reads,   none},
    {"SearchWorkspaceContent",         handlers,        routed, refused,          workspace,       reads,   none},
    {"WarmWorkspaceSearch",            handlers,        routed, refused,          workspace,       changes, none},
    {"ListFolders",                    handlers,        routed, refused,          workspace,       reads,   none},
    {"ListDrives",                     handlers,        routed, refused,          workspace,       reads,   none},
    {"SearchHomeFolders",              handlers,        routed, refused,          workspace,       changes, none},
    {"SearchFiles",                    handlers,        routed, refused,          workspace,       changes, none},
    {"ReleaseHomeFolderSearch",        handlers,        routed, refused,          workspace,       changes, none},
    // Diffs and change requests.
    {"GetCheckoutDiff",                handlers,        routed, refused,          review,          reads,   none},
    {"GetCheckoutFileDiffText",        handlers,        routed, refused,          review,          reads,   none},
    {"DiscardWorkingTree",             handlers,        routed, refused,          workspace,       changes, none},
    {"WatchCheckoutDiffs",             handlers,        routed, refused,          review,          reads,   none},
    {"WatchCheckoutDiffStats",         handlers,        routed, refused,          observe,         reads,   none},
    {"ListChangeRequestPage",          handlers,        routed, refused,          review,          reads,   none},
    {"GetChangeRequest",               handlers,        routed, refused,          review,          reads,   none},
    {"GetChangeRequestDiff",           handlers,        routed, refused,          review,          reads,   none},
    {"PostChangeRequestComment",       handlers,        routed, refused,          review,          changes, none},
    {"GetChangeRequestRepository",     handlers,        routed, refused,          review,          reads,   none},
    {"WatchCheckoutChangeRequest",     handlers,        routed, refused,          observe,         reads,   none},
    {"WatchWorkspaceGitStatus",        handlers,        routed, refused,          review,          reads,   none},
    // Visuals and previews.
    {"PublishVisual",                  handlers,        local,  own_chat,         never,           changes, none},
    {"WatchPreviews",                  handlers,        local,  refused,          never,           reads,   none},
    // Agent accounts.
    {"ListAgentAccounts",              agent_accounts,  routed, any_chat,         observe,         reads,   none},
    {"ActivateAgentAccount",           agent_accounts,  routed, refused,          admin,           changes, none},
    {"ForgetAgentAccount",             agent_accounts,  routed, refused,          admin,           changes, none},
    {"StartAgentLogin",                agent_accounts,  routed, refused,          admin,           changes, none},
    {"CompleteAgentLogin",             agent_accounts,  routed, refused,          admin,           changes, none},
    {"PollAgentLogin",                 agent_accounts,  routed, refused,          admin,           changes, none},
    {"CancelAgentLogin",               agent_accounts,  routed, refused,          admin,           changes, none},
    {"RelayAgentLoginCallback",        handlers,        routed, refused,          admin,           changes, none},
    // Design assets, the design broker and HTML pages.
    {"ReadDesignAsset",                design_asset,    routed, refused,          workspace,       reads,   none},
    {"WriteDesignExport",              design_asset,    routed, refused,          workspace,       changes, none},
    {"WriteDesignCanvas",              design_asset,    routed, refused,          workspace,       changes, none},
    {"DesignOpen",                     design_broker,   local,  own_chat,         never,           changes, none},
    {"DesignScreenshot",               design_broker,   local,  own_chat,         never,           changes, none},
    {"DesignConsole",                  design_broker,   local,  own_chat,         never,           changes, none},
    {"DesignSelection",                design_broker,   local,  own_chat,         never,           changes, none},
    {"DesignReport",                   design_broker,   local,  refused,          never,           changes, none},
    {"DesignRespond",                  design_broker,   local,  refused,          never,           changes, none},
    {"WatchDesignRequests",            design_broker,   local,  refused,          never,           reads,   none},
    {"PublishHtml",                    html,            local,  own_chat,         never,           changes, none},
    {"PreviewHtml",                    html,            local,  own_chat,         never,           changes, none},
    // Automations.
    {"ListAutomations",                automations,     routed, any_chat,         observe,         reads,   none},
    {"WatchAutomations",               automations,     routed, refused,          observe,         reads,   none},
    {"SaveAutomation",                 automations,     routed, refused,          admin,           changes, none},
    {"SetAutomationEnabled",           automations,     routed, refused,          admin,           changes, none},
    {"DeleteAutomation",               automations,     routed, refused,          admin,           changes, none},
    {"UpdateAutomationRun",            automations,     routed, refused,          drive,           changes, none},
    {"ListAutomationRuns",             automations,     routed, any_chat,         observe,         reads,   none},
    {"ConfigureAutomations",           automations,     routed, refused,          admin,           changes, none},
    {"GetAutomationMemory",            automations,     routed, any_chat,         observe,         reads,   none},
    {"SetAutomationMemory",            automations,     routed, own_chat_or_none, admin,           changes, none},
    {"ListAutomationPromptFiles",      automations,     routed, refused,          workspace,       reads,   none},
    {"ProposeAutomationChange",        automations,     local,  own_chat_or_none, never,           changes, none},
    {"ResolveAutomationChange",        automations,     routed, refused,          admin,           changes, none},
    {"TestAutomationPreflight",        automations,     routed, refused,          admin,           changes, none},
    {"RunAutomation",                  automations,     routed, any_chat,         drive,           changes, none},
    {"CancelAutomationRun",            automations,     routed, refused,          drive,           changes, none},
    {"ReportAutomationResult",         automations,     local,  own_chat,         never,           changes, none},
    {"RescheduleAutomation",           automations,     local,  own_chat,         never,           changes, none},
    {"GetAutomationRunTools",          automations,     local,  own_chat,         never,           reads,   none},
    {"ConnectAutomationIntegration",   automations,     routed, refused,          admin,           changes, none},
    {"DisconnectAutomationIntegration",automations,     routed, refused,          admin,           changes, none},
    {"StartAutomationIntegrationLogin",automations,     local,  refused,          never,           changes, none},
    {"PollAutomationIntegrationLogin", automations,     local,  refused,          never,           changes, none},
    {"ListLinearTeams",                automations,     routed, refused,          admin,           reads,   none},
    // Voice.
    {"VoiceCapabilitiesV2",            voice,           routed, refused,          never,           reads,   none},
    {"PrepareVoiceV2",                 voice,           routed, refused,          never,           changes, none},
    {"OwnVoiceV2",                     voice,           routed, refused,          never,           changes, none},
    {"NegotiateVoiceV2",               voice,           routed, refused,          never,           changes, none},
    {"ConfirmVoiceMediaV2",            voice,           routed, refused,          never,           changes, none},
    {"ReportVoiceMediaV2",             voice,           routed, refused,          never,           changes, none},
    {"StopVoiceV2",                    voice,           routed, refused,          never,           changes, none},
    {"CancelVoiceAttemptV2",           voice,           routed, refused,          never,           changes, none},
    // Remote access: this computer as host, and its paired computers.
    {"RemoteStatus",                   remote_host,     local,  refused,          never,           reads,   none},
    {"SetRemoteAccess",                remote_host,     local,  refused,          never,           changes, none},
    {"BeginPairing",                   remote_host,     local,  refused,          never,           changes, none},
    {"CancelPairing",                  remote_host,     local,  refused,          never,           changes, none},
    {"WatchPairingRequests",           remote_host,     local,  refused,          never,           reads,   none},
    {"ApprovePairing",                 remote_host,     local,  refused,          never,           changes, none},
    {"RejectPairing",                  remote_host,     local,  refused,          never,           changes, none},
    {"ListPairedDevices",              remote_host,     local,  refused,          never,           reads,   none},
    {"UpdatePairedDevice",             remote_host,     local,  refused,          never,           changes, none},
    {"RevokePairedDevice",             remote_host,     local,  refused,          never,           changes, none},
    {"WatchRemotePresence",            remote_host,     local,  refused,          never,           reads,   none},
    {"ListRemoteAudit",                remote_host,     local,  refused,          never,           reads,   none},
    {"AddRemoteHost",                  remote_peers,    local,  refused,          never,           changes, none},
    {"ListRemoteHosts",                remote_peers,    local,  refused,          never,           reads,   none},
    {"WatchRemoteHosts",               remote_peers,    local,  refused,          never,           reads,   none},
    {"RemoveRemoteHost",               remote_peers,    local,  refused,          never,           changes, none},
    {"ListNearbyHosts",                remote_peers,    local,  refused,          never,           reads,   none},
    {"WatchNearbyHosts",               remote_peers,    local,  refused,          never,           reads,   none},
    // The product account.
    {"AuthStatus",                     product_account, local,  refused,          never,           reads,   none},
    {"SignIn",                         product_account, local,  refused,          never,           changes, none},
    {"SignInHeadless",                 product_account, local,  refused,          never,           changes, none},
    {"CompleteSignIn",                 product_account, local,  refused,          never,           changes, none},
    {"SignOut",                        product_account, local,  refused,          never,           changes, none},
    {"ListOrgs",                       product_account, local,  refused,          never,           reads,   none},
    {"CreateOrg",                      product_account, local,  refused,          never,           changes, none},
    {"SelectOrg",                      product_account, local,  refused,          never,           changes, none},
    // Computer use.
    {"ComputerUseStatus",              computer_use,    local,  refused,          never,           reads,   caller},
    {"SetComputerUseEnabled",          computer_use,    local,  refused,          never,           changes, none},
    {"SetComputerUsePersonalData",     computer_use,    local,  refused,          never,           changes, none},
    {"SetComputerUseClipboardSecrets", computer_use,    local,  refused,          never,           changes, none},
    {"WatchComputerUse",               computer_use,    local,  refused,          never,           reads,   none},
    {"ComputerUseScreenshot",          computer_use,    local,  any_chat,         never,           changes, caller},
    {"ComputerUseAction",              computer_use,    local,  any_chat,         never,           changes, caller},
    {"ComputerUseApps",                computer_use,    local,  any_chat,         never,           changes, caller},
    {"ComputerUseAppState",            computer_use,    local,  any_chat,         never,           changes, caller},
    {"ComputerUseAppAction",           computer_use,    local,  any_chat,         never,           changes, caller},
    {"ComputerUseDesktop",             computer_use,    local,  any_chat,         never,           changes, caller},
    // Simulators.
    {"SimulatorsStatus",               simulators,      local,  refused,          never,           reads,   none},
    {"WatchSimulators",                simulators,      local,  refused,          never,           reads,   none},
    {"ConfigureSimulators",            simulators,      local,  refused,          never,           changes, none},
    {"RefreshSimulators",              simulators,      local,  any_chat,         never,           changes, none},
    {"OpenSimulator",                  simulators,      local,  any_chat,         never,           changes, caller},
    {"ShutdownSimulator",              simulators,      local,  any_chat,         never,           changes, none},
    {"SimulatorScreenshot",            simulators,      local,  any_chat,         never,           changes, none},
    // The Cloud and the vault; the edge's GitHub listings.
    {"CloudStatus",                    cloud,           local,  refused,          never,           reads,   none},
    {"CloudEnable",                    cloud,           local,  refused,          never,           changes, none},
    {"CloudDelete",                    cloud,           local,  refused,          never,           changes, none},
    {"CloudSessions",                  cloud,           local,  refused,          never,           reads,   none},
    {"CloudSessionWake",               cloud,           local,  refused,          never,           changes, none},
    {"CloudSessionSleep",              cloud,           local,  refused,          never,           changes, none},
    {"CloudSessionDelete",             cloud,           local,  refused,          never,           changes, none},
    {"CloudUsage",                     cloud,           local,  refused,          never,           reads,   none},
    {"VaultStatus",                    cloud,           local,  refused,          never,           reads,   none},
    {"VaultConnectCodex",              cloud,           local,  refused,          never,           changes, none},
    {"VaultConnectClaude",             cloud,           local,  refused,          never,           changes, none},
    {"VaultPutApiKey",                 cloud,           local,  refused,          never,           changes, none},
    {"VaultAuthorize",                 cloud,           local,  refused,          never,           changes, none},
    {"VaultDisconnect",                cloud,           local,  refused,          never,           changes, none},
    {"VaultRevokeDevice",              cloud,           local,  refused,          never,           changes, none},
    {"GithubConnectStart",             cloud,           local,  refused,          never,           changes, none},
    {"GithubConnectPoll",              cloud,           local,  refused,          never,           changes, none},
    {"ListGithubRepos",                edge_listing,    routed, refused,          never,           reads,   none},
    {"ListCloudBranches",              edge_listing,    local,  refused,          never,           reads,   none},
    // Answered outside the dispatcher, or nowhere.
    {"StopEngine",                     managed_layer,   local,  refused,          never,           changes, none},
    {"QuiesceForSleep",                nowhere,         local,  refused,          never,           changes, none},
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
