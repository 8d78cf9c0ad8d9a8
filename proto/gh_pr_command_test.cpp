/*
 * Tests how pull requests are picked out of a shell command line and its output, then the shell
 * word helpers that this rests on. The GhPrCommand tests run the whole detection, mainly through
 * the numbers helper. The ShellWords tests also call the quoting, splitting and wrapper steps
 * directly, so a failure there points to the step behind a wrong detection.
 */
#include "proto/gh_pr_command.h"

#include <gtest/gtest.h>

namespace rovedizi::proto {
namespace {

const std::string kPr12 = "https://github.com/o/r/pull/12";
const std::string kPr13 = "https://github.com/o/r/pull/13";

std::vector<std::uint64_t> numbers(std::string_view command, std::string_view output) {
  std::vector<std::uint64_t> out;
  for (const auto& ref : detect_gh_pr_command(command, output)) out.push_back(ref.number);
  return out;
}

TEST(GhPrCommand, ReferenceFields) {
  auto refs = detect_gh_pr_command("gh pr create --fill", "Creating...\n" + kPr12 + "\n");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].repo, "o/r");
  EXPECT_EQ(refs[0].number, 12u);
  EXPECT_EQ(refs[0].url, kPr12);
}

TEST(GhPrCommand, CommandLines) {
  struct Case {
    std::string command;
    bool found;  // whether the one pull request in the output is reported
  };
  // Each command runs against the same output, the address of pull request 12. "view 12" and
  // "o/r#12" hide it because 12 stands there as a whole run of letters and digits, while 123 is
  // another run and hides nothing. Commands that read pull requests, such as "gh pr list", drop
  // the result whatever number they name.
  const Case cases[] = {
      {"gh pr create --fill", true},
      {"gh pr create --fill && gh pr view 12", false},
      {"gh pr create --fill && gh pr view 123", true},
      {"gh pr create --fill && gh pr comment o/r#12", false},
      {"gh pr create --dry-run", false},
      {"gh pr create -h", false},
      {"gh pr create --help", false},
      {"gh pr create --fill; gh pr list", false},
      {"gh pr create --fill; gh api repos/o/r/pulls", false},
      {"gh pr create --fill; gh pr status", false},
      {"gh pr create --fill; gh search prs x", false},
      {"/usr/local/bin/gh pr create", true},
      {"hub pr create", false},
      {"gh   pr    create", true},
      {"bash -lc 'cd app && gh pr create -t x'", true},
      {"/bin/sh -c \"gh pr create --fill\"", true},
      {"bash  -lc 'gh pr create'", false},  // two spaces: no wrapper, quoted text dropped
      {"cd app && bash -lc 'gh pr create'", false},
      {"echo \"$(gh pr create --fill)\"", true},
      {"echo $(gh pr create --fill)", true},
      {"echo `gh pr create --fill`", true},
      {"echo \"`gh pr create --fill`\"", false},
      {"git commit -m 'gh pr create'", false},
      {"# gh pr create", false},
      {"echo a#gh pr create", false},
      {"FOO=1 timeout 60 sudo gh pr create", true},
      {"timeout gh", false},
      {"cat <<'EOF' > body.md\ngh pr create --fill\nEOF", false},
      {"cat <<EOF > b.md && gh pr create -F b.md\nbody\nEOF", true},
      {"cat <<< x && gh pr create", true},
      {"if true; then gh pr create; fi", true},
      {"env gh pr create", true},
  };
  for (const auto& c : cases) {
    auto got = numbers(c.command, kPr12 + "\n");
    EXPECT_EQ(got.size(), c.found ? 1u : 0u) << c.command;
  }
}

TEST(GhPrCommand, OutputLines) {
  const std::string create = "gh pr create --fill";
  EXPECT_EQ(numbers(create, "  " + kPr12 + "  \r\n"), std::vector<std::uint64_t>{12});
  EXPECT_TRUE(numbers(create, "Created " + kPr12).empty());
  EXPECT_TRUE(numbers(create, kPr12 + "\n" + kPr13).empty());  // more than one create made
  // The form with a slash must count as the same pull request; two kept entries for one create
  // would give an empty result.
  EXPECT_EQ(numbers(create, kPr12 + "\n" + kPr12 + "/\n"), std::vector<std::uint64_t>{12});
  // Two creates allow two pull requests, and 13 stays before 12 because output order is kept, not
  // numeric order.
  EXPECT_EQ(numbers(create + " && " + create, kPr13 + "\n" + kPr12),
            (std::vector<std::uint64_t>{13, 12}));
  EXPECT_TRUE(numbers(create, "").empty());
}

TEST(GhPrCommand, LongCommandLinesAndOutputs) {
  // A view of many other pull requests beside the create, and its address printed on every
  // line: each line is checked against the set of named numbers, not against every word.
  std::string command = "gh pr create --fill && gh pr view";
  // The 20,000 numbers 1000 to 20999 leave out 12, so the create's own address is still reported.
  for (int n = 1000; n < 21'000; ++n) command += " " + std::to_string(n);
  std::string repeated;
  for (int i = 0; i < 20'000; ++i) repeated += kPr12 + "\n";
  EXPECT_EQ(numbers(command, repeated), std::vector<std::uint64_t>{12});

  std::string distinct;
  // None of these numbers is named in the command, so the second distinct address already exceeds
  // the single create and empties the result.
  for (int n = 100'000; n < 120'000; ++n)
    distinct += "https://github.com/o/r/pull/" + std::to_string(n) + "\n";
  EXPECT_TRUE(numbers(command, distinct).empty());
  std::string many_creates;
  for (int i = 0; i < 20'000; ++i) many_creates += "gh pr create --fill; ";
  // 20,000 creates meet 20,000 addresses: reaching the count is allowed, only passing it is not.
  EXPECT_EQ(numbers(many_creates, distinct).size(), 20'000u);
}

TEST(ShellWords, Normalization) {
  EXPECT_EQ(normalize_shell_command("bash -c 'a \"b\" c'"), "a '' c\n");
  EXPECT_EQ(normalize_shell_command("sh -c \"x \\\"y\\\" \\n\""), "x '' \n");
  EXPECT_EQ(strip_shell_quoting("a 'b' \"c\" d\\ e # f\ng"), "a '' '' de \ng");
  // The command inside a quoted substitution moves to a line of its own, where splitting can see
  // it; the quoted string itself leaves just ''.
  EXPECT_EQ(strip_shell_quoting("x \"$(echo \"(a)\" | wc)\" y"), "x '' y\necho '' | wc");
  EXPECT_EQ(strip_shell_quoting("\"$(a $(b) c)\""), "''\na $(b) c");
  EXPECT_EQ(strip_shell_quoting("'unterminated"), "''");
  auto cleaned = std::string("FOO=1 nohup x a|b;(c d)\n{e}");
  auto commands = split_simple_commands(cleaned);
  // The four commands come from the pipe, the semicolon and the newline; FOO=1 and nohup are not
  // words of the first.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0], (SimpleCommand{"x", "a"}));
  EXPECT_EQ(commands[2], (SimpleCommand{"c", "d"}));
  EXPECT_EQ(strip_command_wrappers({"timeout", "5"}), SimpleCommand{});
  // Options of sudo are left in place, so the command then starts with -u and would not count as a
  // gh call.
  EXPECT_EQ(strip_command_wrappers({"sudo", "-u", "x", "gh"}), (SimpleCommand{"-u", "x", "gh"}));
  EXPECT_EQ(strip_command_wrappers({"=x", "y"}), (SimpleCommand{"=x", "y"}));
}

TEST(ShellWords, NestedQuotedSubstitutionsAreReadToABoundedDepth) {
  auto nested = [](int depth, std::string_view inner) {
    std::string line = "echo ";
    for (int i = 0; i < depth; ++i) line += "\"$(";
    line += inner;
    for (int i = 0; i < depth; ++i) line += ")\"";
    return line;
  };
  EXPECT_EQ(numbers(nested(3, "gh pr create --fill"), kPr12), std::vector<std::uint64_t>{12});
  // 16 levels is the deepest nesting that is still read.
  EXPECT_EQ(numbers(nested(16, "gh pr create --fill"), kPr12), std::vector<std::uint64_t>{12});
  // Deeper than any real script: the innermost text is not read, so nothing is reported.
  EXPECT_TRUE(numbers(nested(17, "gh pr create --fill"), kPr12).empty());

  // A hostile line of unterminated substitutions, each holding the rest of the line.
  std::string hostile;
  for (int i = 0; i < 200'000; ++i) hostile += "\"$(";
  hostile += "gh pr create";
  EXPECT_TRUE(numbers(hostile, kPr12).empty());
  // Even with 200,000 openings and no close, the call returns text rather than failing.
  EXPECT_FALSE(strip_shell_quoting(hostile).empty());
}

TEST(ShellWords, LiteralWords) {
  for (std::string_view word : {"feature/x", "owner/repo", "a.b"}) {
    EXPECT_TRUE(is_literal_shell_word(word)) << word;
  }
  for (std::string_view word : {"", "-R", "~/x", "$BRANCH", "a*b", "it's", "`x`"}) {
    EXPECT_FALSE(is_literal_shell_word(word)) << word;
  }
}

}  // namespace
}  // namespace rovedizi::proto
