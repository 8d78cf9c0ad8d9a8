/*
 * Describes each ACP agent as data and turns that data into something to start. A spec function
 * fills an AcpAgentSpec and then sets the switches in which its agent departs from the defaults;
 * spec_for picks one by kind. resolve_agent_command takes the spec, an explicit path and the
 * environment in a fixed order, and the first answer or hard error ends the search.
 * is_agent_installed and agent_program_path ask related questions with checks of their own, so
 * weigh a change to one of the three against the others.
 */
#include "harness/acp/agent_spec.h"

#include "harness/acp/antigravity_paths.h"
#include "harness/acp/traits.h"
#include "harness/executable/agent_finders.h"
#include "harness/executable/search.h"
#include "process/env_value.h"

namespace rovedizi::harness::acp {

namespace fs = std::filesystem;
using R = ReasoningEffort;

namespace {

// Gives the paths under HOME first, then the fixed ones, without testing whether they exist. With
// HOME unset or empty the first part is dropped, so no path is built on an empty home.
std::vector<fs::path> home_candidates(const util::EnvLookup& env,
                                      std::initializer_list<const char*> under_home,
                                      std::initializer_list<const char*> absolute) {
  std::vector<fs::path> out;
  if (auto home = process::env_nonempty(env, "HOME")) {
    for (const auto* rel : under_home) out.push_back(fs::path(*home) / rel);
  }
  for (const auto* abs : absolute) out.emplace_back(abs);
  return out;
}

// command_candidates is called through its pointer without a null test, so a spec has to name a
// function even when it has no places to offer.
std::vector<fs::path> no_candidates(const util::EnvLookup&) {
  return {};
}

std::vector<fs::path> grok_candidates(const util::EnvLookup& env) {
  return home_candidates(env, {".local/bin/grok", ".grok/bin/grok", ".npm-global/bin/grok"},
                         {"/opt/homebrew/bin/grok", "/usr/local/bin/grok"});
}

std::vector<fs::path> devin_candidates(const util::EnvLookup& env) {
  return home_candidates(env, {".local/bin/devin"},
                         {"/opt/homebrew/bin/devin", "/usr/local/bin/devin"});
}

std::vector<fs::path> hermes_candidates(const util::EnvLookup& env) {
  return home_candidates(env, {".local/bin/hermes", ".hermes/bin/hermes"},
                         {"/opt/homebrew/bin/hermes", "/usr/local/bin/hermes"});
}

Model model(std::string id, std::string label, std::optional<std::string> description,
            std::vector<ReasoningEffort> levels = {}) {
  Model m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.description = std::move(description);
  m.reasoning_levels = std::move(levels);
  return m;
}

std::vector<Model> antigravity_models() {
  return {model("gemini-3.7-flash", "Gemini 3.7 Flash", std::nullopt, {R::Low, R::Medium, R::High}),
          model("gemini-3.1-pro", "Gemini 3.1 Pro", std::nullopt, {R::Low, R::High})};
}

std::vector<Model> grok_models() {
  return {model("grok-4.5", "Grok 4.5", "xAI's coding model \u2014 500k context",
                {R::Low, R::Medium, R::High})};
}

std::vector<Model> devin_listed_models() {
  return {model("swe-1-7-medium", "SWE-1.7 Medium", "Devin's default coding model"),
          model("claude-fable-5-1-high", "Claude Fable 5.1 High",
                "Anthropic's frontier model through Devin"),
          model("adaptive", "Adaptive", "Devin picks the model per request")};
}

std::vector<Model> hermes_models() {
  return {model("hermes-4-405b", "Hermes 4 405B", "Nous Research's hybrid-reasoning flagship"),
          model("hermes-4-70b", "Hermes 4 70B", "Faster Hermes 4 \u2014 same post-training, 70B")};
}

constexpr const char* kWedged = "The agent process is likely wedged.";

}  // namespace

// Order matters: later words are substitutes for an agent that lacks the exact one. For Max, an
// agent offering only low, medium and high is met at high, the third word. Medium and High have no
// substitute. The default branch takes the levels not named above it.
std::vector<std::string> reasoning_option_words(ReasoningEffort level) {
  switch (level) {
    case R::Minimal:
      return {"minimal", "low"};
    case R::Low:
      return {"low", "minimal"};
    case R::Medium:
      return {"medium"};
    case R::High:
      return {"high"};
    case R::Xhigh:
      return {"xhigh", "x-high", "high"};
    case R::Max:
      return {"max", "xhigh", "high"};
    default:
      return {"ultra", "max", "high"};
  }
}

std::vector<std::string> devin_reasoning_option_words(ReasoningEffort level) {
  if (level == R::Minimal) return {"none", "minimal", "low"};
  return reasoning_option_words(level);
}

// The initialiser is positional: its values follow the field order of AcpAgentSpec, so a field
// added or moved among the first thirteen shifts the rest. The last two values are npm_adapter and
// default_auth_method; whatever differs beyond that is set by name afterwards.
AcpAgentSpec antigravity_spec() {
  AcpAgentSpec s{
      antigravity_traits(),
      "agy_acp_server",
      "ANTIGRAVITY_ACP_EXECUTABLE",
      {},
      no_candidates,
      "agy_acp_server",
      "Install Antigravity to enable, or set ANTIGRAVITY_ACP_EXECUTABLE to its ACP server",
      antigravity_models,
      reasoning_option_words,
      std::nullopt,
      kWedged,
      std::nullopt,
      std::nullopt};
  s.default_auth_method = "oauth-personal";
  s.extra_skill_dirs = antigravity_skill_dirs;
  // Needs at least one pinned release, since front() on an empty vector is undefined. Without a
  // value here find_installed_archive_server would give none before looking at the disk.
  s.archive_server = pinned_antigravity_releases().front();
  s.folds_reasoning_variants = true;
  return s;
}

AcpAgentSpec grok_spec() {
  AcpAgentSpec s{
      grok_traits(),
      "grok",
      "GROK_EXECUTABLE",
      {"--no-auto-update", "agent", "--no-leader", "stdio"},
      grok_candidates,
      "grok",
      "grok (searched PATH, the login shell's PATH, ~/.local/bin, ~/.grok/bin, "
      "~/.npm-global/bin, /opt/homebrew/bin, /usr/local/bin, and fnm/nvm/volta/pnpm/bun "
      "install dirs; install with `curl -fsSL https://x.ai/cli/install.sh | bash` or "
      "`npm install -g @xai-official/grok`; set GROK_EXECUTABLE to override)",
      grok_models,
      reasoning_option_words,
      std::chrono::seconds(30),
      "The agent process is likely wedged \u2014 a stale shared leader process or a hung "
      "startup check; rovedizi launches it with --no-leader and --no-auto-update to "
      "avoid both.",
      std::nullopt,
      std::nullopt};
  // npm_adapter_command splits this at the last @ into @xai-official/grok and 1.0.4. Having it set
  // opens the npm route in resolve_agent_command when the search finds no grok program.
  s.npm_adapter = "@xai-official/grok@1.0.4";
  s.prompt_completion_notification = true;
  s.resend_unstarted_prompt = true;
  return s;
}

// With neither npm_adapter nor archive_server set, a search without a result leads straight to the
// not-found error, whose text is the install hint. The same holds for hermes_spec.
AcpAgentSpec devin_spec() {
  AcpAgentSpec s{devin_traits(),
                 "devin",
                 "DEVIN_EXECUTABLE",
                 {"acp"},
                 devin_candidates,
                 "devin",
                 "devin (searched PATH, the login shell's PATH, ~/.local/bin, /opt/homebrew/bin, "
                 "and /usr/local/bin; install with `curl -fsSL https://cli.devin.ai/install.sh | "
                 "bash` or `brew install --cask devin-cli`, then `devin auth login`; set "
                 "DEVIN_EXECUTABLE to override)",
                 devin_listed_models,
                 devin_reasoning_option_words,
                 std::nullopt,
                 kWedged,
                 std::nullopt,
                 std::nullopt};
  return s;
}

AcpAgentSpec hermes_spec() {
  AcpAgentSpec s{hermes_traits(),
                 "hermes",
                 "HERMES_EXECUTABLE",
                 {"acp"},
                 hermes_candidates,
                 "hermes",
                 "hermes (searched PATH, the login shell's PATH, ~/.local/bin, ~/.hermes/bin, "
                 "/opt/homebrew/bin, /usr/local/bin, and fnm/nvm/volta/pnpm/bun install dirs; "
                 "install with `curl -fsSL "
                 "https://raw.githubusercontent.com/NousResearch/hermes-agent/main/scripts/"
                 "install.sh | bash`, then `cd ~/.hermes/hermes-agent && uv pip install -e "
                 "'.[acp]'` for the ACP server; set HERMES_EXECUTABLE to override)",
                 hermes_models,
                 reasoning_option_words,
                 std::nullopt,
                 kWedged,
                 std::nullopt,
                 std::nullopt};
  return s;
}

std::optional<AcpAgentSpec> spec_for(HarnessKind kind) {
  switch (kind.value()) {
    case HarnessKind::Antigravity:
      return antigravity_spec();
    case HarnessKind::Grok:
      return grok_spec();
    case HarnessKind::Devin:
      return devin_spec();
    case HarnessKind::Hermes:
      return hermes_spec();
    default:
      return std::nullopt;
  }
}

// The error_code form keeps exists from throwing: a path that cannot be examined, for example for
// lack of permission, counts as missing.
HarnessResult<fs::path> check_executable(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  return std::unexpected(HarnessError::binary_not_found(path.string() + " does not exist"));
}

namespace {

std::optional<fs::path> find_agent_cli(const AcpAgentSpec& spec, const util::EnvLookup& env) {
  auto candidates = spec.command_candidates(env);
  if (auto found = executable::search_dirs(spec.command, candidates)) return found;
  if (spec.family.kind == HarnessKind::Antigravity) {
    // These file names are tried only after the plain command, so that one wins when both are
    // present.
    for (auto name : {"agy_acp_server.par", "agy_acp_server.exe"}) {
      if (auto found = executable::search_dirs(name, candidates)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

NpmAdapterCommand npm_adapter_command(const AcpAgentSpec& spec) {
  const auto& package = spec.npm_adapter.value_or("");
  auto at = package.rfind('@');
  NpmAdapterCommand npm{spec.args, package, "latest", spec.command};
  if (at != std::string::npos && at != 0) {
    npm.package = package.substr(0, at);
    npm.version = package.substr(at + 1);
  }
  return npm;
}

HarnessResult<AcpLaunchCommand> resolve_agent_command(
    const AcpAgentSpec& spec, const std::optional<fs::path>& explicit_executable,
    const util::EnvLookup& env) {
  if (explicit_executable) {
    auto checked = check_executable(*explicit_executable);
    if (!checked) return std::unexpected(checked.error());
    return CliCommand{*checked, spec.args};
  }
  // An empty variable counts as unset. A set one ends the resolution either way, so a mistyped
  // path shows up as an error instead of another copy being started.
  if (auto value = process::env_nonempty(env, spec.executable_env)) {
    auto checked = check_executable(*value);
    if (!checked) return std::unexpected(checked.error());
    return CliCommand{*checked, spec.args};
  }
  if (auto found = find_agent_cli(spec, env)) return CliCommand{*found, spec.args};
  // This names only the package to run. Whether it is installed is not asked here, so the caller
  // has to deal with a missing install.
  if (spec.npm_adapter && executable::node_manager_dirs()) return npm_adapter_command(spec);
  if (auto server = find_installed_archive_server(spec, env))
    return ArchiveServerCommand{*server, spec.args};
  return std::unexpected(HarnessError::binary_not_found(spec.install_hint));
}

std::optional<fs::path> agent_program_path(const AcpAgentSpec& spec,
                                           const std::optional<fs::path>& explicit_executable,
                                           const util::EnvLookup& env) {
  // An override names the program in command, so it can answer for cli_name only when the two are
  // equal. Neither value is tested for existence, unlike in resolve_agent_command.
  if (spec.command == spec.cli_name) {
    if (explicit_executable) return *explicit_executable;
    if (auto value = process::env_nonempty(env, spec.executable_env)) return fs::path(*value);
  }
  return executable::search_dirs(spec.cli_name, spec.command_candidates(env));
}

bool is_agent_installed(const AcpAgentSpec& spec,
                        const std::optional<fs::path>& explicit_executable,
                        const util::EnvLookup& env) {
  // A given path settles the matter: a bad one gives false even when the search would find the
  // agent, in step with resolve_agent_command, which fails on a missing one.
  if (explicit_executable)
    return executable::check_override(explicit_executable->string()).has_value();
  if (auto value = process::env_nonempty(env, spec.executable_env))
    return executable::check_override(*value).has_value();
  if (find_installed_archive_server(spec, env)) return true;
  return find_agent_cli(spec, env).has_value();
}

}  // namespace rovedizi::harness::acp
