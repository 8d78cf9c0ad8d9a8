// Skill files read as commands: the front-matter values, the files' order and the skips, and
// the merge into an agent's own list.

#include "harness/acp/skill_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::acp {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;

TEST(SkillFrontMatter, Values) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  };
  // The text is bare front matter, without the dashes. In the "|-" row the blank line ends the
  // block, so "after a blank" is lost. A marker with no indented line below gives an empty string,
  // while a missing key gives none.
  const Case cases[] = {
      {"name: review\n", "name", "review"},
      {"name:   spaced  \n", "name", "spaced"},
      {"name: \"quoted\"\n", "name", "quoted"},
      {"name: '\"both\"'\n", "name", "both"},
      {"names: other\nname: second\n", "name", "second"},  // the key must end at the colon
      {"description: >\n  first line\n\tsecond line\nnext: x\n", "description",
       "first line second line"},
      {"description: |-\n  kept\n\n  after a blank\n", "description", "kept"},
      {"description:\n  under an empty value\n", "description", "under an empty value"},
      {"description: >\nnext: x\n", "description", ""},
      {"name: a\nname: b\n", "name", "a"},
      {"title: x\n", "name", std::nullopt},
      {" name: indented\n", "name", std::nullopt},
  };
  // The rows share one expectation, so the streamed text tells which of them failed.
  for (const auto& c : cases) EXPECT_EQ(front_matter_value(c.text, c.key), c.value) << c.text;
}

TEST(SkillFrontMatter, FilesInOrderWithTheirSkips) {
  TempDir dir;
  const auto first = dir.path() / "first";
  const auto second = dir.path() / "second";
  // Written first but expected after alpha and beta, so creation order cannot pass for sorted
  // order.
  dir.file("first/zeta/SKILL.md", "---\nname: zeta\ndescription: Last by path.\n---\nbody\n");
  // The folder is alpha and the command is "review": the order comes from the path, not from the
  // name.
  dir.file("first/alpha/SKILL.md",
           "---\nname: review\ndescription: Reviews the change. Then writes a summary.\n---\n");
  dir.file("first/beta/SKILL.md",
           "---\nname: \"deploy\"\ndescription: >\n  Ships the build\n"
           "  to staging\n---\n");
  // This file and the next two lack one thing each: a name, the opening dashes, the closing
  // dashes.
  dir.file("first/gamma/SKILL.md", "---\ndescription: no name\n---\n");
  dir.file("first/delta/SKILL.md", "no front matter\n");
  dir.file("first/eps/SKILL.md", "---\nname: unterminated\n");
  dir.file("first/loose.md", "---\nname: loose\n---\n");  // not inside a sub-folder
  // first/alpha already gave "review", and its folder comes earlier in the list, so this one is
  // skipped.
  dir.file("second/again/SKILL.md", "---\nname: review\ndescription: taken already\n---\n");
  dir.file("second/own/SKILL.md", "---\nname: own\n---\n");
  // Only regular files are read: a FIFO in a SKILL.md's place is passed over, a link is followed.
  fs::create_directories(second / "pipe");
  // Opening a FIFO for reading waits for a writer, so a missing file-type check would hang this
  // test rather than fail it.
  ASSERT_EQ(::mkfifo((second / "pipe" / "SKILL.md").c_str(), 0600), 0);
  // "elsewhere" is not among the folders passed below, so "linked" can be found only through the
  // link.
  dir.file("elsewhere/SKILL.md", "---\nname: linked\n---\n");
  fs::create_directories(second / "link");
  fs::create_symlink(dir.path() / "elsewhere" / "SKILL.md", second / "link" / "SKILL.md");
  // The missing folder stands in the middle to show that its error does not stop the folders after
  // it.
  auto commands = parse_skill_front_matter({first, dir.path() / "missing", second});
  std::vector<SlashCommand> expected{
      {"review", "Reviews the change.", std::nullopt},
      {"deploy", "Ships the build to staging", std::nullopt},
      {"zeta", "Last by path.", std::nullopt},
      {"linked", "", std::nullopt},
      {"own", "", std::nullopt},
  };
  EXPECT_EQ(commands, expected);
}

TEST(SkillFrontMatter, MergeWithTheAgentsCommands) {
  // The descriptions differ between the two "review" entries, so comparing whole commands shows
  // which one was kept.
  const std::vector<SlashCommand> agent{{"review", "the agent's", "file"}, {"secret", "", {}}};
  const std::vector<SlashCommand> skills{{"review", "the skill's", {}}, {"deploy", "d", {}}};
  const auto failed = std::unexpected(HarnessError::protocol("command discovery timed out"));
  struct Case {
    std::expected<std::vector<SlashCommand>, HarnessError> discovered;
    std::vector<SlashCommand> skills;
    std::vector<std::string> hidden;
    std::optional<std::vector<SlashCommand>> merged;  // none: the discovery's error
  };
  // In the first row "secret" is hidden, the agent's "review" beats the skill's, and "deploy" is
  // appended, which leaves agent[0] and skills[1].
  const Case cases[] = {
      {agent, skills, {"secret"}, std::vector<SlashCommand>{agent[0], skills[1]}},
      {agent, {}, {}, agent},
      {failed, skills, {}, skills},
      {failed, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto merged = merge_skill_commands(c.discovered, c.skills, c.hidden);
    if (c.merged) {
      // ASSERT leaves the test on failure, so the dereference below is not reached without a
      // value.
      ASSERT_TRUE(merged) << merged.error().to_string();
      EXPECT_EQ(*merged, *c.merged);
    } else {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().to_string(), "harness protocol error: command discovery timed out");
    }
  }
}

}  // namespace
}  // namespace rovedizi::harness::acp
