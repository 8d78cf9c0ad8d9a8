// Antigravity's home folder, the variables of its child, the build label, the choice of the
// installed server release and the folding of per-level catalog entries.

#include "harness/acp/antigravity_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::acp {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;
using R = ReasoningEffort;

// Builds an environment from a fixed map, so a test never reads the process's own variables. A
// name missing from the map gives none, while a name mapped to an empty string gives that empty
// string. The GEMINI_HOME cases need this difference: unset falls back to a default folder, empty
// is an error.
util::EnvLookup lookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Reads the home folder from the user database by the real user id, not from HOME. It is the
// expected base for the cases that leave HOME out. A missing entry or null folder gives an empty
// string.
std::string own_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(GeminiHome, Resolution) {
  const auto cwd = fs::current_path().string();
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> home;  // none: the error below
    std::string error = "";
  };
  // The home name with a NUL byte is built with an explicit length of 4, because a plain literal
  // would end at the NUL and leave "~a", which would test an ordinary name lookup instead.
  const Case cases[] = {
      {{{"HOME", "/Users/a"}}, "/Users/a/.gemini"},
      {{{"HOME", "/Users/a"}, {"GEMINI_HOME", "/opt/g"}}, "/opt/g"},
      {{{"HOME", "/Users/a"}, {"GEMINI_HOME", "g"}}, "/Users/a/g"},
      {{{"HOME", "/Users/a"}, {"GEMINI_HOME", "~/g"}}, "/Users/a/g"},
      {{{"HOME", "/Users/a"}, {"GEMINI_HOME", "~"}}, "/Users/a"},
      {{{"HOME", "rel"}}, cwd + "/rel/rel/.gemini"},
      {{{"GEMINI_HOME", "~/g"}}, own_home() + "/g"},
      {{}, own_home() + "/.gemini"},
      {{{"GEMINI_HOME", "g"}}, cwd + "/g"},
      {{{"HOME", "/Users/a"}, {"GEMINI_HOME", "~root/g"}}, "/root/g"},
      {{{"HOME", "/Users/a"}, {"GEMINI_HOME", ""}},
       std::nullopt,
       "GEMINI_HOME is empty; unset it or set an absolute path before signing in"},
      {{{"HOME", "/Users/a"}, {"GEMINI_HOME", "~no-such-user-here/g"}},
       std::nullopt,
       "cannot resolve GEMINI_HOME through the user database; set an absolute path"},
      {{{"HOME", "/Users/a"}, {"GEMINI_HOME", std::string("~a\0b", 4)}},
       std::nullopt,
       "invalid home name in GEMINI_HOME"},
      {{{"HOME", "/Users/a"}, {"GEMINI_HOME", "~\xff/g"}},
       std::nullopt,
       "cannot resolve a non-Unicode home name in GEMINI_HOME"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_gemini_home(lookup(c.env));
    // The label keeps an unset variable apart from an empty one in a failure message, since the
    // two expect different results.
    std::string label = c.env.contains("GEMINI_HOME") ? c.env.at("GEMINI_HOME") : "(unset)";
    if (c.home) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a path.
      ASSERT_TRUE(resolved) << label << ": " << resolved.error().to_string();
      // Both sides are normalized as text, so a leftover "." or doubled separator does not count
      // as a difference and no folder has to exist.
      EXPECT_EQ(resolved->lexically_normal(), fs::path(*c.home).lexically_normal()) << label;
    } else {
      ASSERT_FALSE(resolved) << label;
      // The table holds only the specific message; the prefix is what to_string() puts in front of
      // a protocol error.
      EXPECT_EQ(resolved.error().to_string(), "harness protocol error: " + c.error) << label;
    }
  }
}

TEST(GeminiHome, SkillFoldersAndSignInFiles) {
  EXPECT_EQ(
      antigravity_skill_dirs(lookup({{"HOME", "/h"}})),
      (std::vector<fs::path>{"/h/.gemini/config/skills", "/h/.gemini/antigravity-cli/skills"}));
  // A home that cannot be resolved gives an empty list here, not an error: the reason that
  // resolve_gemini_home reports is dropped.
  EXPECT_TRUE(antigravity_skill_dirs(lookup({{"HOME", "/h"}, {"GEMINI_HOME", ""}})).empty());
  auto files = antigravity_auth_files("/g");
  // The exact count is asserted before front() and back() are read, which would be undefined on an
  // empty vector. Adding or removing a sign-in file means changing this number.
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files.front(), fs::path("/g/antigravity-acp/settings.json"));
  EXPECT_EQ(files.back(), fs::path("/g/antigravity-acp/auth.json"));
}

// Three children cover the two conditions separately: an Antigravity child with the harness beside
// its program, one without it, and a Grok child whose program does have the harness beside it.
TEST(AntigravityChild, HarnessPathOnlyBesideTheServer) {
  TempDir dir;
  const auto program = dir.file("with/agy_acp_server.par", "");
  dir.file("with/localharness_external", "");
  const auto bare = dir.file("without/agy_acp_server.par", "");
  process::ChildCommand with(program.string());
  antigravity_env(HarnessKind::Antigravity, with, program);
  // A fatal assertion is needed, because the next check dereferences the returned pointer.
  ASSERT_NE(with.env_change("ANTIGRAVITY_HARNESS_PATH"), nullptr);
  EXPECT_EQ(*with.env_change("ANTIGRAVITY_HARNESS_PATH"),
            (dir.path() / "with" / "localharness_external").string());
  EXPECT_EQ(*with.env_change("PYTHONUNBUFFERED"), "1");
  process::ChildCommand without(bare.string());
  antigravity_env(HarnessKind::Antigravity, without, bare);
  // Uses the program from the folder that holds the harness file, so only the harness kind can be
  // the reason that nothing is set.
  process::ChildCommand grok(program.string());
  antigravity_env(HarnessKind::Grok, grok, program);
  // Both variables must be absent together: unbuffered output is not switched on by itself when
  // the harness file is missing.
  for (const auto* command : {&without, &grok}) {
    EXPECT_EQ(command->env_change("ANTIGRAVITY_HARNESS_PATH"), nullptr);
    EXPECT_EQ(command->env_change("PYTHONUNBUFFERED"), nullptr);
  }
}

TEST(AntigravityChild, BrowserThatOpensNothing) {
  TempDir dir;
  // An empty file is enough to be chosen, so the choice rests on the file being there and not on
  // what running it does.
  const auto quiet = dir.file("bin/true", "");
  const auto missing = dir.path() / "bin" / "absent";
  struct Case {
    std::vector<fs::path> programs;
    std::optional<fs::path> self;
    std::expected<std::string, BrowserSuppressionError> expected;
  };
  // BROWSER is by convention a colon-separated list of commands in which "%s" stands for the
  // address. A colon or percent sign in the engine's path would therefore change its meaning, and
  // a single quote would end the shell quoting, so these three paths are refused as unusable. A
  // path that is not valid UTF-8 is reported as no executable at all.
  const std::vector<Case> cases{
      {{missing, quiet}, fs::path("/opt/r/engine"), quiet.string() + " %s"},
      {{missing}, fs::path("/opt/r/engine"), "'/opt/r/engine' --noop-browser %s"},
      {{}, std::nullopt, std::unexpected(BrowserSuppressionError::NoExecutable)},
      {{},
       fs::path(std::string("/opt/r/\xff")),
       std::unexpected(BrowserSuppressionError::NoExecutable)},
      {{}, fs::path("/opt/it's/engine"), std::unexpected(BrowserSuppressionError::UnusablePath)},
      {{}, fs::path("/opt/a:b/engine"), std::unexpected(BrowserSuppressionError::UnusablePath)},
      {{}, fs::path("/opt/100%/engine"), std::unexpected(BrowserSuppressionError::UnusablePath)},
  };
  for (const auto& c : cases) {
    // Compares the whole expected object, so a case fails both on a wrong text and on a wrong kind
    // of error.
    EXPECT_EQ(suppress_browser(c.programs, c.self), c.expected)
        << (c.self ? c.self->string() : "no executable");
  }
  EXPECT_EQ(browser_suppression_text(BrowserSuppressionError::NoExecutable),
            "No executable can suppress the browser");
  EXPECT_EQ(browser_suppression_text(BrowserSuppressionError::UnusablePath),
            "The executable path cannot be used for browser suppression");
}

TEST(AntigravityServer, BuildLabelVersion) {
  struct Case {
    const char* output;
    std::optional<std::string> version;
  };
  // Blanks around the line are ignored and the server prefix is optional. In the doubled-prefix
  // case both copies are removed, and the pre-release and build parts "-rc.1+b.7" are kept in the
  // result.
  const Case cases[] = {
      {"Antigravity\nBuild label: agy_acp_server_1.2.1\n", "1.2.1"},
      {"  Build label: 1.2.1  \n", "1.2.1"},
      {"Build label: nightly\n", std::nullopt},
      // The first label line decides.
      {"Build label: nightly\nBuild label: 1.3.0-rc.1\n", std::nullopt},
      {"Build label: agy_acp_server_agy_acp_server_1.3.0-rc.1+b.7\n", "1.3.0-rc.1+b.7"},
      {"version 1.2.1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_build_version(c.output), c.version) << c.output;
}

// The archive the install downloads: the vendor's release path for the pinned version, and the
// server program inside it.
TEST(AntigravityServer, PinnedArchiveAddress) {
  // The list is ordered newest first, so front() is the release a new install would take. Pinning
  // a newer one changes the version and address expected below.
  const auto pinned = pinned_antigravity_releases().front();
  EXPECT_EQ(pinned.version, "1.2.1");
  EXPECT_EQ(pinned.url,
            "https://edgedl.me.gvt1.com/agy-extensions/releases/macos/"
            "agy-acp-server-1.2.1-darwin-arm64.zip");
  EXPECT_EQ(pinned.executable, "agy_acp_server.par");
}

TEST(AntigravityServer, InstalledReleaseChoice) {
  const auto digest = pinned_antigravity_releases().front().digest;
  // One folder to create under the server's adapter folder. The stamp is the text written to its
  // marker file; with executable false the marker is there but the program is not.
  struct Install {
    std::string folder, stamp;
    bool executable = true;
  };
  struct Case {
    std::vector<Install> installs;
    std::optional<std::string> newest;
  };
  // The cases below pair this digest with version 1.1.1, so they rely on the last pinned release
  // being 1.1.1. Adding an older release to the end of the list would break that pairing.
  const std::string older_digest = pinned_antigravity_releases().back().digest;
  // A digest counts only for its own version: the folder 1.3.0 stamped with the digest of 1.2.1 is
  // refused, which leaves 1.1.1 as the newest. The code-signature stamp needs no pinned release,
  // so 1.3.0 is accepted with it, but the folder name must still read as a version, which "latest"
  // does not.
  const Case cases[] = {
      {{{"1.1.1", older_digest}, {"1.2.1", digest}}, "1.2.1"},
      {{{"1.1.1", older_digest}, {"1.2.1", digest}, {"1.3.0", "google-code-signature"}}, "1.3.0"},
      {{{"1.1.1", older_digest}, {"1.3.0", digest}}, "1.1.1"},  // no pinned 1.3.0
      {{{"1.2.1", "some other digest"}}, std::nullopt},
      {{{"1.2.1", digest, false}}, std::nullopt},  // its executable is missing
      {{{"latest", "google-code-signature"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the installs of one case from being found in the next.
    TempDir dir;
    auto env = lookup({{"ROVEDIZI_ADAPTERS_DIR", dir.path().string()}});
    for (const auto& install : c.installs) {
      const auto folder = "antigravity-acp/" + install.folder;
      // The marker is written with a line end after the stamp, so the comparison with the pinned
      // digest has to tolerate it.
      dir.file(folder + "/.rovedizi-install-ok", install.stamp + "\n");
      if (install.executable) dir.file(folder + "/agy_acp_server.par", "#!/bin/sh\n");
    }
    auto newest = newest_antigravity_release(env);
    auto found = find_installed_archive_server(antigravity_spec(), env);
    if (!c.newest) {
      EXPECT_FALSE(newest) << newest->version;
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(newest) << *c.newest;
    EXPECT_EQ(newest->version, *c.newest);
    // Comparing the optional with a path also covers the empty case, because an empty optional
    // equals no path.
    EXPECT_EQ(found, dir.path() / "antigravity-acp" / *c.newest / "agy_acp_server.par");
  }
  EXPECT_FALSE(find_installed_archive_server(grok_spec(), lookup({})));
  {
    // A complete install reached through a link in the server's folder is not listed.
    TempDir dir;
    auto env = lookup({{"ROVEDIZI_ADAPTERS_DIR", dir.path().string()}});
    // The marker and the program are both valid for 1.2.1, so the link alone can be the reason for
    // the refusal.
    dir.file("elsewhere/1.2.1/.rovedizi-install-ok", digest + "\n");
    dir.file("elsewhere/1.2.1/agy_acp_server.par", "#!/bin/sh\n");
    fs::create_directories(dir.path() / "antigravity-acp");
    fs::create_directory_symlink(dir.path() / "elsewhere" / "1.2.1",
                                 dir.path() / "antigravity-acp" / "1.2.1");
    EXPECT_FALSE(newest_antigravity_release(env));
    EXPECT_FALSE(find_installed_archive_server(antigravity_spec(), env));
  }
  // Of equal versions the later one counts.
  auto equal = newest_release({{"1.0.0", "/a"}, {"1.0.0+b", "/b"}, {"0.9.0", "/c"}});
  // Build metadata takes no part in semantic-version precedence, so 1.0.0+b ties with 1.0.0 and
  // wins by coming second. The lower 0.9.0 stands last to show that position decides only between
  // equals.
  ASSERT_TRUE(equal);
  EXPECT_EQ(equal->path, fs::path("/b"));
}

TEST(AntigravityCatalog, ReasoningVariantsFold) {
  auto model = [](std::string id, std::string label, std::optional<std::string> description = {}) {
    Model m;
    m.id = std::move(id);
    m.label = std::move(label);
    m.description = std::move(description);
    return m;
  };
  // The high variant comes first and has a description, while the low one has an option. This
  // shows which of the two the folded model takes its details from.
  auto high = model("a-high", "A (High)", "the high one");
  auto low = model("a-low", "A (Low)");
  low.options.push_back(boost::json::object{{"id", "low-only"}});
  auto folded =
      fold_reasoning_variants({high, model("b", "B"), low, model("c-medium", "C (Medium)"),
                               model("x", "B (Low)"), model("d", "D (Low)"), model("b", "B")});
  // Seven entries become six, since only the two variants of "A" merge.
  ASSERT_EQ(folded.size(), 6u);
  EXPECT_EQ(folded[0].id, "a");
  EXPECT_EQ(folded[0].label, "A");
  // The levels are in ascending order although the high variant was listed first.
  EXPECT_EQ(folded[0].reasoning_levels, (std::vector<R>{R::Low, R::High}));
  EXPECT_EQ(folded[0].options, low.options);  // from the lowest level's model
  // The low variant has no description, and the one of the high variant is not used to fill the
  // gap.
  EXPECT_EQ(folded[0].description, std::nullopt);
  EXPECT_EQ(folded[1].id, "b");  // a model without a suffix is never merged into
  EXPECT_TRUE(folded[1].reasoning_levels.empty());
  EXPECT_EQ(folded[2].id, "c");
  EXPECT_EQ(folded[2].reasoning_levels, std::vector<R>{R::Medium});
  EXPECT_EQ(folded[3].id, "x");  // no id suffix: the first variant's id
  EXPECT_EQ(folded[3].label, "B");
  EXPECT_EQ(folded[4].id, "d");
  // The second plain "b" is still there: folding does not remove duplicates among models without a
  // level suffix.
  EXPECT_EQ(folded[5].id, "b");
}

TEST(AntigravityCatalog, FoldedModelSwitchTarget) {
  // Builds a session setup whose model select comes after a mode entry, so the select has to be
  // found by what it says of itself and not by its position.
  auto setup = [](std::vector<std::pair<std::string, std::string>> choices) {
    boost::json::array options;
    for (auto& [value, name] : choices) options.push_back({{"value", value}, {"name", name}});
    return boost::json::object{
        {"configOptions", boost::json::array{{{"id", "mode"}, {"category", "mode"}},
                                             {{"id", "model"},
                                              {"type", "select"},
                                              {"category", "model"},
                                              {"options", std::move(options)}}}}};
  };
  const auto x = setup({{"gemini-x-low", "Gemini X (Low)"},
                        {"gemini-x-high", "Gemini X (High)"},
                        {"plain", "Plain"}});
  struct Case {
    boost::json::object setup;
    std::string model;
    std::optional<R> level;
    std::string target;
  };
  // The select in "x" offers low and high. A request for medium, or for no level, therefore ends
  // at high, the first choice of the fallback order. A setup without any select returns the model
  // unchanged.
  const Case cases[] = {
      {x, "gemini-x", std::nullopt, "gemini-x-high"},
      {x, "gemini-x", R::Low, "gemini-x-low"},
      {x, "gemini-x", R::Medium, "gemini-x-high"},   // not offered: the preferred one
      {x, "gemini-x-low", R::High, "gemini-x-low"},  // a value of the select stays
      {x, "plain", R::Low, "plain"},
      {x, "other", std::nullopt, "other"},
      {setup({{"m-medium", "M (Medium)"}, {"m-low", "M (Low)"}}), "m", std::nullopt, "m-medium"},
      {boost::json::object{}, "gemini-x", R::Low, "gemini-x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(variant_target(c.setup, c.model, c.level), c.target) << c.model;
}

}  // namespace
}  // namespace rovedizi::harness::acp
