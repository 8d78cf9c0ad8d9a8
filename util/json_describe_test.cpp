/*
 * Parses small JSON texts and compares each description with the exact words.
 */
#include "util/json_describe.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace rovedizi::util {
namespace {

TEST(DescribeJsonValue, NamesEachKind) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The large number is the greatest uint64, past int64's range, so it reaches the unsigned case
  // while -5 reaches the signed one.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"10.0", "floating point `10.0`"},
      {"1.5", "floating point `1.5`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json_value(boost::json::parse(c.json)), c.text);
}

}  // namespace
}  // namespace rovedizi::util
