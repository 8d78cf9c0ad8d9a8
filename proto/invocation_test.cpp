/*
 * Checks that an invocation's link has one accepted spelling, apart from unescaped backticks: the
 * writer must produce it and the finder must refuse near misses. The helpers build links by hand
 * from a label and the hex of a JSON payload, so the expected text does not come from the writer
 * under test. Later tests use canonical links as input for rendering, for refusing native skills
 * and for rewriting whole prompts. The last test covers a typed slash command, which is plain text
 * and involves no link.
 */
#include "proto/invocation.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cctype>

#include "proto/invocation_text.h"
#include "util/hex.h"

namespace rovedizi::proto {
namespace {

using invocation::InvocationLink;

std::string hex(std::string_view bytes, bool upper = false) {
  auto out = util::to_hex(bytes);
  // Digits pass through unchanged and only a to f move, so byte 0x7B goes from "7b" to "7B". The
  // cast keeps the argument within the range toupper is defined for.
  if (upper) {
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// A link with the given label and JSON payload, written by hand.
std::string link(std::string_view label, std::string_view json, bool upper = false) {
  // The label goes in as given, so a caller has to write its Markdown backslashes itself, as the
  // "$a\\[b\\]" case does. The payload needs none, since hex holds no special characters.
  return "[" + std::string(label) + "](rovedizi-invoke:" + hex(json, upper) + ")";
}

Invocation command(std::string name) {
  return {Invocation::Command{std::move(name)}};
}
// Without the third argument the skill has no nested command, and its JSON then has no "command"
// key at all rather than a null.
Invocation skill(std::string name, std::string path, std::optional<SkillCommand> c = {}) {
  return {Invocation::Skill{std::move(name), std::move(path), std::move(c)}};
}

TEST(Invocation, JsonFormAndCanonicalLink) {
  EXPECT_EQ(invocation::to_json(command("review")), R"({"kind":"command","name":"review"})");
  EXPECT_EQ(invocation::to_json(skill("pdf", "/s/pdf/SKILL.md")),
            R"({"kind":"skill","name":"pdf","path":"/s/pdf/SKILL.md"})");
  // The quote and the backslash gain a JSON escape while é stays as raw UTF-8. The harness is
  // written in its lower-case form, "pi".
  EXPECT_EQ(
      invocation::to_json(skill("x\"y", "é\\", SkillCommand{"go", HarnessKind::Pi})),
      R"({"kind":"skill","name":"x\"y","path":"é\\","command":{"name":"go","harness":"pi"}})");
  EXPECT_EQ(invocation::canonical_link(command("review")),
            link("/review", R"({"kind":"command","name":"review"})"));
  // Only the label is escaped for Markdown; the name inside the hex payload keeps its plain
  // brackets.
  EXPECT_EQ(invocation::canonical_link(skill("a[b]", "p")),
            link("$a\\[b\\]", R"({"kind":"skill","name":"a[b]","path":"p"})"));

  for (const auto& inv :
       {command("review"), skill("pdf", "/p q"),
        skill("s", "harness-skill:s", SkillCommand{"s:x", HarnessKind::Opencode})}) {
    auto back = invocation::from_value(boost::json::parse(invocation::to_json(inv)));
    // Stops the test here when parsing failed, because the next line dereferences the result.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, inv);
  }
  EXPECT_FALSE(invocation::from_value(boost::json::parse(R"({"kind":"other","name":"x"})")));
  EXPECT_FALSE(invocation::from_value(boost::json::parse(R"({"kind":"skill","name":"x"})")));
  // "Pi" is the member name used in messages, not the form used in JSON, and the match is
  // case-sensitive.
  EXPECT_FALSE(invocation::from_value(boost::json::parse(
      R"({"kind":"skill","name":"x","path":"p","command":{"name":"c","harness":"Pi"}})")));
}

TEST(Invocation, FieldRules) {
  EXPECT_TRUE(invocation::is_valid_name("review"));
  EXPECT_TRUE(invocation::is_valid_name("ünïcode/é"));
  // Whitespace is judged by Unicode, not ASCII: the no-break space, the ideographic space and the
  // line separator are refused like a plain blank, and so is the DEL control character.
  for (std::string_view bad : {"", "a b", "a\tb", "a\u00A0b", "a\u3000b", "a\u2028b", "a\x7f"}) {
    EXPECT_FALSE(invocation::is_valid_name(bad)) << bad;
  }
  // Paths are looser than names: a blank inside is fine, but an empty path or a line break is not.
  EXPECT_TRUE(invocation::is_valid_path("/a b/c"));
  EXPECT_FALSE(invocation::is_valid_path(""));
  EXPECT_FALSE(invocation::is_valid_path("a\nb"));
  EXPECT_TRUE(invocation::is_valid_command_name("a-b.c:d_é9"));
  // Alphabetic is the Unicode property: Devanagari vowel signs and the anusvara, the Greek
  // ypogegrammeni, circled letters and Roman numerals count; a bare combining accent does not.
  for (std::string_view good : {"हिंदी", "a\u0345", "\u24B6\u24D0", "\u2163", "٣"}) {
    // The last entry is an Arabic-Indic three, so digits outside ASCII pass as well.
    EXPECT_TRUE(invocation::is_valid_command_name(good)) << good;
  }
  // The text is not normalised first: e followed by U+0301 would otherwise become the single
  // letter é and pass.
  for (std::string_view bad : {"", "a/b", "a b", "a+b", "e\u0301", "\u00A9x"}) {
    EXPECT_FALSE(invocation::is_valid_command_name(bad)) << bad;
  }
  // The first character is the high half: 10 * 16 + 15 = 175, or 0xAF. Either letter case is taken
  // here, although a link with upper-case hex is refused as a whole in the next test.
  EXPECT_EQ(invocation::decode_hex_pair('a', 'F'), 0xAF);
  EXPECT_EQ(invocation::decode_hex_pair('0', '9'), 0x09);
  EXPECT_EQ(invocation::decode_hex_pair('g', '0'), std::nullopt);
}

TEST(Invocation, OnlyCanonicalLinksAreFound) {
  const std::string review = invocation::canonical_link(command("review"));
  // The same payload that the canonical link above carries, so a row built on it differs from that
  // link only in the detail its note names.
  const std::string cmd_json = R"({"kind":"command","name":"review"})";
  struct Case {
    std::string prompt;
    std::vector<InvocationLink> links;
  };
  const Case cases[] = {
      {review, {{{0, review.size()}, command("review")}}},
      {"/review the change", {}},
      {"![" + review + "](pic.png)", {}},
      {"`" + review + "`", {}},
      {"```\n" + review + "\n```", {}},
      {link("/review", cmd_json, true), {}},                                 // upper-case hex
      {link("/review", R"({"kind": "command","name":"review"})"), {}},       // space
      {link("/review", R"({"name":"review","kind":"command"})"), {}},        // key order
      {link("/review", R"({"kind":"command","name":"review","x":1})"), {}},  // extra key
      {link("/review", cmd_json + " "), {}},                                 // trailing space
      {link("/other", cmd_json), {}},                                        // wrong label
      {link("$review", cmd_json), {}},                                       // wrong sigil
      {"[/review](rovedizi-invoke:" + hex(cmd_json) + " \"t\")", {}},        // title
      {"[/review](<rovedizi-invoke:" + hex(cmd_json) + ">)", {}},            // angle brackets
      {"[/review](rovedizi-invoke:" + hex(cmd_json) + "0)", {}},             // odd length
      {"[/review](rovedizi-invoke:" + hex(cmd_json) + "zz)", {}},            // not hex
      {"[/review](rovedizi-invoke:é" + hex(cmd_json) + ")", {}},             // non-ASCII
      {"[/](rovedizi-invoke:)", {}},
      {link("$pdf", R"({"kind":"skill","name":"pdf","path":"p","command":null})"), {}},
      {link("/a b", R"({"kind":"command","name":"a b"})"), {}},
      {link("/", R"({"kind":"command","name":""})"), {}},
      {link("$s",
            R"({"kind":"skill","name":"s","path":"p","command":{"name":"a/b","harness":"pi"}})"),
       {}},
      {link("$s",
            R"({"kind":"skill","name":"s","path":"p","command":{"name":"go","harness":"nope"}})"),
       {}},
      {link("$a[b", R"({"kind":"skill","name":"a[b","path":"p"})"), {}},
  };
  // Whole vectors are compared, so an unexpected extra link fails a row just as a missing one
  // does.
  for (const auto& c : cases) {
    EXPECT_EQ(invocation::find_invocation_links(c.prompt), c.links) << c.prompt;
  }

  // The table's last row has the raw label "$a[b" and is refused. The same skill is found here
  // because its canonical label holds the bracket escaped.
  auto bracket = skill("a[b", "p");
  auto found = invocation::find_invocation_links(invocation::canonical_link(bracket));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].invocation, bracket);
}

TEST(Invocation, BacktickNamesMatchEscapedOrBare) {
  auto tick = command("a`b");
  auto canonical = invocation::canonical_link(tick);
  EXPECT_NE(canonical.find("\\`"), std::string::npos);
  EXPECT_EQ(invocation::find_invocation_links(canonical).size(), 1u);
  std::string bare = canonical;
  // Erasing one byte where the pair begins drops the backslash and leaves the backtick. A lone
  // backtick opens no code span, so Markdown still sees a link, and both spellings must give the
  // same command.
  bare.erase(bare.find("\\`"), 1);
  ASSERT_EQ(invocation::find_invocation_links(bare).size(), 1u);
  EXPECT_EQ(invocation::find_invocation_links(bare)[0].invocation, tick);
}

TEST(Invocation, SeveralLinksComeBackInOrderWithByteRanges) {
  auto a = invocation::canonical_link(command("fix"));
  auto b = invocation::canonical_link(skill("pdf", "/s/pdf.md"));
  std::string prompt = "ünï " + a + " then, ok: " + b + "!";
  auto found = invocation::find_invocation_links(prompt);
  ASSERT_EQ(found.size(), 2u);
  // Offsets count bytes: "ünï " has four characters but takes 2 + 1 + 2 + 1 = 6 bytes, so the
  // first link starts at 6.
  EXPECT_EQ(found[0].range.start, std::string("ünï ").size());
  EXPECT_EQ(prompt.substr(found[0].range.start, found[0].range.end - found[0].range.start), a);
  EXPECT_EQ(prompt.substr(found[1].range.start, found[1].range.end - found[1].range.start), b);
  // Ranges must be ascending and apart, since the rewriting code replaces them one after another
  // in a single text.
  EXPECT_LE(found[0].range.end, found[1].range.start);
  EXPECT_EQ(found[1].invocation, skill("pdf", "/s/pdf.md"));
}

TEST(InvocationText, RenderingForAgents) {
  EXPECT_EQ(invocation::render_for_agent(command("review")), "/review");
  EXPECT_EQ(invocation::render_for_agent(skill("pdf", "/skills/pdf/SKILL.md")),
            "[$pdf](/skills/pdf/SKILL.md)");
  // The bracket is escaped in the label, and the blank becomes %20 in the path, while the drive's
  // colon stays readable.
  EXPECT_EQ(invocation::render_for_agent(skill("a]b", "C:/x y")), "[$a\\]b](C:/x%20y)");
  // A native skill has no file to point at, so just its name is written, without a link or a "$".
  EXPECT_EQ(invocation::render_for_agent(skill("pdf", "opencode-skill:pdf")), "pdf");
  // Parentheses are encoded too, because a bare ")" could end the link's destination early.
  EXPECT_EQ(invocation::percent_encode_path("/a b(1).md"), "/a%20b%281%29.md");
  EXPECT_EQ(invocation::percent_encode_path("é%"), "%C3%A9%25");
  EXPECT_TRUE(invocation::is_native_skill_path("harness-skill:x"));
  EXPECT_FALSE(invocation::is_native_skill_path("Harness-skill:x"));

  auto review = invocation::canonical_link(command("review"));
  EXPECT_EQ(invocation::rewrite_invocation_links("  " + review + "  please "),
            "  /review  please ");
  // Both kinds of link occur in one prompt here, so the invocation link has moved by the time it
  // is replaced.
  EXPECT_EQ(invocation::rewrite_invocation_links("[Image 1](rovedizi-image:1) " + review),
            "Image 1 /review");
  std::string plain = "nothing [here](x) `code`";
  EXPECT_EQ(invocation::rewrite_invocation_links(plain), plain);
}

TEST(InvocationText, NativeSkillsAreRefusedForOtherAgents) {
  auto native =
      invocation::canonical_link(skill("x", "harness-skill:x", SkillCommand{"x", HarnessKind::Pi}));
  auto refused = invocation::check_native_skills("run " + native, HarnessKind::Codex);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Skill $x is native to Pi and cannot be sent to Codex");
  EXPECT_TRUE(invocation::check_native_skills(native, HarnessKind::Pi).has_value());

  auto open = invocation::canonical_link(
      skill("y", "opencode-skill:y", SkillCommand{"y", HarnessKind::Opencode}));
  // Both skills are foreign to this target, and the error names y because its link comes first in
  // the prompt.
  auto first = invocation::check_native_skills(open + " " + native, HarnessKind::ClaudeCode);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message,
            "Skill $y is native to Opencode and cannot be sent to ClaudeCode");

  // Neither skill can be refused, for different reasons: z has a native path but no command to
  // name a harness, and w names a harness but lives in an ordinary file. Each harness kind is
  // tried as target.
  auto no_command = invocation::canonical_link(skill("z", "harness-skill:z"));
  auto file_skill =
      invocation::canonical_link(skill("w", "/skills/w.md", SkillCommand{"w", HarnessKind::Pi}));
  for (auto kind : HarnessKind::all()) {
    EXPECT_TRUE(invocation::check_native_skills(no_command + file_skill, kind).has_value());
  }
}

TEST(InvocationText, LeadingCommand) {
  struct Case {
    std::string prompt;
    std::optional<std::pair<std::string, std::string>> command;
  };
  // Up to three blanks of indentation are allowed on the command's line, while four blanks or a
  // tab rule it out, as they would start a code block in Markdown. Arguments are trimmed at both
  // ends but keep their inner line breaks, so "b \n c" survives whole.
  const Case cases[] = {
      {"  /fix the login  ", std::pair{"fix", "the login"}},
      {"\n\n   /fix", std::pair{"fix", ""}},
      {"/fix\tnow", std::pair{"fix", "now"}},
      {"/fix\u00A0now", std::pair{"fix", "now"}},
      {"\r\n/a b \n c\n", std::pair{"a", "b \n c"}},
      {"    /fix", std::nullopt},
      {"\t/fix", std::nullopt},
      {"/", std::nullopt},
      {"/ fix", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"fix /this", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = invocation::parse_leading_command(c.prompt);
    // Agreement on presence is settled first, so the expected pair can be dereferenced below
    // whenever a command was parsed.
    ASSERT_EQ(got.has_value(), c.command.has_value()) << c.prompt;
    if (got) {
      EXPECT_EQ(got->name, c.command->first) << c.prompt;
      EXPECT_EQ(got->args, c.command->second) << c.prompt;
    }
  }
}

}  // namespace
}  // namespace rovedizi::proto
