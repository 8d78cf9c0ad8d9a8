#include "util/hjson.h"

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

TEST(Hjson, EachFaultWithItsPlaceAndText) {
  using F = HjsonError::Fault;
  const struct {
    std::string text;
    HjsonError error;
    std::string_view words;
  } cases[] = {
      {"{a: 1} trailing",
       {F::TrailingText, 1, 8},
       "invalid hjson at line 1, column 8: unexpected text after the value"},
      {std::string(130, '['),
       {F::TooDeep, 1, 130},
       "invalid hjson at line 1, column 130: nesting too deep"},
      {"", {F::ExpectedValue, 1, 1}, "invalid hjson at line 1, column 1: expected a value"},
      {"{a: }", {F::ExpectedValue, 1, 5}, "invalid hjson at line 1, column 5: expected a value"},
      {"{a: 'x\ny'}",
       {F::LineBreakInString, 1, 7},
       "invalid hjson at line 1, column 7: line break inside a string"},
      {"\n  \"open",
       {F::UnterminatedString, 2, 3},
       "invalid hjson at line 2, column 3: unterminated string"},
      {R"("\q")", {F::InvalidString, 1, 1}, "invalid hjson at line 1, column 1: invalid string"},
      {"'''never closed",
       {F::UnterminatedMultiline, 1, 4},
       "invalid hjson at line 1, column 4: unterminated multi-line string"},
      {"{:1}", {F::ExpectedKey, 1, 2}, "invalid hjson at line 1, column 2: expected a key"},
      {"{a 1}",
       {F::ExpectedColon, 1, 4},
       "invalid hjson at line 1, column 4: expected ':' after a key"},
      {"{a: 1",
       {F::UnterminatedObject, 1, 6},
       "invalid hjson at line 1, column 6: unterminated object"},
      {"[1,\n2",
       {F::UnterminatedArray, 2, 2},
       "invalid hjson at line 2, column 2: unterminated array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = hjson_parse(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
    EXPECT_EQ(to_string(read.error()), c.words);
  }
}

}  // namespace
}  // namespace rovedizi::util
