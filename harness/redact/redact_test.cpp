#include <gtest/gtest.h>

#include <string>

#include "harness/redact/redact_secrets.h"
#include "harness/redact/redact_text.h"

namespace rovedizi::harness {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

// `unit` written `times` times over.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(RedactSecrets, PrefixScannerCases) {
  const Case cases[] = {
      {"Authorization: Bearer abc.DEF-123 next", "Authorization: Bearer [REDACTED] next"},
      {"key sk-live123456 end", "key [REDACTED] end"},
      {"url?api_key=XYZ&b=1", "url?api_key=[REDACTED]&b=1"},
      {"task-runner failed", "ta[REDACTED] failed"},  // the prefix fires inside words
      {"BASIC \"dXNlcjpwYXNz\"", "BASIC \"[REDACTED]\""},
      {"token ghp_ABCDEF, then xoxb-1-2;", "token [REDACTED], then [REDACTED];"},
      {"trailing bearer ", "trailing bearer [REDACTED]"},  // an empty credential still counts
      {"nothing secret here", "nothing secret here"},
      {"", ""},
      // Every prefix in one text, each found again after the ones before it.
      {"bearer a sk-b api_key=c&ghp_d xoxe basic f bearer g",
       "bearer [REDACTED] [REDACTED] api_key=[REDACTED]&[REDACTED] [REDACTED] basic [REDACTED] "
       "bearer [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.input;
}

// A long stderr line full of words that hold a prefix ("task-" holds "sk-") is masked word by
// word, the other prefixes searched for once rather than once per word.
TEST(RedactSecrets, ManyCredentialsInOneLongLine) {
  constexpr std::size_t kWords = 100'000;
  EXPECT_EQ(redact_secrets(repeated("task-x ", kWords)), repeated("ta[REDACTED] ", kWords));
}

TEST(RedactText, TokenRedactorCases) {
  const Case cases[] = {
      // A header with its scheme: one mask for the rest of the line, the next line is normal.
      {"Authorization: Bearer abc123 more words\nnext line",
       "Authorization: Bearer [redacted]\nnext line"},
      // The value of a sensitive key survives a line feed between separator and value.
      {"password :\nhunter2", "password :\n[redacted]"},
      {"exit code: 1", "exit code: 1"},
      // A quoted value over several tokens becomes one mask.
      {"password: \"my secret pass\"", "password: \"[redacted]\""},
      // URL: user information, a secret-like path segment and the query go.
      {"see https://user:pw@example.com/a/abcdefghij0123456789abcdefghij0123456789/b?x=1",
       "see https://[redacted]@example.com/a/[redacted]/b?\u2026"},
      // One-time codes after a code key.
      {"code=ABCD-12EF", "code=[code]"},
      {"your code is WXYZ-1234", "your code is [code]"},
      // 31 letters and digits are not secret-like, 32 are.
      {"id abcdefghijklmnopqrstuvwxyz01234", "id abcdefghijklmnopqrstuvwxyz01234"},
      {"id abcdefghijklmnopqrstuvwxyz012345", "id [redacted]"},
      // Colour escapes disappear even when nothing else changes.
      {"\x1b[31mred\x1b[0m text", "red text"},
      {"title \x1b]0;name\x07 done", "title  done"},
      {"title \x1b]0;name\x1b\\ done", "title  done"},
      // An escape before a character of several bytes takes all of them.
      {"a\x1b\u00e9b", "ab"},
      {"a\x1b]0;t\x1b\u00e9b", "ab"},
      {"end\x1b", "end"},
      {"token=abc123 ok", "token=[redacted] ok"},
      {"\"session\": \"s3cr3t\",", "\"session\": \"[redacted]\","},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "[redacted]"},
      {"use sk-abcdefgh123 now", "use [redacted] now"},
      {"http code: 200", "http code: 200"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::redact_text(c.input), c.expected) << c.input;
}

// A sign-in program's output line is as long as the program makes it: a token that splits into
// a piece per separator or comma (harmless keys in a chain, a list) is taken piece by piece,
// without a nested call per piece, and each piece once.
TEST(RedactText, LongChainsOfPiecesInOneToken) {
  constexpr std::size_t kPieces = 200'000;
  const std::string keys = repeated("a=", kPieces) + "b";
  const std::string list = repeated("x,", kPieces) + "y";
  EXPECT_EQ(redact::redact_text(keys), keys);
  EXPECT_EQ(redact::redact_text(list), list);
  // A long run of punctuation: each piece's leading run is not read again, nor is the text
  // before each separator.
  const std::string commas = repeated(",", kPieces) + "x";
  EXPECT_EQ(redact::redact_text(commas), commas);
  const std::string quotes = repeated("\"", kPieces);
  EXPECT_EQ(redact::redact_text(quotes), quotes);
  const std::string equals = repeated("=", kPieces) + "x";
  EXPECT_EQ(redact::redact_text(equals), equals);
  EXPECT_EQ(redact::redact_text(repeated("-=", kPieces) + "token=abc123"),
            repeated("-=", kPieces) + "token=[redacted]");
  // The pieces keep their masks: a secret at the end of a long list is still masked.
  EXPECT_EQ(redact::redact_text(list + ",token=abc123"), list + ",token=[redacted]");
}

TEST(RedactText, ClassifierEdges) {
  EXPECT_TRUE(redact::is_code("AB12-CD34"));
  EXPECT_FALSE(redact::is_code("ABCD-EFGH"));  // needs a digit
  EXPECT_FALSE(redact::is_code("AB1-CD34"));   // groups of at least four
  EXPECT_FALSE(redact::is_code("1234"));       // at least two groups
  EXPECT_TRUE(redact::is_secret_like("AKIA12345678"));
  EXPECT_FALSE(redact::is_secret_like("AKIA1234567"));
  EXPECT_FALSE(redact::is_secret_like("/usr/local/lib/abcdefghijklmnopqrstuvwxyz0123456789"));
  EXPECT_FALSE(redact::is_secret_like("abcdefghijklmnop..qrstuvwxyz0123456789"));
}

}  // namespace
}  // namespace rovedizi::harness
