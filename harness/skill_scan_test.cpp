/*
 * Checks the skill scan on real files in a temporary folder. Most tests build a Layout, write
 * skill files into it, and pass its home, its project and a made-up environment to
 * `scan_skill_dirs` or `skill_roots`, so the user's own folders and variables play no part. What
 * comes back is reduced to names, paths relative to home, or shortened roots, and compared with a
 * literal table. The last test goes through an adapter's `discover_skills` instead, which takes
 * only the project folder.
 */
#include "harness/skill_scan.h"

#include <gtest/gtest.h>

#include <map>

#include "harness/families/seed_families.h"
#include "harness/testing/fake_harness.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;

// The project lies inside the home folder, so one path prefix covers both and a project file is
// written as "work/app/...". The `.git` folder makes the project a repository root: the expected
// roots below name the project itself but no folder between it and home.
struct Layout {
  TempDir dir;
  fs::path home() const { return dir.path() / "home"; }
  fs::path project() const { return dir.path() / "home" / "work" / "app"; }
  Layout() { fs::create_directories(project() / ".git"); }
  // `relative` counts from the home folder. The default body has a description but no name, so the
  // skill's name has to come from its folder or file.
  void skill(const std::string& relative,
             const std::string& body = "---\ndescription: d\n---\nbody\n") const {
    dir.file("home/" + relative, body);
  }
};

// Paths are made relative to `base` because the temporary folder differs on each run. The map
// sorts by name, so comparisons through it say nothing about the order of the scan's answer.
std::map<std::string, std::string> names_and_paths(const std::vector<SkillInfo>& skills,
                                                   const fs::path& base) {
  std::map<std::string, std::string> out;
  for (const auto& s : skills) out[s.name] = fs::path(s.path).lexically_relative(base).string();
  return out;
}

// Answers every variable as unset, so a CLAUDE_CONFIG_DIR or similar on the machine running the
// tests cannot move a root. Unset is not the same as set to an empty string, as the last
// Antigravity case of the roots test shows.
util::EnvLookup no_env() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// Which files each family finds, and under which names, for one folder layout.
TEST(SkillScan, FolderLayoutsPerFamily) {
  Layout l;
  l.skill(".agents/skills/shared/SKILL.md");
  l.skill(".claude/skills/review/SKILL.md");
  // Lies directly in a skills root, without a folder of its own, so Claude's expected names leave
  // it out.
  l.skill(".claude/skills/notes.md");
  // A folder under "commands" becomes part of the name, joined with a colon: git/commit.md is
  // "git:commit".
  l.skill(".claude/commands/git/commit.md");
  l.skill(".claude/commands/notes.txt");
  l.skill(".codex/skills/fix/SKILL.md");
  l.skill(".pi/agent/skills/plan.md");
  // Directly in a root, plan.md counts for Pi. This file sits one folder lower and is not called
  // SKILL.md, so no case expects it.
  l.skill(".pi/agent/skills/group/deep.md");
  l.skill(".config/opencode/skills/oc/SKILL.md");
  // Has the same name as the home skill on the second line of files. Project roots are scanned
  // later, so this path is the one expected for "review".
  l.skill("work/app/.claude/skills/review/SKILL.md");
  l.skill("work/app/.pi/skills/local/SKILL.md");
  struct Case {
    HarnessKind kind;
    std::map<std::string, std::string> expected;
  };
  std::vector<Case> cases = {
      {HarnessKind::ClaudeCode,
       {{"git:commit", ".claude/commands/git/commit.md"},
        {"review", "work/app/.claude/skills/review/SKILL.md"},
        {"shared", ".agents/skills/shared/SKILL.md"}}},
      {HarnessKind::Codex,
       {{"fix", ".codex/skills/fix/SKILL.md"}, {"shared", ".agents/skills/shared/SKILL.md"}}},
      {HarnessKind::Pi,
       {{"local", "work/app/.pi/skills/local/SKILL.md"},
        {"plan", ".pi/agent/skills/plan.md"},
        {"shared", ".agents/skills/shared/SKILL.md"}}},
      {HarnessKind::Opencode,
       {{"notes", ".claude/skills/notes.md"},  // Markdown directly in a root counts for OpenCode
        {"oc", ".config/opencode/skills/oc/SKILL.md"},
        {"review", "work/app/.claude/skills/review/SKILL.md"},
        {"shared", ".agents/skills/shared/SKILL.md"}}},
      {HarnessKind::Devin, {{"shared", ".agents/skills/shared/SKILL.md"}}},
      {HarnessKind::Mock, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.wire_name()));
    auto found = scan_skill_dirs(traits_of(c.kind), l.project(), l.home(), no_env());
    EXPECT_EQ(names_and_paths(found, l.home()), c.expected);
  }
}

// Every family's roots in scanning order: its home folders, its own folders (through their
// variables when set), its program home's roots, then the project's folders.
TEST(SkillScan, RootsPerFamilyInOrder) {
  Layout l;
  // In `roots`, a leading H stands for the home folder and P for the project. Paths outside both,
  // such as "/c/skills", are written out in full.
  struct Case {
    HarnessKind kind;
    std::map<std::string, std::string> env;
    std::vector<std::string> roots;
  };
  using K = HarnessKind;
  // A variable replaces only the family's own folder. Claude's lists hold two pairs of commands
  // and skills folders for home; without CLAUDE_CONFIG_DIR both are under H/.claude, and with "/c"
  // only the second pair moves. An empty GEMINI_HOME removes the two roots derived from it, while
  // an unset one puts them under H/.gemini.
  const std::vector<Case> cases = {
      {K::ClaudeCode,
       {},
       {"H/.agents/skills", "H/.claude/commands", "H/.claude/skills", "H/.claude/commands",
        "H/.claude/skills", "P/.agents/skills", "P/.claude/commands", "P/.claude/skills"}},
      {K::ClaudeCode,
       {{"CLAUDE_CONFIG_DIR", "/c"}},
       {"H/.agents/skills", "H/.claude/commands", "H/.claude/skills", "/c/commands", "/c/skills",
        "P/.agents/skills", "P/.claude/commands", "P/.claude/skills"}},
      {K::Codex,
       {},
       {"H/.agents/skills", "H/.codex/skills", "P/.agents/skills", "P/.codex/skills"}},
      {K::Cursor,
       {},
       {"H/.claude/skills", "H/.codex/skills", "H/.agents/skills", "H/.cursor/skills",
        "P/.claude/skills", "P/.codex/skills", "P/.agents/skills", "P/.cursor/skills"}},
      {K::Devin, {}, {"H/.agents/skills", "P/.agents/skills"}},
      {K::Grok,
       {},
       {"H/.agents/skills", "H/.claude/skills", "H/.grok/skills", "P/.agents/skills",
        "P/.claude/skills", "P/.grok/skills"}},
      {K::Hermes, {}, {"H/.agents/skills", "H/.hermes/skills", "P/.agents/skills"}},
      {K::Hermes, {{"HERMES_HOME", "/m"}}, {"H/.agents/skills", "/m/skills", "P/.agents/skills"}},
      {K::Pi,
       {{"PI_CODING_AGENT_DIR", "/p"}},
       {"H/.agents/skills", "H/.pi/skills", "/p/skills", "P/.agents/skills", "P/.pi/skills"}},
      {K::Opencode,
       {{"XDG_CONFIG_HOME", "/x"}},
       {"H/.claude/skills", "H/.agents/skills", "H/.opencode/skills", "/x/opencode/skills",
        "P/.claude/skills", "P/.agents/skills", "P/.opencode/skills"}},
      {K::Antigravity,
       {},
       {"H/.agents/skills", "H/.gemini/skills", "H/.gemini/config/skills",
        "H/.gemini/antigravity-cli/skills", "P/.agents/skills", "P/.gemini/skills"}},
      {K::Antigravity,
       {{"GEMINI_HOME", "/g"}},
       {"H/.agents/skills", "H/.gemini/skills", "/g/config/skills", "/g/antigravity-cli/skills",
        "P/.agents/skills", "P/.gemini/skills"}},
      {K::Antigravity,
       {{"GEMINI_HOME", ""}},
       {"H/.agents/skills", "H/.gemini/skills", "P/.agents/skills", "P/.gemini/skills"}},
      {K::Mock, {{"HOME", "/h"}}, {}},
  };
  const std::string project = l.project().string();
  const std::string home = l.home().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.wire_name()));
    // A missing key gives nullopt and a key with an empty value gives an empty string, the
    // difference the GEMINI_HOME cases depend on.
    util::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    std::vector<std::string> got;
    for (const auto& root : skill_roots(traits_of(c.kind), l.project(), l.home(), env)) {
      auto text = root.path.string();
      // The project must be tried first because its path also starts with home. In the other
      // order, P/.agents/skills would come out as H/work/app/.agents/skills.
      if (text.starts_with(project)) {
        text = "P" + text.substr(project.size());
      } else if (text.starts_with(home)) {
        text = "H" + text.substr(home.size());
      }
      got.push_back(text);
      // The layout has no plugin registry, so no root carries a "plugin:" prefix.
      EXPECT_EQ(root.prefix, "");
    }
    EXPECT_EQ(got, c.roots);
  }
}

TEST(SkillScan, FrontMatterRules) {
  Layout l;
  // The name in the front matter wins over the folder name "a", the quoted description loses its
  // outer spaces, and a boolean false turns the skill off.
  l.skill(".agents/skills/a/SKILL.md",
          "---\nname: alpha\ndescription: '  first  '\nuser-invocable: false\n---\n");
  // An invalid name drops the skill; it does not fall back to the folder name "b".
  l.skill(".agents/skills/b/SKILL.md", "---\nname: has space\n---\n");
  l.skill(".agents/skills/c/SKILL.md", "---\nname: gamma\n");  // unclosed
  l.skill(".agents/skills/d/SKILL.md", "---\n---\n");
  // The quoted 'false' is a YAML string, not a boolean, so the skill stays enabled.
  l.skill(".agents/skills/e/SKILL.md", "---\nuser-invocable: 'false'\n---\n");
  l.skill(".agents/skills/f/SKILL.md", "---\n: : [\n---\n");  // not YAML
  // One byte over the size limit, so it is skipped. The next file is exactly at the limit and is
  // listed as "h", although it has no front matter at all.
  l.skill(".agents/skills/g/SKILL.md", std::string(262145, 'x'));
  l.skill(".agents/skills/h/SKILL.md", std::string(262144, 'x'));
  auto found = scan_skill_dirs(traits_of(HarnessKind::Codex), l.project(), l.home(), no_env());
  std::map<std::string, std::pair<std::string, bool>> got;
  for (const auto& s : found) got[s.name] = {s.description, s.enabled};
  std::map<std::string, std::pair<std::string, bool>> expected = {
      {"alpha", {"first", false}}, {"d", {"", true}}, {"e", {"", true}}, {"h", {"", true}}};
  EXPECT_EQ(got, expected);
}

TEST(SkillScan, ClaudePluginsAndProjectScope) {
  Layout l;
  auto plugin = l.dir.path() / "plugin";
  l.dir.file("plugin/skills/review/SKILL.md", "x");
  l.dir.file("plugin/commands/git/commit.md", "x");
  // Both entries point at the same plugin folder. "tools@market" gives the prefix "tools:", while
  // the entry bound to the project "/w/apple" must add nothing here, so no "scoped:" name is
  // expected.
  l.dir.file("home/.claude/plugins/installed_plugins.json",
             R"({"plugins":{"tools@market":[{"installPath":")" + plugin.string() +
                 R"("}],"scoped@m":[{"installPath":")" + plugin.string() +
                 R"(","projectPath":"/w/apple"}]}})");
  auto found = scan_skill_dirs(traits_of(HarnessKind::ClaudeCode), l.project(), l.home(), no_env());
  std::vector<std::string> names;
  for (const auto& s : found) names.push_back(s.name);
  // A vector, unlike the maps above, also checks that the names come in ascending order.
  EXPECT_EQ(names, (std::vector<std::string>{"tools:git:commit", "tools:review"}));
}

TEST(SkillScan, LinkLoopIsListedOnceAndDepthIsBounded) {
  Layout l;
  l.skill(".agents/skills/one/SKILL.md");
  // The link leads from inside a skill back to the root that holds it. Following it without
  // noticing the repeat would find "one" again at each turn.
  fs::create_symlink(l.home() / ".agents/skills", l.home() / ".agents/skills/one/again");
  std::string deep = ".agents/skills";
  // Builds d0 to d12, so the SKILL.md lies 13 folders below the root, beyond the 12 levels the
  // scan walks.
  for (int i = 0; i < 13; ++i) deep += "/d" + std::to_string(i);
  l.skill(deep + "/SKILL.md");
  auto found = scan_skill_dirs(traits_of(HarnessKind::Devin), l.project(), l.home(), no_env());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "one");
}

// The adapters' default `discover_skills` runs this scan: a project skill is found for a family
// with skill folders, and the mock family answers none.
TEST(SkillScan, DefaultDiscoverSkillsRunsTheScan) {
  Layout l;
  l.skill("work/app/.codex/skills/project-only-skill/SKILL.md");
  std::map<std::string, std::optional<std::vector<std::string>>> got;
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    for (HarnessKind kind : {HarnessKind(HarnessKind::Codex), HarnessKind(HarnessKind::Mock)}) {
      testing::FakeHarness h(ex);
      h.family = kind;
      auto skills = co_await h.discover_skills(l.project());
      EXPECT_TRUE(skills.has_value());
      // The slot is created before the answer is looked at, so `got.at("mock")` finds a key with
      // no list in it. That keeps "no skill folders" apart from an empty list.
      auto& slot = got[std::string(kind.wire_name())];
      if (skills && *skills) {
        slot.emplace();
        for (const auto& s : **skills) slot->push_back(s.name);
      }
    }
  });
  ASSERT_TRUE(got.at("codex").has_value());
  // Searches for the one name and does not compare the whole list, because no home folder is
  // passed here and skills from the user's own folders may be in it too.
  EXPECT_NE(std::find(got["codex"]->begin(), got["codex"]->end(), "project-only-skill"),
            got["codex"]->end());
  EXPECT_FALSE(got.at("mock").has_value());
}

}  // namespace
}  // namespace rovedizi::harness
