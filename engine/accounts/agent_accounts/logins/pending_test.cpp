// What polling reads out of a sign-in: the loopback port of an address, the text of a program's
// failure, a one-time code in its output, and the output without terminal escapes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/accounts/agent_accounts/logins/pending.h"
#include "util/utf8.h"

namespace rovedizi::agent_accounts {
namespace {

TEST(PendingLoginReads, LoopbackPortOfTheFirstRedirect) {
  struct Case {
    const char* address;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"https://auth.example/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A1455%2Fcb", 1455},
      {"https://auth.example/a?x=1&redirect_uri=http://localhost:8080/cb", 8080},
      {"https://auth.example/a?redirect_uri=http%3A%2F%2F%5B%3A%3A1%5D%3A9000%2Fcb", 9000},
      {"https://auth.example/a?redirect_uri=https://127.0.0.1:1455/cb", std::nullopt},
      {"https://auth.example/a?redirect_uri=http://0.0.0.0:1455/cb", std::nullopt},
      {"https://auth.example/a?redirect_uri=http://127.0.0.1/cb", std::nullopt},
      {"https://auth.example/a?redirect_uri=%20not%20a%20url&redirect_uri=http://localhost:1/",
       std::nullopt},
      {"not a url at all", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopback_redirect_port(c.address), c.port) << c.address;
  }
}

TEST(PendingLoginReads, FailureTextOfAProgram) {
  struct Case {
    const char* output;
    const char* text;
  } cases[] = {
      {"starting\n{\"ev\":\"info\",\"message\":\"no\"}\n  "
       "{\"ev\":\"fatal\",\"message\":\"denied\"}\n"
       "bye\n",
       "denied"},
      {"{\"ev\":\"fatal\",\"message\":7}\nlast words\n", "last words"},
      {"one\n\x1b[31mtwo\x1b[0m\n\n", "two"},
      {"  \n\n", "sign-in failed"},
      {"", "sign-in failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(program_failure_text(c.output), c.text) << c.output;
  }
}

TEST(PendingLoginReads, OneTimeCodeOfGrokAndHermes) {
  struct Case {
    const char* output;
    std::optional<std::string> code;
  } cases[] = {
      {"Your code: ABCD-1234\n", "ABCD-1234"},
      {"Enter this code:\n\n  WXYZ-9876  \n", "WXYZ-9876"},
      {"Enter this code:\nwxyz-9876\n", std::nullopt},
      {"Paste the code:\nABCDEF\n", std::nullopt},
      {"please enter\nnot-it\nCODE 12345\n", "12345"},
      {"\x1b[1mcode:\x1b[0m AB12\n", "AB12"},
      {"code -ABC1\n", std::nullopt},
      {"code ABCDEFGHIJKLMNOPQ1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_time_code(c.output), c.code) << c.output;
  }
}

// An escape takes the whole character after it, however many bytes it has: the output stays
// well-formed UTF-8 for the message it ends up in.
TEST(PendingLoginReads, EscapesGoWithTheWholeCharacterAfterThem) {
  struct Case {
    std::string output;
    std::string kept;
  } cases[] = {
      {"a\x1b[31mred\x1b[0m b", "ared b"},
      {"t \x1b]0;title\x07 done", "t  done"},
      {"t \x1b]0;title\x1b\\ done", "t  done"},
      {"a\x1b\u00e9b", "ab"},
      {"a\x1b]0;t\x1b\u00e9b", "ab"},
      {"a\x1b]0;t\x1b", "a"},
      {"end\x1b", "end"},
  };
  for (const auto& c : cases) {
    auto kept = strip_terminal_escapes(c.output);
    EXPECT_EQ(kept, c.kept) << c.output;
    EXPECT_TRUE(util::is_valid_utf8(kept)) << c.output;
  }
}

}  // namespace
}  // namespace rovedizi::agent_accounts
