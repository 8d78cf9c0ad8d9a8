/*
 * Checks chat link recognition and the full prompt expansion through the public functions. Most
 * tests pair a prompt with its expected text, and a rejected link is expected to come back
 * unchanged. Invocation links are built with canonical_link instead of being spelled out, so those
 * tests do not depend on the link syntax.
 */
#include "proto/chat_mentions.h"

#include <gtest/gtest.h>

#include "proto/invocation.h"

namespace rovedizi::proto {
namespace {

// Repeats the production wording on purpose, so a change to the sentence an agent reads must be
// made in both places.
std::string sentence(std::string_view title, std::string_view id) {
  return "the Rovedizi chat \"" + std::string(title) + "\" (chat id " + std::string(id) +
         "; read it with the Rovedizi read_chat tool)";
}

TEST(ChatMentions, TitleNormalFormAndIds) {
  // U+3000, the ideographic space, counts as whitespace, so the run around it collapses to one
  // space.
  EXPECT_EQ(chat_mentions::normalize_chat_title("  a \u3000 b\n\tc "), "a b c");
  EXPECT_EQ(chat_mentions::normalize_chat_title(" \n "), "Untitled chat");
  EXPECT_TRUE(chat_mentions::is_valid_chat_id("c_123-x"));
  EXPECT_TRUE(chat_mentions::is_valid_chat_id(std::string(128, 'a')));
  // The accented letter fails because its UTF-8 bytes are not ASCII.
  for (std::string_view bad : {"", "a.b", "a/b", "é"}) {
    EXPECT_FALSE(chat_mentions::is_valid_chat_id(bad)) << bad;
  }
  EXPECT_FALSE(chat_mentions::is_valid_chat_id(std::string(129, 'a')));
}

TEST(ChatMentions, ExpansionOfChatLinks) {
  struct Case {
    std::string prompt;
    std::string expanded;
  };
  // One character over the limit of 128, so the link holding it must stay untouched.
  const std::string long_id(129, 'a');
  // Rows with equal prompt and expansion are refused links: empty or unnormalized titles, bad ids,
  // labels with markup or entities, and a link nested in an image label. Escaped brackets are
  // accepted and unescaped in the sentence.
  const Case cases[] = {
      {"see [Fix login page](rovedizi-chat:c_123-x) first",
       "see " + sentence("Fix login page", "c_123-x") + " first"},
      {"[](rovedizi-chat:abc)", "[](rovedizi-chat:abc)"},
      {"[Untitled chat](rovedizi-chat:abc)", sentence("Untitled chat", "abc")},
      {"[a  b](rovedizi-chat:abc)", "[a  b](rovedizi-chat:abc)"},
      {"[a\nb](rovedizi-chat:abc)", "[a\nb](rovedizi-chat:abc)"},
      {"[ a](rovedizi-chat:abc)", "[ a](rovedizi-chat:abc)"},
      {"[a](rovedizi-chat:" + long_id + ")", "[a](rovedizi-chat:" + long_id + ")"},
      {"[a](rovedizi-chat:)", "[a](rovedizi-chat:)"},
      {"[a](rovedizi-chat:a.b)", "[a](rovedizi-chat:a.b)"},
      {"[a\\[b\\]](rovedizi-chat:x)", sentence("a[b]", "x")},
      {"[a`b`](rovedizi-chat:x)", "[a`b`](rovedizi-chat:x)"},  // no backtick relaxation
      {"[*a*](rovedizi-chat:x)", "[*a*](rovedizi-chat:x)"},
      {"[&amp;](rovedizi-chat:x)", "[&amp;](rovedizi-chat:x)"},
      {"![[a](rovedizi-chat:x)](p.png)", "![[a](rovedizi-chat:x)](p.png)"},
      {"ünï [Déjà vu](rovedizi-chat:x).", "ünï " + sentence("Déjà vu", "x") + "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_mentions::expand_chat_mentions(c.prompt, HarnessKind::ClaudeCode), c.expanded)
        << c.prompt;
  }
  auto found = chat_mentions::find_chat_mentions("ü [T](rovedizi-chat:x)");
  ASSERT_EQ(found.size(), 1u);
  // Offsets are bytes: "ü" takes two and the space one, so the link starts at 3, and its 20 bytes
  // end at 23.
  EXPECT_EQ(found[0].range, (ByteRange{3, 23}));
}

TEST(ChatMentions, UntouchedPromptComesBackByteForByte) {
  std::string prompt = "  hello *world* [a](b) `x`\n\n> quote  \n";
  // Runs for each harness kind because the last pass branches on the target; whitespace, emphasis
  // and ordinary links must survive them all.
  for (auto kind : HarnessKind::all()) {
    EXPECT_EQ(chat_mentions::expand_chat_mentions(prompt, kind), prompt);
  }
}

TEST(ChatMentions, AllPassesRunInOrder) {
  auto command = invocation::canonical_link({Invocation::Command{"review"}});
  // Holds one link for each pass, plus a directory and a path with an encoded space, to show that
  // the passes do not disturb each other's output.
  std::string prompt =
      "[T](rovedizi-chat:c1) [Image 2](rovedizi-image:2) "
      "[n.txt](rovedizi-file:docs/n.txt) [src](rovedizi-file:app/src/) "
      "[My File](rovedizi-file:My%20File) " +
      command;
  std::string tail = "Image 2 [n.txt](docs/n.txt) [src](app/src/) [My File](My%20File) ";
  EXPECT_EQ(chat_mentions::expand_chat_mentions(prompt, HarnessKind::ClaudeCode),
            sentence("T", "c1") + " " + tail + "/review");
  // Codex gets the same first three passes but keeps the command link.
  EXPECT_EQ(chat_mentions::expand_chat_mentions(prompt, HarnessKind::Codex),
            sentence("T", "c1") + " " + tail + command);
}

TEST(ChatMentions, SkillWordingDependsOnTargetAndPlace) {
  // Both skills carry a command for Pi, one with a native path and one with a file path; the third
  // has no command.
  auto native = invocation::canonical_link(
      {Invocation::Skill{"x", "harness-skill:x", SkillCommand{"xc", HarnessKind::Pi}}});
  auto file = invocation::canonical_link(
      {Invocation::Skill{"pdf", "/s/pdf.md", SkillCommand{"pdfc", HarnessKind::Pi}}});
  auto plain = invocation::canonical_link({Invocation::Skill{"doc", "/s/doc.md", std::nullopt}});
  struct Case {
    std::string prompt;
    HarnessKind target;
    std::string expanded;
  };
  // The first row shows that line breaks before a link still count as the start. Mid-text, the
  // native skill keeps its slash name for Pi, while the file skill falls back to its path link.
  // For another target the Pi command is ignored, giving "Use the skill x".
  const Case cases[] = {
      {" \r\n  " + native + " go", HarnessKind::Pi, " \r\n  /xc go"},
      {"do " + native, HarnessKind::Pi, "do Use the skill /xc"},
      {"do " + native, HarnessKind::ClaudeCode, "do Use the skill x"},
      {file + " go", HarnessKind::Pi, "/pdfc go"},
      {"do " + file, HarnessKind::Pi, "do Use the skill [$pdf](/s/pdf.md)"},
      {plain, HarnessKind::Pi, "Use the skill [$doc](/s/doc.md)"},
      {plain, HarnessKind::Codex, plain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_mentions::expand_chat_mentions(c.prompt, c.target), c.expanded) << c.prompt;
  }
}

}  // namespace
}  // namespace rovedizi::proto
