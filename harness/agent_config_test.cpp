// The catalog key over real files in a temporary folder and a given environment.

#include "harness/agent_config.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "harness/families/seed_families.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::install {
namespace {

namespace fs = std::filesystem;
using proto::HarnessKind;

// A home, a working folder two levels deep, an agent program that reports its version, and
// the surroundings the key reads.
struct World {
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path cwd = dir.path() / "work" / "project";
  fs::path program;
  std::vector<fs::path> extra;
  ConfigSurroundings surroundings;

  World() {
    fs::create_directories(home);
    fs::create_directories(cwd);
    program = dir.script("agent", "#!/bin/sh\necho 'agent 2.3.4'\n");
    surroundings.home = home.string();
    surroundings.environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    surroundings.current_dir = cwd;
  }

  void write(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // The same size and modification time, other bytes.
  void rewrite_keeping_stamp(const fs::path& path, const std::string& text) const {
    auto stamp = fs::last_write_time(path);
    write(path, text);
    fs::last_write_time(path, stamp);
  }
  void set(const std::string& name, const std::string& value) {
    auto& env = surroundings.environment;
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
    env.emplace_back(name, value);
  }

  std::string key(HarnessKind kind) const {
    auto made = agent_config_paths(traits_of(kind), program, extra, surroundings);
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? made->fingerprint : std::string();
  }
};

bool is_lower_hex_digest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct KeyCase {
  const char* name;
  HarnessKind kind;
  std::function<void(World&)> before;  // the starting state beyond the empty home
  std::function<void(World&)> change;
  bool changes_key;
};

const KeyCase kCases[] = {
    {"claude settings created", HarnessKind::ClaudeCode, nullptr,
     [](World& w) { w.write(w.home / ".claude/settings.json", "{}"); }, true},
    {"claude credentials contents at the same size and time", HarnessKind::ClaudeCode,
     [](World& w) { w.write(w.home / ".claude/.credentials.json", "token-aaaa"); },
     [](World& w) { w.rewrite_keeping_stamp(w.home / ".claude/.credentials.json", "token-bbbb"); },
     true},
    {"claude config folder override", HarnessKind::ClaudeCode, nullptr,
     [](World& w) {
       w.write(w.dir.path() / "claude-elsewhere/settings.json", "{}");
       w.set("CLAUDE_CONFIG_DIR", (w.dir.path() / "claude-elsewhere").string());
     },
     true},
    {"claude ANTHROPIC_ variable", HarnessKind::ClaudeCode, nullptr,
     [](World& w) { w.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9"); }, true},
    {"claude AWS_ variable changed", HarnessKind::ClaudeCode,
     [](World& w) { w.set("AWS_REGION", "eu-west-1"); },
     [](World& w) { w.set("AWS_REGION", "us-east-1"); }, true},
    {"claude OPENAI_ variable", HarnessKind::ClaudeCode, nullptr,
     [](World& w) { w.set("OPENAI_API_KEY", "sk-test"); }, false},
    {"claude unlisted file", HarnessKind::ClaudeCode, nullptr,
     [](World& w) { w.write(w.home / ".claude/notes.txt", "x"); }, false},
    {"codex auth contents", HarnessKind::Codex,
     [](World& w) { w.write(w.home / ".codex/auth.json", "{\"a\":1}"); },
     [](World& w) { w.rewrite_keeping_stamp(w.home / ".codex/auth.json", "{\"a\":2}"); }, true},
    {"codex empty CODEX_HOME reads the default folder", HarnessKind::Codex,
     [](World& w) {
       w.set("CODEX_HOME", "");
       w.write(w.home / ".codex/auth.json", "{\"a\":1}");
     },
     [](World& w) { w.rewrite_keeping_stamp(w.home / ".codex/auth.json", "{\"a\":2}"); }, true},
    {"codex CODEX_HOME to another folder", HarnessKind::Codex,
     [](World& w) { w.write(w.home / ".codex/auth.json", "{}"); },
     [](World& w) { w.set("CODEX_HOME", (w.dir.path() / "codex-elsewhere").string()); }, true},
    {"codex OPENAI_ variable", HarnessKind::Codex, nullptr,
     [](World& w) { w.set("OPENAI_BASE_URL", "http://127.0.0.1:9"); }, true},
    {"opencode auth in the data folder", HarnessKind::Opencode, nullptr,
     [](World& w) { w.write(w.home / ".local/share/opencode/auth.json", "{}"); }, true},
    {"opencode XDG_CONFIG_HOME file", HarnessKind::Opencode, nullptr,
     [](World& w) {
       w.write(w.dir.path() / "xdg/opencode/opencode.jsonc", "{}");
       w.set("XDG_CONFIG_HOME", (w.dir.path() / "xdg").string());
     },
     true},
    {"opencode file in an ancestor folder", HarnessKind::Opencode, nullptr,
     [](World& w) { w.write(w.dir.path() / "work/.opencode/opencode.json", "{}"); }, true},
    {"opencode OPENCODE_CONFIG file contents", HarnessKind::Opencode,
     [](World& w) {
       w.write(w.dir.path() / "custom.json", "{\"x\":1}");
       w.set("OPENCODE_CONFIG", (w.dir.path() / "custom.json").string());
     },
     [](World& w) { w.rewrite_keeping_stamp(w.dir.path() / "custom.json", "{\"x\":2}"); }, true},
    {"opencode OPENCODE_CONFIG set empty", HarnessKind::Opencode, nullptr,
     [](World& w) { w.set("OPENCODE_CONFIG", ""); }, true},
    {"opencode GOOGLE_ variable", HarnessKind::Opencode, nullptr,
     [](World& w) { w.set("GOOGLE_API_KEY", "g"); }, true},
    {"opencode unrelated variable", HarnessKind::Opencode, nullptr,
     [](World& w) { w.set("EDITOR", "vi"); }, false},
    {"pi auth under PI_CODING_AGENT_DIR", HarnessKind::Pi,
     [](World& w) { w.set("PI_CODING_AGENT_DIR", (w.dir.path() / "pi").string()); },
     [](World& w) { w.write(w.dir.path() / "pi/auth.json", "{}"); }, true},
    {"pi extra file contents", HarnessKind::Pi,
     [](World& w) {
       w.extra = {w.home / ".pi/agent/models.json"};
       w.write(w.extra[0], "[1]");
     },
     [](World& w) { w.rewrite_keeping_stamp(w.extra[0], "[2]"); }, true},
    {"grok config", HarnessKind::Grok, nullptr,
     [](World& w) { w.write(w.home / ".grok/config.toml", "a=1"); }, true},
    {"grok XAI_ variable", HarnessKind::Grok, nullptr, [](World& w) { w.set("XAI_API_KEY", "x"); },
     true},
    {"hermes env file", HarnessKind::Hermes, nullptr,
     [](World& w) { w.write(w.home / ".hermes/.env", "A=1"); }, true},
    {"devin credentials", HarnessKind::Devin, nullptr,
     [](World& w) { w.write(w.home / ".local/share/devin/credentials.toml", "k=1"); }, true},
    {"cursor key file", HarnessKind::Cursor, nullptr,
     [](World& w) { w.write(w.home / ".cursor/sdk/auth.json", "{}"); }, true},
    {"antigravity GEMINI_ variable", HarnessKind::Antigravity, nullptr,
     [](World& w) { w.set("GEMINI_API_KEY", "g"); }, true},
    {"antigravity extra file", HarnessKind::Antigravity,
     [](World& w) { w.extra = {w.dir.path() / "ag/oauth_creds.json"}; },
     [](World& w) { w.write(w.dir.path() / "ag/oauth_creds.json", "{}"); }, true},
    {"mock ignores every variable", HarnessKind::Mock, nullptr,
     [](World& w) { w.set("ANTHROPIC_API_KEY", "a"); }, false},
    {"the environment's order", HarnessKind::Codex,
     [](World& w) {
       w.set("CODEX_A", "1");
       w.set("OPENAI_B", "2");
     },
     [](World& w) {
       std::reverse(w.surroundings.environment.begin(), w.surroundings.environment.end());
     },
     false},
    {"the program replaced", HarnessKind::Mock, nullptr,
     [](World& w) { w.write(w.program, "#!/bin/sh\necho 'agent 2.3.4'  \n"); }, true},
};

TEST(AgentConfigPaths, KeyFollowsWhatTheFamilyReads) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    World world;
    if (c.before) c.before(world);
    auto before = world.key(c.kind);
    EXPECT_TRUE(is_lower_hex_digest(before)) << before;
    EXPECT_EQ(world.key(c.kind), before) << "the same inputs give the same key";
    c.change(world);
    auto after = world.key(c.kind);
    EXPECT_TRUE(is_lower_hex_digest(after)) << after;
    if (c.changes_key) {
      EXPECT_NE(after, before);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(AgentConfigPaths, ReportsTheCanonicalProgramAndItsVersion) {
  World world;
  auto link = world.dir.path() / "agent-link";
  fs::create_symlink(world.program, link);
  auto made = agent_config_paths(traits_of(HarnessKind::Codex), link, {}, world.surroundings);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->binary_path, fs::canonical(world.program).string());
  EXPECT_EQ(made->binary_version, "2.3.4");

  // A program that is not there keeps its path as given and has no version.
  auto missing = agent_config_paths(traits_of(HarnessKind::Codex), "no-such-agent@1.0", {},
                                    world.surroundings);
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_EQ(missing->binary_path, "no-such-agent@1.0");
  EXPECT_FALSE(missing->binary_version);
  EXPECT_TRUE(is_lower_hex_digest(missing->fingerprint));
}

TEST(AgentConfigPaths, AListedFileThatCannotBeReadIsAnIoError) {
  World world;
  fs::create_directories(world.home / ".hermes/.env");
  auto made =
      agent_config_paths(traits_of(HarnessKind::Hermes), world.program, {}, world.surroundings);
  ASSERT_FALSE(made);
  ASSERT_NE(made.error().as<HarnessError::Io>(), nullptr);
  EXPECT_EQ(made.error().as<HarnessError::Io>()->error, std::errc::is_a_directory);
}

TEST(AgentConfigPaths, OpencodeWithoutACurrentFolderIsAnIoError) {
  World world;
  world.surroundings.current_dir =
      std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  auto made =
      agent_config_paths(traits_of(HarnessKind::Opencode), world.program, {}, world.surroundings);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().as<HarnessError::Io>(), nullptr);
  // The other families do not need it.
  EXPECT_TRUE(
      agent_config_paths(traits_of(HarnessKind::Codex), world.program, {}, world.surroundings));
}

TEST(AgentConfigPaths, OpencodeListsEveryAncestorFolderToTheRoot) {
  World world;
  auto files = family_config_files(traits_of(HarnessKind::Opencode), world.surroundings);
  ASSERT_TRUE(files);
  std::size_t depth = 0;
  for (fs::path dir = world.cwd; dir != dir.parent_path(); dir = dir.parent_path()) ++depth;
  EXPECT_EQ(files->size(), 3 + 4 * (depth + 1));
  EXPECT_EQ(files->at(3), world.cwd / "opencode.json");
  EXPECT_EQ(files->back(), fs::path("/") / ".opencode/opencode.jsonc");
}

// Each family's files in hashing order, with its folder variables unset and then set (a set
// but empty one counts as unset), and the prefixes of its provider variables.
TEST(AgentConfigPaths, EveryFamilyListsItsFilesInOrder) {
  struct Row {
    HarnessKind kind;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> files;
    std::vector<std::string_view> prefixes;
  };
  using K = HarnessKind;
  const Row rows[] = {
      {K::ClaudeCode,
       {},
       {"H/.claude/settings.json", "H/.claude/.credentials.json"},
       {"CLAUDE_", "ANTHROPIC_", "AWS_"}},
      {K::ClaudeCode,
       {{"CLAUDE_CONFIG_DIR", "/c"}},
       {"/c/settings.json", "/c/.credentials.json"},
       {"CLAUDE_", "ANTHROPIC_", "AWS_"}},
      {K::Codex, {{"CODEX_HOME", ""}}, {"H/.codex/auth.json"}, {"CODEX_", "OPENAI_"}},
      {K::Codex, {{"CODEX_HOME", "/x"}}, {"/x/auth.json"}, {"CODEX_", "OPENAI_"}},
      {K::Cursor, {}, {"H/.cursor/sdk/auth.json"}, {"CURSOR_"}},
      {K::Devin,
       {},
       {"H/.local/share/devin/credentials.toml",
        "H/Library/Application Support/devin/credentials.toml"},
       {"DEVIN_"}},
      {K::Devin,
       {{"XDG_DATA_HOME", "/d"}},
       {"/d/devin/credentials.toml", "H/Library/Application Support/devin/credentials.toml"},
       {"DEVIN_"}},
      {K::Grok, {}, {"H/.grok/auth.json", "H/.grok/config.toml"}, {"GROK_", "XAI_"}},
      {K::Grok, {{"GROK_HOME", "/g"}}, {"/g/auth.json", "/g/config.toml"}, {"GROK_", "XAI_"}},
      {K::Hermes,
       {{"HERMES_HOME", "/m"}},
       {"/m/auth.json", "/m/.env", "/m/config.yaml"},
       {"HERMES_", "OPENAI_", "ANTHROPIC_"}},
      {K::Hermes,
       {},
       {"H/.hermes/auth.json", "H/.hermes/.env", "H/.hermes/config.yaml"},
       {"HERMES_", "OPENAI_", "ANTHROPIC_"}},
      {K::Pi, {}, {"H/.pi/agent/auth.json"}, {"PI_", "OPENAI_", "ANTHROPIC_"}},
      {K::Pi, {{"PI_CODING_AGENT_DIR", "/p"}}, {"/p/auth.json"}, {"PI_", "OPENAI_", "ANTHROPIC_"}},
      {K::Antigravity, {{"GEMINI_HOME", "/a"}}, {}, {"GEMINI_", "GOOGLE_"}},
      {K::Mock, {{"HOME", "/h"}}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind.wire_name()));
    World world;
    for (const auto& [name, value] : row.env) world.set(name, value);
    auto files = family_config_files(traits_of(row.kind), world.surroundings);
    ASSERT_TRUE(files);
    std::vector<std::string> got;
    for (const auto& file : *files) {
      auto text = file.string();
      if (text.starts_with(world.home.string()))
        text = "H" + text.substr(world.home.string().size());
      got.push_back(text);
    }
    EXPECT_EQ(got, row.files);
    auto prefixes = provider_prefixes(traits_of(row.kind));
    EXPECT_EQ(std::vector<std::string_view>(prefixes.begin(), prefixes.end()), row.prefixes);
  }
  // OpenCode: its data and configuration folders, the project files from the current folder
  // up, then the named file.
  World world;
  world.set("XDG_DATA_HOME", "/d");
  world.set("XDG_CONFIG_HOME", "/c");
  world.set("OPENCODE_CONFIG", "/o.json");
  auto files = family_config_files(traits_of(HarnessKind::Opencode), world.surroundings);
  ASSERT_TRUE(files);
  ASSERT_GT(files->size(), 8u);
  const std::vector<fs::path> head(files->begin(), files->begin() + 7);
  EXPECT_EQ(head,
            (std::vector<fs::path>{
                "/d/opencode/auth.json", "/c/opencode/opencode.json", "/c/opencode/opencode.jsonc",
                world.cwd / "opencode.json", world.cwd / "opencode.jsonc",
                world.cwd / ".opencode/opencode.json", world.cwd / ".opencode/opencode.jsonc"}));
  EXPECT_EQ(files->back(), fs::path("/o.json"));
  auto prefixes = provider_prefixes(traits_of(HarnessKind::Opencode));
  EXPECT_EQ(std::vector<std::string_view>(prefixes.begin(), prefixes.end()),
            (std::vector<std::string_view>{"OPENCODE_", "OPENAI_", "ANTHROPIC_", "GOOGLE_"}));
}

}  // namespace
}  // namespace rovedizi::harness::install
