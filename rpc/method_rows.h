/*
 * Holds the method rows in one constant array and builds from it the compile-time tools that turn
 * a spelt name into its row or stop the build. `method_row` scans the array and hands back an
 * optional copy. `MethodId` scans once, when it is made, and keeps just the row's position, from
 * which it reads the row later, at run time too. `MethodName` carries a name through a template
 * argument. The `holds_` checks set a caller's table against the rows, so adding a row or moving
 * it to another group can fail a static_assert built on them. The order of the array gives
 * `MethodId` its numbers.
 */
#pragma once

// The method table's rows as data the compiler reads: a row for every RPC method the engine
// answers (see method_table.h for what each column says). A handler that needs a fact of its
// method's row at compile time, such as the params record it reads, takes it from here through
// `method_row`, so the row stays the one place that says it. The run-time lookups of
// method_table.h are built from the same rows.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>

#include "rpc/method_table.h"

namespace rovedizi::rpc {

namespace method_rows_data {

using enum Served;
using enum Route;
using enum AgentUse;
using enum PairedScope;
using enum Effect;
using enum AgentScreen;
using enum GroupStep;
using R = ParamsRecord;
using P = ProgramIn;

// Takes whatever defaults `Relay` itself declares, so a change to those defaults reaches each row
// that names `call`, while rows made with `call_for` keep their own number. The local rows whose
// names begin with Watch use this value too, `WatchChats` for one. The relay column alone
// therefore does not tell whether a method is a watch; the streaming values below stand on routed
// rows only.
inline constexpr Relay call{};
// Makes the relay value for a row that states its own number of seconds. The number is held in 16
// bits, so 65535 is the greatest it can carry; the rows use from 65 (`PrepareVoiceV2`) to 1200
// (`ApplyHarnessUpdate`). Being consteval, it needs a number known to the compiler, and no call to
// it is left in the program.
consteval Relay call_for(std::uint16_t seconds) {
  // The kind is given outright and does not lean on the defaults that `call` uses. It has to be
  // qualified, because the bare word `call` in this namespace is the `Relay` constant above and
  // not the enumerator. `call_for(900)`, as on the `CloneRepo` row, gives the kind
  // `RelayKind::call` with 900 in the seconds.
  return Relay{RelayKind::call, seconds};
}
// The seconds are 0 here and in the next value, so the two streaming values differ in their kind
// alone. Code that reads the seconds of a relay has to look at the kind first, since a 0 on these
// rows comes with a stream and is not a number that a row chose with `call_for`.
inline constexpr Relay stream{RelayKind::stream, 0};
// Four rows use this kind: `WatchHarnessUpdates`, `WatchCheckoutChangeRequest`,
// `WatchWorkspaceGitStatus` and `OwnVoiceV2`. The last is marked `changes` where the other three
// are marked `reads`, so the relay kind of a row says nothing about its effect column, and neither
// may be worked out from the other.
inline constexpr Relay stream_after_reply{RelayKind::stream_after_first_reply, 0};

// clang-format off
inline constexpr auto kRows = std::to_array<MethodRow>({
    // name                            served by        route   agent             paired device    effect   agent screen  group step      relay               params record       program
    // Engine and sync state.
    {"EngineInfo",                     handlers,        local,  any_chat,         observe,         reads,   none,         plain,          call},
    {"EngineReady",                    handlers,        local,  refused,          observe,         reads,   none,         plain,          call},
    {"LocalDevice",                    handlers,        local,  any_chat,         observe,         reads,   none,         plain,          call},
    {"GetMeshSettings",                handlers,        local,  any_chat,         never,           reads,   none,         plain,          call},
    {"UpdateStatus",                   handlers,        routed, refused,          observe,         reads,   none,         plain,          stream},
    {"ApplyUpdate",                    handlers,        routed, refused,          admin,           changes, none,         plain,          call_for(900)},
    {"WatchTransfers",                 handlers,        local,  refused,          never,           reads,   none,         plain,          call},
    // The registry.
    {"WatchChats",                     handlers,        local,  any_chat,         observe,         reads,   none,         plain,          call},
    {"WatchSpaces",                    handlers,        local,  any_chat,         observe,         reads,   none,         plain,          call},
    {"WatchDevices",                   handlers,        local,  any_chat,         observe,         reads,   none,         plain,          call},
    {"WatchSessions",                  handlers,        local,  any_chat,         observe,         reads,   none,         plain,          call},
    {"WatchSidebarPreferences",        handlers,        local,  any_chat,         observe,         reads,   none,         plain,          call},
    {"WatchMeshSettings",              handlers,        local,  refused,          never,           reads,   none,         plain,          call},
    // Mutate: its operation's row applies too.
    {"Mutate",                         handlers,        local,  any_chat,         drive,           changes, mutation,     plain,          call},
    // Repositories, folders and worktrees.
    {"ResolveGitAvatars",              handlers,        routed, refused,          review,          changes, none,         plain,          call},
    {"ListRepos",                      handlers,        routed, refused,          observe,         reads,   none,         plain,          call},
    {"AddRepo",                        handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    {"CreateRepo",                     handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    {"CloneRepo",                      handlers,        routed, refused,          workspace,       changes, none,         plain,          call_for(900)},
    {"ListRefs",                       handlers,        routed, refused,          observe,         reads,   none,         plain,          call},
    {"ListBranches",                   handlers,        routed, refused,          observe,         reads,   none,         plain,          call},
    {"SwitchRef",                      handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    {"ListGitHistory",                 handlers,        routed, refused,          review,          reads,   none,         plain,          call},
    {"SearchGitHistory",               handlers,        routed, refused,          review,          reads,   none,         plain,          call},
    {"FetchAll",                       handlers,        routed, refused,          workspace,       changes, none,         plain,          call_for(900)},
    {"GetWorktreeSettings",            handlers,        routed, refused,          observe,         reads,   none,         plain,          call},
    {"SetWorktreeSettings",            handlers,        routed, refused,          admin,           changes, none,         plain,          call},
    {"CreateWorktree",                 handlers,        routed, refused,          workspace,       changes, none,         plain,          call_for(120)},
    {"DeleteWorktree",                 handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    // Chats, queue and delivery.
    {"QueueMessage",                   handlers,        routed, any_chat,         drive,           changes, message,      plain,          call,               R::queue_message},
    {"QueueCommand",                   handlers,        routed, any_chat,         drive,           changes, command,      plain,          call,               R::queue_command,   P::run_mcp_server},
    {"UpdateQueuedMessage",            handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    {"MoveQueuedMessage",              handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    {"FocusChat",                      handlers,        local,  refused,          never,           changes, none,         plain,          call},
    {"SetViewportFocus",               handlers,        local,  refused,          never,           changes, none,         plain,          call},
    {"BeginQueuedMessageEdit",         handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    {"RenewQueuedMessageEdit",         handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    {"FinishQueuedMessageEdit",        handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    {"RemoveQueuedMessage",            handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    {"SendQueuedMessageNow",           handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    {"SteerQueuedMessageNow",          handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    {"UploadChunk",                    handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    {"UploadCommit",                   handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    {"ReadAttachmentChunk",            handlers,        routed, refused,          observe,         reads,   none,         plain,          call},
    {"RelayCommand",                   handlers,        local,  refused,          never,           changes, none,         plain,          call},
    {"RetryDelivery",                  handlers,        local,  refused,          never,           changes, none,         plain,          call},
    {"FetchToolBlob",                  handlers,        local,  refused,          observe,         reads,   none,         plain,          call},
    {"ForkSideChat",                   handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    {"SyncStatus",                     handlers,        local,  refused,          never,           reads,   none,         plain,          call},
    {"ProbeSync",                      handlers,        local,  refused,          never,           changes, none,         plain,          call},
    {"WatchQueue",                     handlers,        routed, refused,          observe,         reads,   none,         plain,          stream},
    {"WatchDocMessages",               handlers,        routed, any_chat,         observe,         reads,   none,         plain,          stream,             R::chat},
    // Harnesses, models and titles.
    {"ListHarnesses",                  handlers,        routed, any_chat,         observe,         reads,   none,         plain,          call},
    {"SetHarnessEnabled",              handlers,        routed, refused,          admin,           changes, none,         plain,          call},
    {"ListModels",                     handlers,        routed, any_chat,         observe,         reads,   none,         plain,          call_for(100)},
    {"ListSkills",                     handlers,        routed, refused,          observe,         reads,   none,         plain,          call},
    {"ListCommands",                   handlers,        routed, refused,          observe,         reads,   none,         plain,          call_for(100)},
    {"GetTitleSettings",               handlers,        routed, refused,          observe,         reads,   none,         plain,          call},
    {"SetTitleSettings",               handlers,        routed, refused,          admin,           changes, none,         plain,          call},
    {"GetCommitCredit",                handlers,        routed, refused,          observe,         reads,   none,         plain,          call},
    {"SetCommitCredit",                handlers,        routed, refused,          admin,           changes, none,         plain,          call},
    {"RegenerateChatTitle",            handlers,        routed, refused,          drive,           changes, none,         plain,          call_for(120)},
    // Import and connectivity.
    {"LocalImportStatus",              handlers,        local,  refused,          never,           reads,   none,         plain,          call},
    {"ImportLocalWorkspace",           handlers,        local,  refused,          never,           changes, none,         plain,          call},
    {"WatchConnectivity",              handlers,        local,  refused,          never,           reads,   none,         plain,          call},
    {"LimitResume",                    handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    // Agent installs and updates.
    {"InstallHarness",                 handlers,        routed, refused,          admin,           changes, none,         plain,          call_for(900)},
    {"CancelInstall",                  handlers,        routed, refused,          admin,           changes, none,         plain,          call},
    {"WatchHarnessUpdates",            handlers,        routed, refused,          observe,         reads,   none,         plain,          stream_after_reply},
    {"CheckHarnessUpdates",            handlers,        routed, refused,          admin,           changes, none,         plain,          call_for(240)},
    {"ApplyHarnessUpdate",             handlers,        routed, refused,          admin,           changes, none,         plain,          call_for(1200)},
    {"CancelHarnessUpdate",            handlers,        routed, refused,          admin,           changes, none,         plain,          call},
    {"DismissHarnessUpdate",           handlers,        routed, refused,          admin,           changes, none,         plain,          call},
    {"SetHarnessUpdatePolicy",         handlers,        routed, refused,          admin,           changes, none,         plain,          call},
    // Terminals and project actions.
    {"OpenTerminal",                   handlers,        routed, refused,          terminal,        changes, none,         plain,          call},
    {"WriteTerminal",                  handlers,        routed, refused,          terminal,        changes, none,         plain,          call},
    {"ResizeTerminal",                 handlers,        routed, refused,          terminal,        changes, none,         plain,          call},
    {"SubscribeTerminal",              handlers,        routed, refused,          terminal,        changes, none,         plain,          stream},
    {"CloseTerminal",                  handlers,        routed, refused,          terminal,        changes, none,         plain,          call},
    {"ListProjectActions",             handlers,        routed, refused,          workspace,       reads,   none,         plain,          call},
    {"UpsertProjectAction",            handlers,        routed, refused,          admin,           changes, none,         plain,          call,               R::none,            P::command},
    {"DeleteProjectAction",            handlers,        routed, refused,          admin,           changes, none,         plain,          call},
    {"RunProjectAction",               handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    {"TakeProjectActionSetup",         handlers,        routed, refused,          drive,           changes, none,         plain,          call},
    // Workspace files and pickers.
    {"ListWorkspaceDirectory",         handlers,        routed, refused,          workspace,       reads,   none,         plain,          call},
    {"ReadWorkspaceFile",              handlers,        routed, refused,          workspace,       reads,   none,         plain,          call},
    {"ReadWorkspaceImage",             handlers,        routed, refused,          workspace,       reads,   none,         plain,          call},
    {"WriteWorkspaceFile",             handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    {"MoveWorkspaceEntry",             handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    {"DeleteWorkspaceEntry",           handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    {"WatchWorkspaceFiles",            handlers,        routed, refused,          workspace,       reads,   none,         plain,          stream},
    {"SearchWorkspaceFiles",           handlers,        routed, refused,          workspace,       reads,   none,         plain,          call},
    {"SearchWorkspaceContent",         handlers,        routed, refused,          workspace,       reads,   none,         plain,          call},
    {"WarmWorkspaceSearch",            handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    {"ListFolders",                    handlers,        routed, refused,          workspace,       reads,   none,         plain,          call},
    {"ListDrives",                     handlers,        routed, refused,          workspace,       reads,   none,         plain,          call},
    {"SearchHomeFolders",              handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    {"SearchFiles",                    handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    {"ReleaseHomeFolderSearch",        handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    // Diffs and change requests.
    {"GetCheckoutDiff",                handlers,        routed, refused,          review,          reads,   none,         plain,          call},
    {"GetCheckoutFileDiffText",        handlers,        routed, refused,          review,          reads,   none,         plain,          call},
    {"DiscardWorkingTree",             handlers,        routed, refused,          workspace,       changes, none,         plain,          call},
    {"WatchCheckoutDiffs",             handlers,        routed, refused,          review,          reads,   none,         plain,          stream},
    {"WatchCheckoutDiffStats",         handlers,        routed, refused,          observe,         reads,   none,         plain,          stream},
    {"ListChangeRequestPage",          handlers,        routed, refused,          review,          reads,   none,         plain,          call},
    {"GetChangeRequest",               handlers,        routed, refused,          review,          reads,   none,         plain,          call},
    {"GetChangeRequestDiff",           handlers,        routed, refused,          review,          reads,   none,         plain,          call},
    {"PostChangeRequestComment",       handlers,        routed, refused,          review,          changes, none,         plain,          call},
    {"GetChangeRequestRepository",     handlers,        routed, refused,          review,          reads,   none,         plain,          call},
    {"WatchCheckoutChangeRequest",     handlers,        routed, refused,          observe,         reads,   none,         plain,          stream_after_reply},
    {"WatchWorkspaceGitStatus",        handlers,        routed, refused,          review,          reads,   none,         plain,          stream_after_reply},
    // Visuals and previews.
    {"PublishVisual",                  handlers,        local,  own_chat,         never,           changes, none,         plain,          call,               R::publish_visual},
    {"WatchPreviews",                  handlers,        local,  refused,          never,           reads,   none,         plain,          call},
    // Agent accounts.
    {"ListAgentAccounts",              agent_accounts,  routed, any_chat,         observe,         reads,   none,         plain,          call},
    {"ActivateAgentAccount",           agent_accounts,  routed, refused,          admin,           changes, none,         account_change, call},
    {"ForgetAgentAccount",             agent_accounts,  routed, refused,          admin,           changes, none,         account_change, call},
    {"StartAgentLogin",                agent_accounts,  routed, refused,          admin,           changes, none,         plain,          call},
    {"CompleteAgentLogin",             agent_accounts,  routed, refused,          admin,           changes, none,         account_change, call},
    {"PollAgentLogin",                 agent_accounts,  routed, refused,          admin,           changes, none,         plain,          call},
    {"CancelAgentLogin",               agent_accounts,  routed, refused,          admin,           changes, none,         plain,          call},
    {"RelayAgentLoginCallback",        handlers,        routed, refused,          admin,           changes, none,         plain,          call},
    // Design assets, the design broker and HTML pages.
    {"ReadDesignAsset",                design_asset,    routed, refused,          workspace,       reads,   none,         plain,          call},
    {"WriteDesignExport",              design_asset,    routed, refused,          workspace,       changes, none,         plain,          call},
    {"WriteDesignCanvas",              design_asset,    routed, refused,          workspace,       changes, none,         plain,          call},
    {"DesignOpen",                     design_broker,   local,  own_chat,         never,           changes, none,         plain,          call,               R::design_open},
    {"DesignScreenshot",               design_broker,   local,  own_chat,         never,           changes, none,         plain,          call,               R::design_screenshot},
    {"DesignConsole",                  design_broker,   local,  own_chat,         never,           changes, none,         plain,          call,               R::design_console},
    {"DesignSelection",                design_broker,   local,  own_chat,         never,           changes, none,         plain,          call,               R::chat},
    {"DesignReport",                   design_broker,   local,  refused,          never,           changes, none,         plain,          call},
    {"DesignRespond",                  design_broker,   local,  refused,          never,           changes, none,         plain,          call},
    {"WatchDesignRequests",            design_broker,   local,  refused,          never,           reads,   none,         plain,          call},
    {"PublishHtml",                    html,            local,  own_chat,         never,           changes, none,         plain,          call,               R::publish_html},
    {"PreviewHtml",                    html,            local,  own_chat,         never,           changes, none,         plain,          call,               R::preview_html},
    // Automations.
    {"ListAutomations",                automations,     routed, any_chat,         observe,         reads,   none,         plain,          call},
    {"WatchAutomations",               automations,     routed, refused,          observe,         reads,   none,         plain,          stream},
    {"SaveAutomation",                 automations,     routed, refused,          admin,           changes, none,         plain,          call,               R::none,            P::automation},
    {"SetAutomationEnabled",           automations,     routed, refused,          admin,           changes, none,         plain,          call},
    {"DeleteAutomation",               automations,     routed, refused,          admin,           changes, none,         plain,          call},
    {"UpdateAutomationRun",            automations,     routed, refused,          drive,           changes, none,         plain,          call},
    {"ListAutomationRuns",             automations,     routed, any_chat,         observe,         reads,   none,         plain,          call},
    {"ConfigureAutomations",           automations,     routed, refused,          admin,           changes, none,         plain,          call},
    {"GetAutomationMemory",            automations,     routed, any_chat,         observe,         reads,   none,         plain,          call},
    {"SetAutomationMemory",            automations,     routed, own_chat_or_none, admin,           changes, none,         plain,          call,               R::automation_memory},
    {"ListAutomationPromptFiles",      automations,     routed, refused,          workspace,       reads,   none,         plain,          call},
    {"ProposeAutomationChange",        automations,     local,  own_chat_or_none, never,           changes, none,         plain,          call,               R::automation_propose},
    {"ResolveAutomationChange",        automations,     routed, refused,          admin,           changes, none,         plain,          call},
    {"TestAutomationPreflight",        automations,     routed, refused,          admin,           changes, none,         plain,          call,               R::none,            P::automation_preflight},
    {"RunAutomation",                  automations,     routed, any_chat,         drive,           changes, origin,       plain,          call,               R::automation_run},
    {"CancelAutomationRun",            automations,     routed, refused,          drive,           changes, none,         plain,          call},
    {"ReportAutomationResult",         automations,     local,  own_chat,         never,           changes, none,         plain,          call,               R::automation_report},
    {"RescheduleAutomation",           automations,     local,  own_chat,         never,           changes, none,         plain,          call,               R::automation_reschedule},
    {"GetAutomationRunTools",          automations,     local,  own_chat,         never,           reads,   none,         plain,          call,               R::run_tools},
    {"ConnectAutomationIntegration",   automations,     routed, refused,          admin,           changes, none,         plain,          call},
    {"DisconnectAutomationIntegration",automations,     routed, refused,          admin,           changes, none,         plain,          call},
    {"StartAutomationIntegrationLogin",automations,     local,  refused,          never,           changes, none,         plain,          call},
    {"PollAutomationIntegrationLogin", automations,     local,  refused,          never,           changes, none,         plain,          call},
    {"ListLinearTeams",                automations,     routed, refused,          admin,           reads,   none,         plain,          call},
    // Voice.
    {"VoiceCapabilitiesV2",            voice,           routed, refused,          never,           reads,   none,         plain,          call},
    {"PrepareVoiceV2",                 voice,           routed, refused,          never,           changes, none,         plain,          call_for(65)},
    {"OwnVoiceV2",                     voice,           routed, refused,          never,           changes, none,         plain,          stream_after_reply},
    {"NegotiateVoiceV2",               voice,           routed, refused,          never,           changes, none,         plain,          call_for(95)},
    {"ConfirmVoiceMediaV2",            voice,           routed, refused,          never,           changes, none,         plain,          call},
    {"ReportVoiceMediaV2",             voice,           routed, refused,          never,           changes, none,         plain,          call},
    {"StopVoiceV2",                    voice,           routed, refused,          never,           changes, none,         plain,          call},
    {"CancelVoiceAttemptV2",           voice,           routed, refused,          never,           changes, none,         plain,          call},
    // Remote access: this computer as host, and its paired computers.
    {"RemoteStatus",                   remote_host,     local,  refused,          never,           reads,   none,         plain,          call},
    {"SetRemoteAccess",                remote_host,     local,  refused,          never,           changes, none,         plain,          call},
    {"BeginPairing",                   remote_host,     local,  refused,          never,           changes, none,         plain,          call},
    {"CancelPairing",                  remote_host,     local,  refused,          never,           changes, none,         plain,          call},
    {"WatchPairingRequests",           remote_host,     local,  refused,          never,           reads,   none,         plain,          call},
    {"ApprovePairing",                 remote_host,     local,  refused,          never,           changes, none,         plain,          call},
    {"RejectPairing",                  remote_host,     local,  refused,          never,           changes, none,         plain,          call},
    {"ListPairedDevices",              remote_host,     local,  refused,          never,           reads,   none,         plain,          call},
    {"UpdatePairedDevice",             remote_host,     local,  refused,          never,           changes, none,         plain,          call},
    {"RevokePairedDevice",             remote_host,     local,  refused,          never,           changes, none,         plain,          call},
    {"WatchRemotePresence",            remote_host,     local,  refused,          never,           reads,   none,         plain,          call},
    {"ListRemoteAudit",                remote_host,     local,  refused,          never,           reads,   none,         plain,          call},
    {"AddRemoteHost",                  remote_peers,    local,  refused,          never,           changes, none,         plain,          call},
    {"ListRemoteHosts",                remote_peers,    local,  refused,          never,           reads,   none,         plain,          call},
    {"WatchRemoteHosts",               remote_peers,    local,  refused,          never,           reads,   none,         plain,          call},
    {"RemoveRemoteHost",               remote_peers,    local,  refused,          never,           changes, none,         plain,          call},
    {"ListNearbyHosts",                remote_peers,    local,  refused,          never,           reads,   none,         plain,          call},
    {"WatchNearbyHosts",               remote_peers,    local,  refused,          never,           reads,   none,         plain,          call},
    // The product account.
    {"AuthStatus",                     product_account, local,  refused,          never,           reads,   none,         plain,          call},
    {"SignIn",                         product_account, local,  refused,          never,           changes, none,         plain,          call},
    {"SignInHeadless",                 product_account, local,  refused,          never,           changes, none,         plain,          call},
    {"CompleteSignIn",                 product_account, local,  refused,          never,           changes, none,         plain,          call},
    {"SignOut",                        product_account, local,  refused,          never,           changes, none,         account_change, call},
    {"ListOrgs",                       product_account, local,  refused,          never,           reads,   none,         plain,          call},
    {"CreateOrg",                      product_account, local,  refused,          never,           changes, none,         plain,          call},
    {"SelectOrg",                      product_account, local,  refused,          never,           changes, none,         account_change, call},
    // Computer use.
    {"ComputerUseStatus",              computer_use,    local,  refused,          never,           reads,   caller,       plain,          call},
    {"SetComputerUseEnabled",          computer_use,    local,  refused,          never,           changes, none,         plain,          call},
    {"SetComputerUsePersonalData",     computer_use,    local,  refused,          never,           changes, none,         plain,          call},
    {"SetComputerUseClipboardSecrets", computer_use,    local,  refused,          never,           changes, none,         plain,          call},
    {"WatchComputerUse",               computer_use,    local,  refused,          never,           reads,   none,         plain,          call},
    {"ComputerUseScreenshot",          computer_use,    local,  any_chat,         never,           changes, caller,       plain,          call,               R::look},
    {"ComputerUseAction",              computer_use,    local,  any_chat,         never,           changes, caller,       plain,          call,               R::act},
    {"ComputerUseApps",                computer_use,    local,  any_chat,         never,           changes, caller,       plain,          call,               R::look},
    {"ComputerUseAppState",            computer_use,    local,  any_chat,         never,           changes, caller,       plain,          call,               R::app},
    {"ComputerUseAppAction",           computer_use,    local,  any_chat,         never,           changes, caller,       plain,          call,               R::app_act},
    {"ComputerUseDesktop",             computer_use,    local,  any_chat,         never,           changes, caller,       plain,          call,               R::desktop},
    // Simulators.
    {"SimulatorsStatus",               simulators,      local,  refused,          never,           reads,   none,         plain,          call},
    {"WatchSimulators",                simulators,      local,  refused,          never,           reads,   none,         plain,          call},
    {"ConfigureSimulators",            simulators,      local,  refused,          never,           changes, none,         plain,          call},
    {"RefreshSimulators",              simulators,      local,  any_chat,         never,           changes, simulator,    plain,          call,               R::agent},
    {"OpenSimulator",                  simulators,      local,  any_chat,         never,           changes, simulator,    plain,          call,               R::simulator_device},
    {"ShutdownSimulator",              simulators,      local,  any_chat,         never,           changes, simulator,    plain,          call,               R::simulator_device},
    {"SimulatorScreenshot",            simulators,      local,  any_chat,         never,           changes, simulator,    plain,          call,               R::simulator_device},
    // The Cloud and the vault; the edge's GitHub listings.
    {"CloudStatus",                    cloud,           local,  refused,          never,           reads,   none,         plain,          call},
    {"CloudEnable",                    cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"CloudDelete",                    cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"CloudSessions",                  cloud,           local,  refused,          never,           reads,   none,         plain,          call},
    {"CloudSessionWake",               cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"CloudSessionSleep",              cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"CloudSessionDelete",             cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"CloudUsage",                     cloud,           local,  refused,          never,           reads,   none,         plain,          call},
    {"VaultStatus",                    cloud,           local,  refused,          never,           reads,   none,         plain,          call},
    {"VaultConnectCodex",              cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"VaultConnectClaude",             cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"VaultPutApiKey",                 cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"VaultAuthorize",                 cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"VaultDisconnect",                cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"VaultRevokeDevice",              cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"GithubConnectStart",             cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"GithubConnectPoll",              cloud,           local,  refused,          never,           changes, none,         plain,          call},
    {"ListGithubRepos",                edge_listing,    routed, refused,          never,           reads,   none,         github_listing, call},
    {"ListCloudBranches",              edge_listing,    local,  refused,          never,           reads,   none,         plain,          call},
    // Answered outside the dispatcher, or nowhere.
    {"StopEngine",                     managed_layer,   local,  refused,          never,           changes, none,         plain,          call},
    {"QuiesceForSleep",                nowhere,         local,  refused,          never,           changes, none,         plain,          call},
});
// clang-format on

}  // namespace method_rows_data

// A reference to the array, not a second copy, so a row has one address under either name. The
// rows stay in their own namespace because the bare column words, such as `local`, `reads` and
// `none`, would otherwise spill into `rovedizi::rpc`. `ParamsRecord` and `ProgramIn` are reached
// through `R` and `P`, which keeps `R::none` apart from the `none` of the agent screen column. A
// row may leave off its last columns, which then take the defaults of `MethodRow`; one that names
// a program but no record writes `R::none` to hold the place, as `SaveAutomation` does.
inline constexpr const auto& kMethodRows = method_rows_data::kRows;

// The row named `name`, or none when no row has that name. Compared byte for byte, as the
// run-time lookup compares.
consteval std::optional<MethodRow> method_row(std::string_view name) {
  // Walks the rows in table order and stops at the first match. `MethodId::index_of` walks the
  // same way, so both lookups settle on the same row for a given name. The scan is linear, which
  // costs build time only, since the function cannot be called at run time.
  for (const MethodRow& row : kMethodRows) {
    // Length and letter case both count: "queuemessage" and "QueueMessage " each miss the row that
    // "QueueMessage" finds. The row is copied into the optional, so the caller holds a value of
    // its own and not a reference into the table.
    if (row.name == name) return row;
  }
  // A missing name is an answer here and does not stop the build by itself, unlike in `MethodId`.
  // The caller has to test the optional, or read it with `value()`, which throws when it is empty;
  // in a constant expression that throw is a compile error. Use `MethodId` where a name without a
  // row must never get through.
  return std::nullopt;
}

// Never defined: a compile-time lookup of a name without a row reaches it, which is not a
// constant expression, and so the name stops the build with this in its message.
void no_method_row_has_this_name();

// A method known by its row. It is made from a name only at compile time, so that a table keyed
// on these, or a handler registered with one, names a method that has a row, spelt as its row
// spells it; a name without a row does not build. Compared by row.
class MethodId {
 public:
  // The constructor is not marked explicit, so a table entry or an argument can be written as a
  // plain literal and still be checked. N is deduced from the array and counts the closing null:
  // "Mutate" is a `char[7]`, and the view passed on has 6 characters. The whole array but its last
  // character is taken as the name, so a longer buffer padded with nulls would match no row. Text
  // that is put together at run time cannot be turned into a `MethodId`.
  template <std::size_t N>
  consteval MethodId(const char (&name)[N]) : index_(index_of({name, N - 1})) {}

  // Plain indexing with no search, and usable at run time. The index needs no check, because a
  // name becomes a `MethodId` only through `index_of`, which yields positions inside the array,
  // and there is no default constructor that could leave it unset. The reference points into the
  // constant table and so stays valid for the whole run.
  constexpr const MethodRow& row() const { return kMethodRows[index_]; }
  // Reads the name out of the row and not from the literal the value was made from, which is not
  // kept. A `MethodId` can therefore be stored or copied freely without regard to how long that
  // literal lives.
  constexpr std::string_view name() const { return row().name; }
  // Compares `index_`, the only member, so no text is compared. Equal names give equal values
  // because `index_of` stops at the first match each time. C++20 derives `!=` from this. No order
  // is defined, so a sorted container keyed on a `MethodId` would need a comparison of its own.
  friend constexpr bool operator==(MethodId, MethodId) = default;

 private:
  // Turns a name into the position of its row, counted from 0 in table order: "EngineInfo" gives
  // 0, "EngineReady" gives 1 and "UpdateStatus" gives 4. Inserting or moving a row shifts the
  // positions after it, so a number means something only inside the build that made it and should
  // not be saved or sent elsewhere.
  static consteval std::uint16_t index_of(std::string_view name) {
    // Counts positions instead of using a range-for as `method_row` does, because the position is
    // the result and the row itself is not needed. The counter is a `std::size_t` to match
    // `size()`, and is narrowed only once a match is found.
    for (std::size_t i = 0; i < kMethodRows.size(); ++i) {
      // The cast narrows to 16 bits and would drop the high bits of a large position without a
      // word. The static_assert after the class rules that out by limiting the number of rows, so
      // the two have to change together if the index is ever given another type.
      if (kMethodRows[i].name == name) return static_cast<std::uint16_t>(i);
    }
    // Reached only when the loop ran out without a match. The function itself still compiles,
    // since what matters is whether a given evaluation gets this far: `MethodId("Mutate")` returns
    // from inside the loop, while a misspelt "Mutat" arrives here and is refused. The called
    // function must stay non-constexpr; with a constexpr body it would let an unknown name fall
    // through to the return below.
    no_method_row_has_this_name();
    // There so that each path of the function has a return; no `MethodId` gets its value from
    // here, because the call above has already ended the evaluation. The 0 is not a marker for
    // "none": it is the position of the first row, `EngineInfo`.
    return 0;
  }

  // The position in `kMethodRows` and the whole state of a `MethodId`, which makes it cheap to
  // pass by value. It is private and has no setter, so it changes only when one `MethodId` is
  // assigned to another, and it keeps naming a real row.
  std::uint16_t index_;
};
// With the greatest size allowed, 65535 rows, the last position is 65534, which still fits the 16
// bits of `index_`. It is checked wherever this header is compiled, so a table grown past the
// limit stops the build before a cast in `index_of` could wrap and make two methods share a
// number.
static_assert(kMethodRows.size() <= 0xffff, "a method row's index does not fit a MethodId");

// What a table keyed on its methods' rows (`entries`, each with its `method`) holds, for a
// static_assert beside it: no method twice; only methods of the groups `served`; every method of
// `served`; and, for a group's own table, all three.
template <class Entries>
consteval bool holds_each_once(const Entries& entries) {
  // Compares each pair of entries once, which for n entries is n(n-1)/2 comparisons: 4 entries
  // take 6, and 24 take 276. The compiler does this work, and compilers limit how much they will
  // evaluate, so a very large table is the case to watch. The entries must support indexing and
  // `std::size`, as a built-in array or a `std::array` does.
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    // Starts one past i so that an entry is never compared with itself; starting at 0 would meet i
    // equal to j and report a repeat in any table that has an entry. Pairs with a smaller j were
    // already covered when that j was the outer index.
    for (std::size_t j = i + 1; j < std::size(entries); ++j) {
      // Uses the equality of `MethodId`, so two entries clash when they name the same row,
      // whatever their other fields hold. A table that wants two entries for one method, told
      // apart by another field, cannot pass this check.
      if (entries[i].method == entries[j].method) return false;
    }
  }
  // An empty table and a table of one entry end here without a single comparison, so true means
  // only that nothing repeats. Whether the table has the right methods is left to the two checks
  // that follow.
  return true;
}

// The group is read from the row of each entry, so a table does not have to state it and cannot
// disagree with the rows about it. The list allows one table to serve several groups, for example
// `{Served::design_asset, Served::html}`. Repeated entries pass, and so does a table that leaves
// out some methods of those groups.
template <class Entries>
consteval bool holds_only(const Entries& entries, std::initializer_list<Served> served) {
  // Unlike the pairwise check, this needs only a range to walk, and it looks at each entry on its
  // own, so the order of the entries does not matter. The first entry from another group settles
  // the answer.
  for (const auto& entry : entries) {
    // Here `served` is the caller's list, while `row().served` is the column of the row. `find`
    // returns the end of the list when the group is not in it. With the list `{Served::html}`, an
    // entry for "PreviewHtml" is found, but one for "WriteDesignCanvas" has the group
    // `design_asset`, runs to the end and makes the result false.
    if (std::ranges::find(served, entry.method.row().served) == served.end()) return false;
  }
  // An empty table gets here whatever the list holds, because no entry breaks the rule. An empty
  // list, on the other hand, fails any table that has an entry.
  return true;
}

// Works the other way round from `holds_only`: it starts from the rows and looks for each in the
// table. That is what catches a forgotten method, since a new row in the group turns the result
// false until the table has an entry for it. Entries that repeat, or that belong to other groups,
// are not noticed here.
template <class Entries>
consteval bool holds_every(const Entries& entries, Served served) {
  // Walks the full method table and not the entries, because a method missing from the entries
  // could not be found by looking at them. The work is the number of rows plus, for each row of
  // the group, a search through the entries, all of it done by the compiler.
  for (const MethodRow& row : kMethodRows) {
    // Rows of other groups are passed over, so they place no demand on this table. For
    // `Served::managed_layer` the one row left to look for is `StopEngine`.
    if (row.served != served) continue;
    // Compares names because the loop has a row in hand and not a `MethodId`: one can be made only
    // from a constant array of characters, and `row` is a loop variable. The lambda holds a
    // reference to `row` and is used only within the same turn of the loop, so the reference does
    // not outlive it.
    const auto held = [&row](const auto& entry) { return entry.method.name() == row.name; };
    // One row with no entry is enough to fail. Take a table for `Served::html` that holds just
    // "PublishHtml": that row is found, then "PreviewHtml" matches no entry and the result is
    // false. With an empty table `none_of` is true at once, so the first row of the group fails
    // it.
    if (std::ranges::none_of(entries, held)) return false;
  }
  // Also reached when no row belongs to the group, in which case even an empty table passes. True
  // promises only that nothing of the group is missing.
  return true;
}

// The check for a table that belongs to one group alone. When it holds, the table has exactly as
// many entries as the group has rows, one for each, in whatever order. A table shared by several
// groups cannot use it, and has to combine `holds_each_once`, `holds_only` with the full list, and
// `holds_every` once per group.
template <class Entries>
consteval bool holds_exactly(const Entries& entries, Served served) {
  // No two of the checks are enough, as `Served::html` with its two rows shows. "PublishHtml"
  // twice plus "PreviewHtml" fails only the first; both plus "DesignOpen" fails only the second;
  // "PublishHtml" alone fails only the third. The braces make a list of one group that lives as
  // long as the call needs it. A failed assertion reports just a false, so asserting the three
  // separately shows which rule was broken.
  return holds_each_once(entries) && holds_only(entries, {served}) && holds_every(entries, served);
}

// A method's name as a template argument: `read_method_params<"QueueMessage">` names the row
// whose facts the handler takes.
template <std::size_t N>
struct MethodName {
  // Holds the characters themselves, because a pointer to a string literal is not allowed in a
  // template argument. The array must stay public: C++ accepts a class type as a template
  // parameter only if its members are public and not mutable. Two arguments with the same
  // characters are equal and so name the same instantiation, while names of different lengths
  // already differ in N. The empty braces give each character a value before the constructor fills
  // it.
  char text[N]{};
  // Not explicit, and N is deduced from the literal, which is what lets a bare string stand as the
  // template argument. "QueueMessage" has 12 characters, so N is 13. Nothing here asks whether the
  // name has a row: a misspelt one still makes a valid `MethodName`, and it is the lookup done
  // with `view()` that finds out.
  consteval MethodName(const char (&name)[N]) {
    // Copies all N characters, the closing null included, one by one, since an array member cannot
    // be initialised from an array parameter. Both sides have the same N by type, so the loop
    // stays within the two arrays.
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  // Leaves off the closing null, so the length agrees with the one `MethodId` works out and the
  // name can match a row; with the null kept, "QueueMessage" would be 13 characters long and match
  // nothing. N is at least 1 for a literal, even the empty one, so `N - 1` does not wrap. The view
  // points into this object: for a template argument that lasts the whole program, but a view of a
  // temporary `MethodName` ends with the temporary.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

}  // namespace rovedizi::rpc
