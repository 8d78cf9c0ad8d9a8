/*
 * Tests the call check for paired devices, and beside it name cleaning, the identity key file and
 * key fingerprints. The scope tests send calls through check_call with small grants and compare
 * the displayed refusal. The lists of names are then held against the engine's method table, both
 * name by name and by total count. mutate_scope finds an operation's scope by trying grants, so it
 * tests the check and not just the table row. The identity tests work on real files under a
 * directory of their own.
 */
#include "remote/link/scoped.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <span>

#include "remote/link/errors.h"
#include "remote/link/identity.h"
#include "rpc/method_table.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::remote_link {
namespace {
namespace json = boost::json;

RemoteScopeSet scopes(std::initializer_list<RemoteScope> list) {
  RemoteScopeSet set;
  for (auto s : list) set.insert(s);
  return set;
}

// Leaves out the names_program argument, so the terminal check for started programs is off here.
std::string check(std::string_view method, std::string_view params, RemoteScopeSet granted) {
  auto denied = scoped::check_call(method, json::parse(params), granted, "host-1");
  return denied ? denied->display() : "pass";
}

// The scope a Mutate with operation `op` needs, as the call check finds it: Mutate's own scope
// when that alone lets it through, else the one scope that does beside it; none when no grant
// does.
std::optional<RemoteScope> mutate_scope(std::string_view op) {
  // Mutate's own scope has to be granted in each attempt, or the check would stop there and not
  // reach the operation.
  const auto mutate = scoped::method_scope("Mutate");
  EXPECT_TRUE(mutate);
  if (!mutate) return std::nullopt;
  // Only op is given, so the Cloud and target checks pass and cannot hide the scope result.
  const json::value params = json::object{{"op", op}};
  // For renameChat this passes with drive alone, and drive is the answer.
  if (!scoped::check_call("Mutate", params, scopes({*mutate}), "host-1")) return mutate;
  // For deleteChat the pairs fail until admin joins drive, so admin is returned. Trying Mutate's
  // own scope again changes nothing, as a set holds it once.
  for (auto s : {RemoteScope::observe, RemoteScope::drive, RemoteScope::review,
                 RemoteScope::workspace, RemoteScope::terminal, RemoteScope::admin}) {
    if (!scoped::check_call("Mutate", params, scopes({*mutate, s}), "host-1")) return s;
  }
  // Reached for operations that are marked never and for names without a row.
  return std::nullopt;
}

// Scopes do not include one another: admin alone gives neither observe nor drive. The rows also
// fix which refusal comes first when a call breaks more than one rule.
TEST(ScopeCheck, OneRowPerScopeAndTheRefusalsInTheirOrder) {
  using S = RemoteScope;
  struct Case {
    std::string_view method;
    std::string_view params;
    RemoteScopeSet granted;
    std::string_view expected;
  };
  // The null params show that a method without arguments passes the target check even though
  // params is no object.
  const Case cases[] = {
      {"EngineInfo", "null", scopes({S::observe}), "pass"},
      {"EngineInfo", "null", scopes({S::admin}), "EngineInfo needs the observe scope"},
      {"QueueMessage", "{}", scopes({S::admin}), "QueueMessage needs the drive scope"},
      {"GetCheckoutDiff", "{}", scopes({S::review}), "pass"},
      {"ReadWorkspaceFile", "{}", scopes({S::observe}),
       "ReadWorkspaceFile needs the workspace scope"},
      {"OpenTerminal", "{}", scopes({S::terminal}), "pass"},
      {"SetTitleSettings", "{}", scopes({S::drive}), "SetTitleSettings needs the admin scope"},
      {"SetRemoteAccess", "{}", scopes({S::admin}),
       "SetRemoteAccess is not available to paired devices"},
      {"engineInfo", "{}", scopes({S::observe}), "engineInfo is not available to paired devices"},
      {"Mutate", R"({"op":"deleteChat"})", scopes({S::admin}), "Mutate needs the drive scope"},
      {"Mutate", R"({"op":"deleteChat"})", scopes({S::drive}),
       "Mutate deleteChat needs the admin scope"},
      {"Mutate", R"({"op":"deleteChat"})", scopes({S::drive, S::admin}), "pass"},
      {"Mutate", R"({"op":"setChatHost"})", scopes({S::drive}),
       "Mutate setChatHost is not available to paired devices"},
      {"Mutate", R"({"op":7})", scopes({S::drive}),
       "Mutate with this op is not available to paired devices"},
      {"Mutate", "{}", scopes({S::drive}),
       "Mutate with this op is not available to paired devices"},
      {"Mutate", R"({"op":"createChat","cloud":true,"deviceId":"host-1"})", scopes({S::drive}),
       "paired devices can't start Cloud sessions"},
      {"Mutate", R"({"op":"createChat","cloud":"true"})", scopes({S::drive}), "pass"},
      {"Mutate", R"({"op":"createChat","deviceId":"other"})", scopes({S::drive}),
       "paired devices can't forward calls to other devices"},
      {"ListRepos", R"({"targetDeviceId":"host-1"})", scopes({S::observe}), "pass"},
      {"ListRepos", R"({"targetDeviceId":null})", scopes({S::observe}), "pass"},
      {"ListRepos", R"({"targetDeviceId":""})", scopes({S::observe}),
       "paired devices can't forward calls to other devices"},
      {"ListRepos", R"({"targetDeviceId":5})", scopes({S::observe}),
       "paired devices can't forward calls to other devices"},
      // A missing scope is reported before a foreign target.
      {"QueueMessage", R"({"targetDeviceId":"other"})", scopes({}),
       "QueueMessage needs the drive scope"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.method, c.params, c.granted), c.expected) << c.method << " " << c.params;
  }
}

// The scopes paired devices were checked by before they were read from the engine's method
// table.
// clang-format off
constexpr std::string_view kObserve[] = {
    "EngineInfo", "EngineReady", "FetchToolBlob", "GetAutomationMemory", "GetCommitCredit",
    "GetTitleSettings", "GetWorktreeSettings", "ListAgentAccounts", "ListAutomationRuns",
    "ListAutomations", "ListBranches", "ListCommands", "ListHarnesses", "ListModels", "ListRefs",
    "ListRepos", "ListSkills", "LocalDevice", "ReadAttachmentChunk", "UpdateStatus",
    "WatchAutomations", "WatchChats", "WatchCheckoutChangeRequest", "WatchCheckoutDiffStats",
    "WatchDevices", "WatchDocMessages", "WatchHarnessUpdates", "WatchQueue", "WatchSessions",
    "WatchSidebarPreferences", "WatchSpaces"
};
// Mutate is listed here for its own scope; its operations are in the lists further down.
constexpr std::string_view kDrive[] = {
    "BeginQueuedMessageEdit", "CancelAutomationRun", "FinishQueuedMessageEdit", "ForkSideChat",
    "LimitResume", "MoveQueuedMessage", "Mutate", "QueueCommand", "QueueMessage",
    "RegenerateChatTitle", "RemoveQueuedMessage", "RenewQueuedMessageEdit", "RunAutomation",
    "SendQueuedMessageNow", "SteerQueuedMessageNow", "TakeProjectActionSetup",
    "UpdateAutomationRun", "UpdateQueuedMessage", "UploadChunk", "UploadCommit"
};
constexpr std::string_view kReview[] = {
    "GetChangeRequest", "GetChangeRequestDiff", "GetChangeRequestRepository", "GetCheckoutDiff",
    "GetCheckoutFileDiffText", "ListChangeRequestPage", "ListGitHistory",
    "PostChangeRequestComment", "ResolveGitAvatars", "SearchGitHistory", "WatchCheckoutDiffs",
    "WatchWorkspaceGitStatus"
};
constexpr std::string_view kWorkspace[] = {
    "AddRepo", "CloneRepo", "CreateRepo", "CreateWorktree", "DeleteWorkspaceEntry",
    "DeleteWorktree", "DiscardWorkingTree", "FetchAll", "ListAutomationPromptFiles", "ListDrives",
    "ListFolders", "ListProjectActions", "ListWorkspaceDirectory", "MoveWorkspaceEntry",
    "ReadDesignAsset", "ReadWorkspaceFile", "ReadWorkspaceImage", "ReleaseHomeFolderSearch",
    "RunProjectAction", "SearchFiles", "SearchHomeFolders", "SearchWorkspaceContent",
    "SearchWorkspaceFiles", "SwitchRef", "WarmWorkspaceSearch", "WatchWorkspaceFiles",
    "WriteDesignCanvas", "WriteDesignExport", "WriteWorkspaceFile"
};
constexpr std::string_view kTerminal[] = {
    "CloseTerminal", "OpenTerminal", "ResizeTerminal", "SubscribeTerminal", "WriteTerminal"
};
// These are the methods' own scopes only. A call that names a program to start is asked for
// terminal on top, as the test further down shows for UpsertProjectAction.
constexpr std::string_view kAdmin[] = {
    "ActivateAgentAccount", "ApplyHarnessUpdate", "ApplyUpdate", "CancelAgentLogin",
    "CancelHarnessUpdate", "CancelInstall", "CheckHarnessUpdates", "CompleteAgentLogin",
    "ConfigureAutomations", "ConnectAutomationIntegration", "DeleteAutomation",
    "DeleteProjectAction", "DisconnectAutomationIntegration", "DismissHarnessUpdate",
    "ForgetAgentAccount", "InstallHarness", "ListLinearTeams", "PollAgentLogin",
    "RelayAgentLoginCallback", "ResolveAutomationChange", "SaveAutomation", "SetAutomationEnabled",
    "SetAutomationMemory", "SetCommitCredit", "SetHarnessEnabled", "SetHarnessUpdatePolicy",
    "SetTitleSettings", "SetWorktreeSettings", "StartAgentLogin", "TestAutomationPreflight",
    "UpsertProjectAction"
};
// Expected to have a row marked never. method_scope answers none for that as well as for a name
// without a row.
constexpr std::string_view kNever[] = {
    "AddRemoteHost", "ApprovePairing", "AuthStatus", "BeginPairing", "CancelPairing",
    "CancelVoiceAttemptV2", "CloudDelete", "CloudEnable", "CloudSessionDelete", "CloudSessionSleep",
    "CloudSessionWake", "CloudSessions", "CloudStatus", "CloudUsage", "CompleteSignIn",
    "ComputerUseAction", "ComputerUseAppAction", "ComputerUseAppState", "ComputerUseApps",
    "ComputerUseDesktop", "ComputerUseScreenshot", "ComputerUseStatus", "ConfigureSimulators",
    "ConfirmVoiceMediaV2", "CreateOrg", "DesignConsole", "DesignOpen", "DesignReport",
    "DesignRespond", "DesignScreenshot", "DesignSelection", "FocusChat", "GetAutomationRunTools",
    "GetMeshSettings", "GithubConnectPoll", "GithubConnectStart", "ImportLocalWorkspace",
    "ListCloudBranches", "ListGithubRepos", "ListNearbyHosts", "ListOrgs", "ListPairedDevices",
    "ListRemoteAudit", "ListRemoteHosts", "LocalImportStatus", "NegotiateVoiceV2", "OpenSimulator",
    "OwnVoiceV2", "PollAutomationIntegrationLogin", "PrepareVoiceV2", "PreviewHtml", "ProbeSync",
    "ProposeAutomationChange", "PublishHtml", "PublishVisual", "QuiesceForSleep",
    "RefreshSimulators", "RejectPairing", "RelayCommand", "RemoteStatus", "RemoveRemoteHost",
    "ReportAutomationResult", "ReportVoiceMediaV2", "RescheduleAutomation", "RetryDelivery",
    "RevokePairedDevice", "SelectOrg", "SetComputerUseClipboardSecrets", "SetComputerUseEnabled",
    "SetComputerUsePersonalData", "SetRemoteAccess", "SetViewportFocus", "ShutdownSimulator",
    "SignIn", "SignInHeadless", "SignOut", "SimulatorScreenshot", "SimulatorsStatus",
    "StartAutomationIntegrationLogin", "StopEngine", "StopVoiceV2", "SyncStatus",
    "UpdatePairedDevice", "VaultAuthorize", "VaultConnectClaude", "VaultConnectCodex",
    "VaultDisconnect", "VaultPutApiKey", "VaultRevokeDevice", "VaultStatus", "VoiceCapabilitiesV2",
    "WatchComputerUse", "WatchConnectivity", "WatchDesignRequests", "WatchMeshSettings",
    "WatchNearbyHosts", "WatchPairingRequests", "WatchPreviews", "WatchRemoteHosts",
    "WatchRemotePresence", "WatchSimulators", "WatchTransfers"
};
// Mutate's own drive scope is enough for these, so mutate_scope finds them at its first attempt.
constexpr std::string_view kDriveOps[] = {
    "createChat", "renameChat", "setChatArchived", "markChatSeen", "setChatSnooze",
    "setChatSettleOnMerge", "setChatLimitResume", "linkChatPullRequest", "unlinkChatPullRequest",
    "setChatConfig", "setChatBranch", "renameSpace", "changeSidebarPin"
};
constexpr std::string_view kWorkspaceOps[] = {
    "createSpace", "setChatCwd"
};
constexpr std::string_view kAdminOps[] = {
    "deleteChat", "deleteSpace", "renameDevice", "removeDevice"
};
// None of the six scopes helps beside drive, so mutate_scope runs through its whole loop and
// returns nothing.
constexpr std::string_view kNeverOps[] = {
    "setMesh", "setSettleOnMerge", "setSettleIdleDays", "setLimitResume", "setChatActivity",
    "setChatHost"
};
// clang-format on

TEST(ScopeCheck, MethodAndOperationScopesAreTheTablesOfBefore) {
  using S = RemoteScope;
  using Names = std::span<const std::string_view>;
  // A span lets lists of different length share one array; nullopt stands for never.
  const std::pair<Names, std::optional<S>> methods[] = {
      {kObserve, S::observe},     {kDrive, S::drive},       {kReview, S::review},
      {kWorkspace, S::workspace}, {kTerminal, S::terminal}, {kAdmin, S::admin},
      {kNever, std::nullopt},
  };
  std::size_t listed = 0;
  for (const auto& [names, scope] : methods) {
    for (std::string_view name : names) EXPECT_EQ(scoped::method_scope(name), scope) << name;
    listed += names.size();
  }
  // The loop sees only names listed here. Equal totals make a row that is added to the table fail
  // this test until its name joins a list.
  EXPECT_EQ(listed, rpc::method_rows().size());
  const std::pair<Names, std::optional<S>> ops[] = {{kDriveOps, S::drive},
                                                    {kWorkspaceOps, S::workspace},
                                                    {kAdminOps, S::admin},
                                                    {kNeverOps, std::nullopt}};
  listed = 0;
  for (const auto& [names, scope] : ops) {
    for (std::string_view op : names) EXPECT_EQ(mutate_scope(op), scope) << op;
    listed += names.size();
  }
  EXPECT_EQ(listed, rpc::mutate_op_rows().size());
  // Lookup is exact: a small first letter or a trailing space makes an unknown name.
  for (std::string_view name : {"NotAMethod", "engineInfo", "EngineInfo "}) {
    EXPECT_EQ(scoped::method_scope(name), std::nullopt) << name;
    EXPECT_EQ(mutate_scope(name), std::nullopt) << name;
  }
}

// A call that names a program to start needs the terminal scope on top of its method's own.
TEST(ScopeCheck, NamingAProgramToStartNeedsTheTerminalScopeToo) {
  using S = RemoteScope;
  // Says yes for one method whatever its params, and otherwise for an mcp member. is_object comes
  // first because as_object is meant only for values that hold an object.
  const scoped::NamesProgram names_program = [](std::string_view method, const json::value& p) {
    return method == "UpsertProjectAction" || (p.is_object() && p.as_object().contains("mcp"));
  };
  auto checked = [&](std::string_view method, std::string_view params, RemoteScopeSet granted) {
    auto denied = scoped::check_call(method, json::parse(params), granted, "host-1", names_program);
    return denied ? denied->display() : std::string("pass");
  };
  // The method's scope is granted, so the refusal can only come from the program check.
  EXPECT_EQ(checked("QueueCommand", R"({"mcp":{}})", scopes({S::observe, S::drive})),
            "QueueCommand needs the terminal scope");
  // Drive and terminal together pass, and without mcp the next call gets by on drive alone.
  EXPECT_EQ(checked("QueueCommand", R"({"mcp":{}})", scopes({S::drive, S::terminal})), "pass");
  EXPECT_EQ(checked("QueueCommand", R"({})", scopes({S::drive})), "pass");
  EXPECT_EQ(checked("UpsertProjectAction", "{}", scopes({S::admin})),
            "UpsertProjectAction needs the terminal scope");
  EXPECT_EQ(checked("UpsertProjectAction", "{}", scopes({S::admin, S::terminal})), "pass");
  // The method's own scope is still asked for first.
  EXPECT_EQ(checked("UpsertProjectAction", "{}", scopes({S::terminal})),
            "UpsertProjectAction needs the admin scope");
}

TEST(NameCleaning, ControlCharactersGoAndLengthIsCheckedAfterTrimming) {
  // Control characters are removed and leave no space behind.
  EXPECT_EQ(sanitize_name("My\tPh\none", 64), "MyPhone");
  // With nothing left after trimming, the name is refused, not returned empty.
  EXPECT_EQ(sanitize_name("   ", 64), std::nullopt);
  EXPECT_EQ(sanitize_name("\x01\x02\x7f", 64), std::nullopt);
  // 67 bytes come in, but the limit is held against the 64 left after trimming.
  EXPECT_EQ(sanitize_name(std::string(64, 'a') + "   ", 64), std::string(64, 'a'));
  EXPECT_EQ(sanitize_name(std::string(65, 'a'), 64), std::nullopt);
  // The two bytes of the control character go together while the two-byte letter before them
  // stays, so cleaning works on whole characters, not single bytes.
  EXPECT_EQ(sanitize_name("caf\xc3\xa9\xc2\x85", 64), "caf\xc3\xa9");  // U+0085 is a C1 control
  // The limit of 3 falls inside the second two-byte character, so the cut moves back to 2 bytes.
  EXPECT_EQ(cut_utf8("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9");
  EXPECT_EQ(LinkError::too_large(128).display(), "message exceeds 128 bytes");
  EXPECT_EQ(LinkError::pairing({OfferError::Kind::NoOffer, {}}).display(),
            "no pairing offer is open");
}

// Gives each test its own data path; the key file is there only once write() or load_or_create()
// has made it.
class IdentityFile : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    std::filesystem::create_directories(dir_ / "remote");
    // The stream is a temporary, closed at the end of the statement, so the text is written out
    // before the next load. An earlier file is replaced.
    std::ofstream(identity::key_path(dir_)) << text;
  }
  util::testing::TempDir tmp_;
  // Declared after tmp_, since members are built in order and this path starts from it.
  std::filesystem::path dir_ = tmp_ / "data";
};

TEST_F(IdentityFile, CreatedOwnerOnlyAsSixtyFourDigitsAndANewline) {
  // The test has written nothing under dir_, so this call has to make both the folder and the key.
  auto created = identity::load_or_create(dir_);
  ASSERT_TRUE(created) << created.error().display();
  std::ifstream in(identity::key_path(dir_));
  // The empty braces are the end-of-stream iterator, so the whole file is read.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // 32 key bytes make 64 hex digits, plus the newline. The size is asserted first because back()
  // and substr() below rely on it.
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 64), identity::to_hex(as_view(created->private_key)));
  // The word struct is needed because stat is also the name of the function.
  struct stat file {};
  struct stat folder {};
  ASSERT_EQ(::stat(identity::key_path(dir_).c_str(), &file), 0);
  ASSERT_EQ(::stat((dir_ / "remote").c_str(), &folder), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // The second call must load the stored key; a newly made one would have a different public key.
  EXPECT_EQ(identity::load_or_create(dir_)->public_key, created->public_key);
}

TEST_F(IdentityFile, SpacesAndCaseLoadTheSameKeyAndBadFilesStayAsTheyAre) {
  const std::string hex(64, 'a');
  write("  " + std::string(64, 'A') + " \n");
  auto upper = identity::load_or_create(dir_);
  // Replaces the first file, so the two results come from different texts.
  write(hex + "\n");
  auto lower = identity::load_or_create(dir_);
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(upper->public_key, lower->public_key);
  // White space is any Unicode white space: here an ideographic and a no-break space.
  write("\u3000" + hex + "\u00a0\n");
  auto spaced = identity::load_or_create(dir_);
  ASSERT_TRUE(spaced) << spaced.error().display();
  EXPECT_EQ(spaced->public_key, lower->public_key);
  // One digit short, one too many, and 64 characters with one that is no hex digit.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    write(bad);
    auto loaded = identity::load_or_create(dir_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(),
              "io: " + identity::key_path(dir_).string() + " is not a remote identity key");
    // Read back after the refusal to show that the load did not put a new key in place of the
    // file.
    std::ifstream in(identity::key_path(dir_));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), bad);
  }
}

TEST(Fingerprint, FourGroupsOfFourLowerCaseDigits) {
  // Twenty keys that differ in the first byte; the rest is zero.
  for (unsigned char b = 0; b < 20; ++b) {
    const std::string fp = identity::fingerprint(Key32{b});
    // 16 digits and 3 dashes. Asserted, as the indexes below need the length.
    ASSERT_EQ(fp.size(), 19u);
    EXPECT_EQ(fp[4], '-');
    EXPECT_EQ(fp[9], '-');
    EXPECT_EQ(fp[14], '-');
    // The set has no capitals, so this also checks for lower case.
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

}  // namespace
}  // namespace rovedizi::remote_link
