/*
 * Covers the text helpers for link labels and paths, and the finders for file and attachment
 * mentions that rest on them. The tables pair each Markdown input with the full list of mentions
 * expected, so a near miss is simply a row with an empty list. File mentions derive their label
 * from the path, while attachment labels are free text, which is why the two finders treat similar
 * inputs differently. Byte ranges are checked throughout, because rewriting cuts the text at them.
 */
#include <gtest/gtest.h>

#include "proto/attachment_mentions.h"
#include "proto/file_mentions.h"
#include "proto/mentions.h"

namespace rovedizi::proto {
namespace file_mentions {
// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// the type it prints. The attachment printer below follows the same rule.
void PrintTo(const FileMention& m, std::ostream* os) {
  *os << "{" << m.name << ", " << m.path << ", [" << m.range.start << "," << m.range.end << "), "
      << m.is_dir << "}";
}
}  // namespace file_mentions
namespace attachment_mentions {
void PrintTo(const AttachmentMention& m, std::ostream* os) {
  *os << "{" << m.label << ", [" << m.range.start << "," << m.range.end << "), " << m.index << ", "
      << m.is_image << "}";
}
}  // namespace attachment_mentions
namespace {

using attachment_mentions::AttachmentMention;
using file_mentions::FileMention;

TEST(MentionText, LabelEscapingAndPathEncoding) {
  EXPECT_EQ(mentions::escape_link_label(R"(a\b[c]`d)"), R"(a\\b\[c\]\`d)");
  EXPECT_EQ(mentions::escape_link_label("plain é"), "plain é");
  EXPECT_EQ(mentions::replace_char("a.b.c", '.', "::"), "a::b::c");
  // Only the backslash before a backtick goes; the doubled backslash stays as it is.
  EXPECT_EQ(mentions::unescape_backticks(R"(a\`b\\c)"), R"(a`b\\c)");
  EXPECT_EQ(mentions::percent_encode_path("My Notes/é-x_y~z.md"), "My%20Notes/%C3%A9-x_y~z.md");
  // The colon is encoded here, unlike in the encoder for invocation paths, which keeps it.
  EXPECT_EQ(mentions::percent_encode_path("a:b%(c)"), "a%3Ab%25%28c%29");

  struct Case {
    const char* label;
    std::optional<std::string> text;
  };
  // No value means the label is not one that escaping could have produced: it is empty, has a
  // backslash before an ordinary character or at its end, or holds a raw special or control
  // character. The U+0085 literal is split because the hex escape would otherwise take the
  // following b as another digit.
  const Case cases[] = {
      {R"(report\[final\].pdf)", "report[final].pdf"},
      {R"(a\\b\`c)", "a\\b`c"},
      {"", std::nullopt},
      {R"(a\b)", std::nullopt},
      {R"(a\)", std::nullopt},
      {"a[b", std::nullopt},
      {"a]b", std::nullopt},
      {"a`b", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\xC2\x85"
       "b",
       std::nullopt},  // U+0085, a C1 control
      {"é ok", "é ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mentions::unescape_link_label(c.label), c.text) << c.label;
  }
}

TEST(FileMentions, CanonicalLinksAreFoundAndNearMissesAreNot) {
  struct Case {
    std::string markdown;
    std::vector<FileMention> mentions;
  };
  // A single trailing slash marks a folder and is dropped from the path. Refused paths are
  // absolute, climb with "..", or contain empty or "." segments, backslashes or control
  // characters. The encoding must also be the one the encoder would write, so "a%2Etxt" fails
  // although it decodes to a valid name.
  const Case cases[] = {
      {"[notes.txt](rovedizi-file:app/docs/notes.txt)",
       {{"notes.txt", "app/docs/notes.txt", {0, 45}, false}}},
      {"[components](rovedizi-file:app/src/components/)",
       {{"components", "app/src/components", {0, 47}, true}}},
      {"[src](rovedizi-file:src/)", {{"src", "src", {0, 25}, true}}},
      {"[a b](rovedizi-file:a%20b)", {{"a b", "a b", {0, 26}, false}}},
      {"[My Notes.md](rovedizi-file:docs/My%20Notes.md)",
       {{"My Notes.md", "docs/My Notes.md", {0, 47}, false}}},
      {"[src](rovedizi-file:src//)", {}},
      {"[a b](<rovedizi-file:a b>)", {}},
      {"[x](rovedizi-file:/etc/passwd)", {}},
      {"[passwd](rovedizi-file:/etc/passwd)", {}},
      {"[b](rovedizi-file:a%5Cb)", {}},
      {"[b](rovedizi-file:a/../b)", {}},
      {"[b](rovedizi-file:a/./b)", {}},
      {"[b](rovedizi-file:a//b)", {}},
      {"[a](rovedizi-file:../a)", {}},
      {"[b](rovedizi-file:a%0Ab)", {}},
      {"[zz](rovedizi-file:%zz)", {}},
      {"[a%2](rovedizi-file:a%2)", {}},
      {"[x](rovedizi-file:%FF)", {}},                // not UTF-8 once decoded
      {"[other](rovedizi-file:a.txt)", {}},          // label is not the last segment
      {"[a.txt](rovedizi-file:a.txt \"t\")", {}},    // title
      {"[a.txt](rovedizi-file:a%2Etxt)", {}},        // encoding not canonical
      {"![see [a](rovedizi-file:a)](pic.png)", {}},  // inside an image description
      {"`[a](rovedizi-file:a)`", {}},                // code span
      {"```\n[a](rovedizi-file:a)\n```", {}},        // fenced code
      {"[a][r]\n\n[r]: rovedizi-file:a", {}},        // reference link
      {"[x \\[a](rovedizi-file:a)", {}},             // the link opens earlier
      {"[é](rovedizi-file:%C3%A9)", {{"é", "é", {0, 26}, false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_mentions::find_file_mentions(c.markdown), c.mentions) << c.markdown;
  }
}

TEST(FileMentions, BackticksMatchEscapedOrBareAndRangesCountBytes) {
  auto escaped = file_mentions::find_file_mentions("[a\\`b](rovedizi-file:a%60b)");
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_EQ(escaped[0].name, "a`b");
  auto bare = file_mentions::find_file_mentions("[a`b](rovedizi-file:a%60b)");
  ASSERT_EQ(bare.size(), 1u);
  // The bare form is 5 + 1 + 14 + 5 + 1 = 26 bytes long, one less than the escaped form, so the
  // range follows the text actually present.
  EXPECT_EQ(bare[0].range, (ByteRange{0, 26}));

  // "héllo wörld " is 14 bytes: two 2-byte characters.
  std::string text = "héllo wörld [x](rovedizi-file:x) and [y/](rovedizi-file:y/)";
  auto found = file_mentions::find_file_mentions(text);
  ASSERT_EQ(found.size(), 1u);  // "[y/]" is not the canonical label of folder y
  EXPECT_EQ(found[0].range, (ByteRange{14, 34}));
  EXPECT_EQ(text.substr(14, 20), "[x](rovedizi-file:x)");
}

TEST(AttachmentMentions, CanonicalLinksAreFoundAndNearMissesAreNot) {
  struct Case {
    std::string markdown;
    std::vector<AttachmentMention> mentions;
  };
  // An image's label must be "Image " plus the same number as its destination, starting from 1 and
  // without leading zeros. An attachment takes any valid label, and its index must fit 32 bits, so
  // 4294967295 is the largest accepted. "[x \[y]" is a mention here because the label is free,
  // whereas a file link of that shape is refused.
  const Case cases[] = {
      {"[Image 3](rovedizi-image:3)", {{"Image 3", {0, 27}, 3, true}}},
      {"[screenshot](rovedizi-image:3)", {}},
      {"[Image 3](rovedizi-image:03)", {}},
      {"[Image 07](rovedizi-image:07)", {}},
      {"[Image 0](rovedizi-image:0)", {}},
      {"[Image 3](rovedizi-image:3x)", {}},
      {"[Image ](rovedizi-image:)", {}},
      {"[x](rovedizi-attachment:4294967296)", {}},
      {"[x](rovedizi-attachment:4294967295)", {{"x", {0, 35}, 4294967295u, false}}},
      {"[x](rovedizi-attachment:+1)", {}},
      {"[](rovedizi-attachment:1)", {}},
      {"[a\\b](rovedizi-attachment:1)", {}},
      {"[report\\[final\\].pdf](rovedizi-attachment:1)",
       {{"report[final].pdf", {0, 44}, 1, false}}},
      {"[\\[draft\\]](rovedizi-attachment:2)", {{"[draft]", {0, 34}, 2, false}}},
      {"[*bold*](rovedizi-attachment:2)", {{"*bold*", {0, 31}, 2, false}}},
      {"[a`b`](rovedizi-attachment:2)", {}},  // bare backticks refuse an attachment label
      {"[x](rovedizi-attachment:1 \"t\")", {}},
      {"[x \\[y](rovedizi-attachment:1)", {{"x [y", {0, 30}, 1, false}}},
      {"![x [y](rovedizi-attachment:1)](p.png)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_mentions::find_attachment_mentions(c.markdown), c.mentions) << c.markdown;
  }
  EXPECT_EQ(attachment_mentions::image_link(12), "[Image 12](rovedizi-image:12)");
}

TEST(AttachmentMentions, LinkStartIsWhereTheParserOpensTheLink) {
  struct Case {
    std::string markdown;
    std::optional<ByteRange> range;  // of the one image mention, if any
  };
  // In the first row "[a " takes 3 bytes and the link 27, which gives 3 to 30. An even run of
  // backslashes leaves the bracket active and an odd run escapes it. A bracket inside a code span
  // or an HTML attribute opens nothing either, so the link then starts at the outer bracket and
  // its label is no longer "Image 2".
  const Case cases[] = {
      {R"([a [Image 2](rovedizi-image:2))", ByteRange{3, 30}},    // unmatched "[" before
      {R"([a \\[Image 2](rovedizi-image:2))", ByteRange{5, 32}},  // escaped backslash
      {R"([x \[Image 2](rovedizi-image:2))", std::nullopt},       // escaped bracket
      {R"([x \\\[Image 2](rovedizi-image:2))", std::nullopt},
      {R"([`x`[Image 2](rovedizi-image:2))", ByteRange{4, 31}},
      {R"([`[`Image 2](rovedizi-image:2))", std::nullopt},
      {R"([<b>[Image 2](rovedizi-image:2))", ByteRange{4, 31}},
      {R"([<b x="[">Image 2](rovedizi-image:2))", std::nullopt},
      {R"(\[[Image 2](rovedizi-image:2))", ByteRange{2, 29}},
  };
  for (const auto& c : cases) {
    auto found = attachment_mentions::find_attachment_mentions(c.markdown);
    if (!c.range) {
      EXPECT_TRUE(found.empty()) << c.markdown;
      continue;
    }
    // Stops before the element access below if nothing was found.
    ASSERT_EQ(found.size(), 1u) << c.markdown;
    EXPECT_EQ(found[0].range, *c.range) << c.markdown;
  }
}

TEST(AttachmentMentions, RewriteReplacesOnlyMentions) {
  EXPECT_EQ(attachment_mentions::rewrite_attachment_mentions(
                "See [Image 2](rovedizi-image:2) and [a\\[1\\].txt](rovedizi-attachment:1)"),
            "See Image 2 and a[1].txt");
  // Two links look like image mentions but stay: "pic" is not the label image 1 must have, and the
  // last one has an ordinary destination. The accented letters ahead would shift the cut if
  // offsets counted characters.
  EXPECT_EQ(attachment_mentions::rewrite_attachment_mentions(
                "ünï [Image 1](rovedizi-image:1)\n[pic](rovedizi-image:1) [Image 2](x)"),
            "ünï Image 1\n[pic](rovedizi-image:1) [Image 2](x)");
  // Trailing blanks and the final line break must survive, along with emphasis and ordinary links.
  std::string untouched = "no links *here* [a](b)  \n";
  EXPECT_EQ(attachment_mentions::rewrite_attachment_mentions(untouched), untouched);
}

}  // namespace
}  // namespace rovedizi::proto
