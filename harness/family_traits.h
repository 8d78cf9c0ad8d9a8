#pragma once

// What an agent family is, as the family list, the family's adapter and the layers above all
// say it: its kind, its listed name, its reasoning levels, how it takes steering, and the plain
// facts the layers above read (where it runs, how a chat takes it, its titles, accounts, usage
// provider and probe, live login form, sign-in, prompt form, configuration files, skill
// folders, program home, install recipes and install check). A fact is data: where the
// layers above keep behaviour for a form (a login store, a usage probe, a sign-in), the record
// names the form and the layer picks its own code for it, so no layer above includes an
// adapter or asks which family it has. Each adapter defines its family's one record in
// its own folder (`harness/<adapter>/traits.h`), answers its `Harness` operations from it, and
// the registry's seed list and the catalog read the same record, so the list never says
// something else before the adapter is built than after. The layers above find a family's
// record by its kind through `families/seed_families.h` (`traits_of`).
//
// The records are made once, never changed, and read from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/run_settings.h"
#include "proto/harness_kind.h"

namespace rovedizi::harness {

// What a family's program does with a title run.
enum class TitleRun : std::uint8_t {
  // Takes no title runs.
  None,
  // Writes the chat's title.
  Writes,
  // Is taken for a title run but leaves the chat its fallback title (the mock: its title run
  // is one of its scripted turns, and the script a title prompt picks runs shell tools).
  KeepsFallback,
};

// The text a family's agent receives for a prompt.
enum class PromptText : std::uint8_t {
  // The chat, skill, file and invocation links written out.
  Expanded,
  // The prompt as written: the family's adapter expands the links itself.
  AsWritten,
  // Written out, with the chat's earlier user messages, for a family that keeps no
  // conversation of its own.
  WithEarlierMessages,
};

// The text in which a prompt's leading "/name" is looked for.
enum class CommandText : std::uint8_t {
  // The links written out.
  Expanded,
  // Only the invocation links rewritten as the family's own text.
  InvocationsRewritten,
};

// A folder holding a family's configuration or credential files: the folder the variable
// names when it is set and not empty (always `home_path` when the family has no variable),
// else `home_path` under the user's home folder, and the files read there, in order.
struct ConfigFolder {
  std::string_view variable{};
  std::string_view home_path{};
  std::vector<std::string_view> files{};
};

// What a family's cached model catalog depends on besides its program.
struct ConfigFacts {
  std::vector<ConfigFolder> folders{};
  // The project configuration files looked for in the engine's current folder and each folder
  // above it, after the folders; a family with any needs the current folder.
  std::vector<std::string_view> project_files{};
  // The variable naming one more configuration file, read last when set.
  std::string_view file_variable{};
  // The prefixes of the variables its providers read.
  std::vector<std::string_view> provider_prefixes{};
};

// Where a family's program keeps its live login, in the form the account layer reads.
enum class LiveLogin : std::uint8_t {
  // None the engine reads or writes.
  None,
  // Claude Code's credentials and account files.
  ClaudeConfig,
  // Codex's auth.json.
  CodexAuth,
  // Cursor's SDK auth file.
  CursorAuth,
  // Devin's credentials file.
  DevinCredentials,
  // Grok's home, one login per key.
  GrokHome,
  // Hermes's own pool of logins, read and never rewritten.
  HermesPool,
  // Pi's auth file, one login per provider.
  PiAuth,
  // OpenCode's auth file, one login per provider.
  OpencodeAuth,
  // Antigravity's settings, naming the type of login it is signed in with; listed as the one
  // live login, never saved.
  AntigravitySettings,
};

// The usage a family's logins are asked for.
enum class UsageProbe : std::uint8_t {
  // None: a probe answers "no credentials".
  None,
  // Anthropic's usage with Claude Code's token, refreshed once when refused.
  Claude,
  // ChatGPT's usage with the tokens of Codex's auth.json.
  Codex,
  Cursor,
  Devin,
  // xAI's billing with Grok's key, refreshed once when refused.
  Grok,
  // By the pooled login's provider: the Nous portal, or ChatGPT with its access token.
  Pool,
  // By the provider of the login (ChatGPT, Anthropic or Copilot).
  Provider,
};

// What a refused session of a saved login says while it is not the live one.
enum class ExpiredSession : std::uint8_t {
  // "Signed out — sign in again".
  SignInAgain,
  // "Session expired — switch to it to refresh".
  SwitchToRefresh,
  // "Session expired — it refreshes the next time <program> uses it".
  RefreshesOnUse,
};

// How a family's plan usage is asked for.
struct UsageFacts {
  UsageProbe probe = UsageProbe::None;
  ExpiredSession expired = ExpiredSession::SignInAgain;
  // Whether the live login's refused session refreshes the next time its program runs; when
  // not, it says what a saved one says.
  bool live_refreshes = true;
};

// A folder a family reads skills from beside its home and project folders: the folder the
// variable names when it is set (to any value), else `home_path` under the home folder; the
// roots are read there, in order.
struct SkillFolder {
  std::string_view variable{};
  std::string_view home_path{};
  std::vector<std::string_view> roots{};
};

// A program's own home folder: the folder the variable names ("~" and "~user" expanded), else
// `fallback`; see `program_home.h`.
struct ProgramHome {
  std::string_view variable{};
  std::string_view fallback{};
};

// Where a family reads its skills and commands.
struct SkillFacts {
  // The folders it looks in under the home folder and each project folder; none: it has no
  // skill folders.
  std::vector<std::string_view> folders{};
  // Whether a Markdown file directly in a skills root is a skill.
  bool markdown_at_root = false;
  // Its own configuration folders, after the home folders.
  std::vector<SkillFolder> own{};
  // Whether the plugins its first own folder lists add their skills and commands (Claude
  // Code's installed plugins).
  bool plugins = false;
  // The roots under its program home (`FamilyTraits::home`), when that resolves.
  std::vector<std::string_view> home_roots{};
};

// How one recipe installs a family's program.
enum class InstallWay : std::uint8_t { Managed, Script, Npm, Brew };

// One recipe of a family's install.
struct InstallStep {
  InstallWay way = InstallWay::Script;
  // Script: the path of the vendor's install script under its address; Npm: the package.
  std::string_view command{};
  // Script: the shell that runs it ("bash" or "sh").
  std::string_view shell{};
  // Npm: installed without running the package's scripts.
  bool ignore_scripts = false;
  // Script: fetched as "curl <address> -fsS" (Cursor's form) rather than "curl -fsSL <address>".
  bool silent_fetch = false;
};

// How a family's program is installed here.
struct InstallFacts {
  // The vendor's address its install scripts are fetched from, and the engine variable that
  // names another.
  std::string_view vendor{};
  std::string_view vendor_variable{};
  // The recipes in the order they are tried.
  std::vector<InstallStep> steps{};
};

// How the account layer signs a family's program in.
enum class SignIn : std::uint8_t {
  // Not at all: a sign-in is refused as unsupported.
  None,
  // The engine's own Anthropic sign-in, its login written into Claude Code's files.
  ClaudeOAuth,
  // `codex login` in a sign-in home, after its fixed callback port is freed.
  CodexProgram,
  // Grok's own device sign-in in a sign-in home.
  GrokProgram,
  // The Cursor shim's sign-in in a sign-in home.
  CursorShim,
  // Devin's sign-in over its ACP server.
  DevinCli,
  // Antigravity's configured sign-in over its ACP server.
  AntigravityAcp,
  // Hermes's own `auth add` for one of its providers, into its own pool.
  HermesProgram,
  // The engine's ChatGPT sign-in, kept as Pi's "openai-codex" provider.
  PiChatgpt,
  // The engine's ChatGPT or GitHub Copilot sign-in, kept as the OpenCode provider it names.
  OpencodeProviders,
};

// The rules the agent update service keeps for a family's program: its version word, update
// plan, feeds and manual line, one file of them per family.
enum class UpdateRules : std::uint8_t {
  // Not updated by the service.
  None,
  Antigravity,
  ClaudeCode,
  Codex,
  Cursor,
  Devin,
  Grok,
  Hermes,
  Opencode,
  Pi,
};

struct FamilyTraits {
  proto::HarnessKind kind;
  std::string display_name{};
  // The program as the account texts name it ("claude", "codex", "Cursor", ...).
  std::string_view program_name{};
  std::vector<ReasoningEffort> reasoning_levels{};
  bool supports_steering = true;
  // True when a steering message is taken only at the end of the running turn; false when it
  // lands at the turn's next step.
  bool steers_at_turn_boundary = false;
  // Whether the Cloud runs the family (the Cloud's runners keep only these, and the mock).
  bool runs_on_cloud = false;
  // The vault providers the Cloud keeps the family's logins under ("claude", "codex", ...):
  // its sign-ins' and, asked when it has neither a vault sign-in nor a login of its program's
  // own, its API keys'. Empty for a family the Cloud does not run.
  std::string_view vault_sign_in{};
  std::string_view vault_key{};
  // Whether a chat's voice sessions run on the family (one family does).
  bool runs_voice = false;
  // Taken first for a new chat that names no family.
  bool preferred = false;
  // Taken for a new chat only when the chat names it.
  bool named_only = false;
  // Whether the engine's ROVEDIZI_HARNESS setting may name the family.
  bool named_by_harness_override = true;
  TitleRun title_run = TitleRun::None;
  // Where the family's saved logins stand in the account list, lower first; none when the
  // list shows no saved logins of it.
  std::optional<std::uint8_t> account_list_rank{};
  // The provider all the family's logins belong to in a usage answer ("Anthropic", ...);
  // empty when each login names its own.
  std::string_view usage_provider{};
  PromptText prompt_text = PromptText::Expanded;
  CommandText command_text = CommandText::Expanded;
  // After an install: the program names whose cached version probes are forgotten, and the
  // name and the folder hint of the not-found message.
  std::vector<std::string_view> installed_programs{};
  std::string_view installed_name{};
  std::string_view install_hint{};
  ConfigFacts config{};
  LiveLogin live_login = LiveLogin::None;
  UsageFacts usage{};
  SignIn sign_in = SignIn::None;
  // Whether its sign-in program prints a one-time code the user types in.
  bool sign_in_prints_code = false;
  SkillFacts skills{};
  // The program's own home folder, for a family whose program has one the engine resolves.
  ProgramHome home{};
  InstallFacts install{};
  UpdateRules updates = UpdateRules::None;
};

}  // namespace rovedizi::harness
