#include "util/json_repeated_keys.h"

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

TEST(JsonRepeatedKeys, NameEachObjectThatRepeatsAKeyByItsPath) {
  using Path = std::vector<JsonStep>;
  struct Case {
    std::string text;
    std::vector<JsonRepeatedKey> repeats;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2,"a":3})", {{Path{}, "a"}}},
      {R"({"a":{"k":1},"b":{"k":2}})", {}},  // the same key in two objects
      {R"({"x":[1,"s",null,{"k":1,"k":2}]})", {{Path{"x", std::size_t{3}}, "k"}}},
      {R"([[],{"a":[0,{"b":1,"c":2,"b":3}]},{"z":0,"z":0}])",
       {{Path{std::size_t{1}, "a", std::size_t{1}}, "b"}, {Path{std::size_t{2}}, "z"}}},
      {R"({"k\u0071":1,"kq":2})", {{Path{}, "kq"}}},               // keys compare unescaped
      {R"({"\ud800":1,"\ufffd":2})", {{Path{}, "\xef\xbf\xbd"}}},  // a lone surrogate is U+FFFD
      {R"({"a":1,"a":2)", {}},                                     // not JSON
      {R"({"a":1,"a":2} x)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(json_repeated_keys(c.text, 64), c.repeats) << c.text;
  EXPECT_TRUE(json_repeated_keys(R"([[{"a":1,"a":2}]])", 2).empty());  // deeper than allowed
  EXPECT_EQ(json_repeated_keys(R"([[{"a":1,"a":2}]])", 3).size(), 1u);
}

TEST(JsonRepeatedKeys, RepeatedMemberIsTheFirstRepeatOfTheNamedKeysAtThePath) {
  using Path = std::vector<JsonStep>;
  struct Case {
    std::string text;
    Path path;
    std::optional<std::string> member;
  };
  const Case cases[] = {
      {R"({"x":1,"x":2,"id":"a"})", {}, std::nullopt},  // another key may repeat
      {R"({"x":1,"x":2,"id":"a","id":"b"})", {}, "id"},
      {R"({"b":1,"a":2,"b":3,"a":4})", {}, "b"},       // the first repeat read
      {R"({"t":{"id":1,"id":2}})", {}, std::nullopt},  // a repeat elsewhere
      {R"({"t":{"id":1,"id":2}})", {"t"}, "id"},
      {R"({"id":1,"id":2)", {}, std::nullopt},  // not JSON: the reader says so
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_repeated_member(c.text, 64, c.path, {"id", "a", "b"}), c.member) << c.text;
}

}  // namespace
}  // namespace rovedizi::util
