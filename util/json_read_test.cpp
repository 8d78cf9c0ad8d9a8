#include "util/json_read.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "util/json_fields.h"

#include "util/json_write.h"

namespace rovedizi::util {
namespace {

struct RoundTrip {
  const char* input;
  const char* compact;
};

TEST(JsonRead, ValuesRoundTripThroughTheWriter) {
  const RoundTrip cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"0.1", "0.1"},
      {"1.5", "1.5"},
      {"1.50", "1.5"},
      {"-0.0", "-0.0"},
      {"100.0", "100.0"},
      {"1e2", "100.0"},
      {"1E300", "1e300"},
      {"5e-324", "5e-324"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {R"("a\/b")", R"("a/b")"},
      {R"("\u0041\u00e9\ud83d\ude00")", "\"A\xc3\xa9\xf0\x9f\x98\x80\""},
      // A lone surrogate escape (JavaScript's JSON.stringify of a string cut inside an emoji)
      // reads as U+FFFD; an escaped backslash before "u" starts no escape.
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("cut \ud83d")", "\"cut \xef\xbf\xbd\""},
      {R"("\uDE00x")", "\"\xef\xbf\xbdx\""},
      {R"("\ud83d\u0041")",
       "\"\xef\xbf\xbd"
       "A\""},
      {R"("\ud83d\ud83d\ude00")", "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""},
      {R"({"\\ud83d":"\\ud83d \ud83d"})", "{\"\\\\ud83d\":\"\\\\ud83d \xef\xbf\xbd\"}"},
      {R"("tab\there")", R"("tab\there")"},
      {R"("\u001F")", R"("\u001f")"},
      {" { \"b\" : [ 1 , true , null ] , \"a\" : { } }\n", R"({"b":[1,true,null],"a":{}})"},
  };
  for (const auto& c : cases) {
    auto parsed = json_parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().message;
    EXPECT_EQ(json_compact(*parsed), c.compact) << "for " << c.input;
  }
}

TEST(JsonRead, NumberKinds) {
  EXPECT_TRUE(json_parse("42")->is_int64());
  EXPECT_TRUE(json_parse("18446744073709551615")->is_uint64());
  EXPECT_TRUE(json_parse("2.0")->is_double());
  EXPECT_TRUE(json_parse("1e2")->is_double());
  EXPECT_TRUE(std::signbit(json_parse("-0.0")->get_double()));
}

double read_double(std::string_view text) {
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

TEST(JsonRead, DoublesReadExactly) {
  // Each text is the shortest form of its double, so reading must give that double back.
  const char* cases[] = {"0.1",
                         "0.30000000000000004",
                         "1.7976931348623157e308",
                         "2.2250738585072014e-308",
                         "4.9406564584124654e-324",
                         "9007199254740993.0",
                         "1.2345678901234567e-200",
                         "8.98846567431158e307",
                         "0.000001"};
  for (const char* text : cases) {
    auto parsed = json_parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->get_double(), read_double(text)) << text;
  }
}

TEST(JsonRead, RandomDoublesRoundTripThroughTheWriter) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 50000; ++i) {
    const double number = std::bit_cast<double>(random());
    if (!std::isfinite(number)) continue;
    std::string text;
    json_append_double(text, number);
    auto parsed = json_parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_TRUE(parsed->is_double()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed->get_double()),
              std::bit_cast<std::uint64_t>(number))
        << text;
  }
}

struct Malformed {
  const char* input;
  const char* message;
};

TEST(JsonRead, MalformedInputIsRejectedWithPosition) {
  const Malformed cases[] = {
      {"", "invalid json at line 1, column 1: unexpected end of input"},
      {"   ", "invalid json at line 1, column 4: unexpected end of input"},
      {"{\"a\":1,}", "invalid json at line 1, column 8: unexpected character '}'"},
      {"[1,2,]", "invalid json at line 1, column 6: unexpected character ']'"},
      {"// c\n1", "invalid json at line 1, column 1: unexpected character '/'"},
      {"{\"a\":1} x", "invalid json at line 1, column 9: unexpected characters after the value"},
      {"1 2", "invalid json at line 1, column 3: unexpected characters after the value"},
      {"{\n  \"a\": tru\n}", "invalid json at line 2, column 8: unexpected character 't'"},
      {"{\"a\" 1}", "invalid json at line 1, column 6: unexpected character '1'"},
      {"[1 2]", "invalid json at line 1, column 4: unexpected character '2'"},
      {"01", "invalid json at line 1, column 2: unexpected characters after the value"},
      {"1e999", "invalid json at line 1, column 6: number out of range"},
      {"\"a\nb\"", "invalid json at line 1, column 3: unexpected control character"},
      {"\"\\x\"", "invalid json at line 1, column 3: unexpected character 'x'"},
      {"\"\\ud800\\u12G4\"", "invalid json at line 1, column 12: invalid unicode escape"},
      {"{\"a\":\"\\ud83d\" x}", "invalid json at line 1, column 15: unexpected character 'x'"},
      {"\"\xff\"", "invalid json at line 1, column 2: unexpected byte 0xff"},
      {"'a'", "invalid json at line 1, column 1: unexpected character '\''"},
      {"NaN", "invalid json at line 1, column 1: unexpected character 'N'"},
      {"\"\\u12G4\"", "invalid json at line 1, column 6: invalid unicode escape"},
      {"[", "invalid json at line 1, column 2: unexpected end of input"},
      {"{\"a\"", "invalid json at line 1, column 5: unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto parsed = json_parse(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().message, c.message) << "for " << c.input;
  }
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonRead, DepthLimit) {
  EXPECT_TRUE(json_parse(nested_arrays(64)).has_value());
  auto too_deep = json_parse(nested_arrays(65));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message,
            "invalid json at line 1, column 65: nesting deeper than 64 levels");

  JsonReadOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(json_parse(R"({"a":[1]})", shallow).has_value());
  EXPECT_FALSE(json_parse(R"({"a":[{}]})", shallow).has_value());
  // Deep input must fail cleanly, not overflow the stack.
  EXPECT_FALSE(json_parse(nested_arrays(100000)).has_value());
}

TEST(JsonRead, DuplicateKeys) {
  auto rejected = json_parse(R"({"a":1,"b":{"x":1,"y":2},"a":2})");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message, R"(invalid json at line 1, column 28: duplicate key "a")");

  auto nested = json_parse("{\"o\":{\"k\\\"q\":1,\"k\\u0022q\":2}}");
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().message.find(R"(duplicate key "k\"q")"), std::string::npos)
      << nested.error().message;

  // Large objects are checked too, including keys seen before the object grew large.
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (const char* repeated : {"k3", "k39"}) {
    auto result = json_parse(large + "\"" + repeated + "\":0}");
    ASSERT_FALSE(result.has_value()) << repeated;
    EXPECT_NE(result.error().message.find("duplicate key \"" + std::string(repeated) + "\""),
              std::string::npos)
        << result.error().message;
  }
  EXPECT_TRUE(json_parse(large + "\"k40\":0}").has_value());
  // A later object at the same depth starts with no keys seen.
  EXPECT_TRUE(json_parse("[" + large + "\"k40\":0}," + large + "\"k40\":0}]").has_value());

  // The same key in sibling or nested objects is fine.
  auto siblings = json_parse(R"([{"a":1},{"a":2,"b":{"a":3}}])");
  ASSERT_TRUE(siblings.has_value()) << siblings.error().message;
  EXPECT_EQ(json_compact(*siblings), R"([{"a":1},{"a":2,"b":{"a":3}}])");

  JsonReadOptions lenient;
  lenient.reject_duplicate_keys = false;
  auto last_wins = json_parse(R"({"a":1,"b":2,"a":3})", lenient);
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_EQ(last_wins->at("a"), 3);
  EXPECT_EQ(last_wins->as_object().size(), 2u);
}

// A repeated key is found at any depth and in any object, also when the text goes wrong after
// it: the error is the first fault's. Text with no repeated key reads as the lenient reader
// reads it.
TEST(JsonRead, DuplicateKeysAnywhereAreTheFirstFault) {
  std::string many = "[";
  for (int i = 0; i < 500; ++i) many += R"({"a":1,"b":[{"a":2}]},)";
  std::string wide = "{";
  for (int i = 0; i < 30; ++i) wide += "\"w" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const Malformed cases[] = {
      {R"([{"a":{"b":[1,{"c":1,"c":2}]}}])",
       R"(invalid json at line 1, column 24: duplicate key "c")"},
      {R"({"a":1,"a":2,)", R"(invalid json at line 1, column 10: duplicate key "a")"},
      {R"({"x":[{"k":1}],"x":2} x)", R"(invalid json at line 1, column 18: duplicate key "x")"},
      {"{\"\xc3\xa9\":1,\n\"\\u00e9\":2}",
       "invalid json at line 2, column 8: duplicate key \"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto parsed = json_parse(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().message, c.message) << "for " << c.input;
  }
  const std::string repeated_last = many + R"({"a":1,"b":2,"a":3}])";
  const std::string repeated_wide = "[" + many + wide + "\"w7\":0}]]";
  for (const auto& text : {repeated_last, repeated_wide}) {
    auto parsed = json_parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message.find("duplicate key"), std::string::npos)
        << parsed.error().message;
  }

  JsonReadOptions lenient;
  lenient.reject_duplicate_keys = false;
  const std::string distinct = "[" + many + wide + "\"w30\":0}]]";
  auto strict = json_parse(distinct);
  ASSERT_TRUE(strict.has_value()) << strict.error().message;
  EXPECT_EQ(json_compact(*strict), json_compact(*json_parse(distinct, lenient)));
  EXPECT_EQ(json_compact(*json_parse(repeated_last, lenient)).substr(many.size()),
            R"({"a":3,"b":2}])");
}

// Checked down to a number of levels, a repeat in a checked object is refused where it stands,
// and a deeper object keeps the last of a repeated key, also when the deeper repeat comes first.
TEST(JsonRead, DuplicateKeysCheckedOnlyDownToTheGivenLevel) {
  JsonReadOptions top;
  top.duplicate_key_levels = 1;
  const Malformed refused[] = {
      {R"({"p":{"a":1,"a":2},"id":1,"id":2})",
       R"(invalid json at line 1, column 30: duplicate key "id")"},
      {R"({"id":1,"p":[{"k":1,"k":2}],"id":1})",
       R"(invalid json at line 1, column 32: duplicate key "id")"},
  };
  for (const auto& c : refused) {
    auto parsed = json_parse(c.input, top);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().message, c.message) << "for " << c.input;
  }
  auto kept = json_parse(R"({"p":{"a":1,"b":{"c":1,"c":2},"a":3},"q":[{"k":1,"k":2}]})", top);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(json_compact(*kept), R"({"p":{"a":3,"b":{"c":2}},"q":[{"k":2}]})");
  // A top-level array is level 1: the objects in it are deeper.
  EXPECT_TRUE(json_parse(R"([{"a":1,"a":2}])", top).has_value());

  JsonReadOptions two;
  two.duplicate_key_levels = 2;
  EXPECT_FALSE(json_parse(R"({"p":{"a":1,"a":2}})", two).has_value());
  EXPECT_TRUE(json_parse(R"({"p":{"b":{"a":1,"a":2}}})", two).has_value());
}

// Boost's reader keeps its own rules (the last of a repeated key wins) and reads a lone
// surrogate escape as U+FFFD; other faults stay faults.
TEST(JsonRead, BoostReaderReadsLoneSurrogates) {
  boost::system::error_code ec;
  auto value = boost_json_parse(R"({"a":1,"a":"cut \ud83d"})", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(json_compact(value), "{\"a\":\"cut \xef\xbf\xbd\"}");
  boost_json_parse(R"({"a":"\ud83d",})", ec);
  EXPECT_TRUE(ec);
  boost_json_parse("{", ec);
  EXPECT_TRUE(ec);
}

TEST(JsonRead, ValueLivesInTheStorageItWasGiven) {
  auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>();
  auto parsed = json_parse(R"({"a":[1,"two",{"b":null}]})", {}, arena);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->storage().get(), arena.get());
  EXPECT_EQ(parsed->at("a").as_array()[2].storage().get(), arena.get());
  EXPECT_EQ(json_compact(*parsed), R"({"a":[1,"two",{"b":null}]})");
  EXPECT_FALSE(json_parse(R"({"a":1,"a":2})", {}, arena).has_value());
}

// Looking into a value of any shape: a null member is there, a missing one or a non-object is
// not; `find` alone treats null as absent.
TEST(JsonMember, FindsMembersOfObjectsOnly) {
  const auto doc = boost::json::parse(R"({"a":1,"n":null,"o":{"b":"x"}})");
  struct Case {
    boost::json::value v;
    const char* key;
    const char* seen;  // the member's JSON, or nullptr when there is none
  } cases[] = {
      {doc, "a", "1"},
      {doc, "n", "null"},
      {doc, "missing", nullptr},
      {doc.at("o"), "b", R"("x")"},
      {boost::json::value(boost::json::array{1}), "a", nullptr},
      {boost::json::value("a"), "a", nullptr},
      {boost::json::value(nullptr), "a", nullptr},
  };
  for (const auto& c : cases) {
    const auto* found = json_fields::member(c.v, c.key);
    EXPECT_EQ(found ? boost::json::serialize(*found) : std::string("none"),
              c.seen ? c.seen : "none")
        << c.key;
    EXPECT_EQ(json_fields::member_or_null(c.v, c.key), found ? *found : boost::json::value())
        << c.key;
  }
  // Only a string member is read as text, from a value or an object alike.
  const struct {
    const char* key;
    std::optional<std::string> text;
  } strings[] = {{"s", "x"},          {"e", ""},           {"a", std::nullopt},
                 {"n", std::nullopt}, {"o", std::nullopt}, {"missing", std::nullopt}};
  const auto mixed = boost::json::parse(R"({"s":"x","e":"","a":1,"n":null,"o":{"s":"y"}})");
  for (const auto& c : strings) {
    EXPECT_EQ(json_fields::string_if_present(mixed, c.key), c.text) << c.key;
    EXPECT_EQ(json_fields::string_if_present(mixed.as_object(), c.key), c.text) << c.key;
  }
  EXPECT_EQ(json_fields::string_if_present(boost::json::value("s"), "s"), std::nullopt);
  EXPECT_EQ(json_fields::member_or_null(doc.as_object(), "o").at("b"), "x");
  EXPECT_TRUE(json_fields::member_or_null(doc.as_object(), "zz").is_null());
  EXPECT_EQ(json_fields::find(doc.as_object(), "n"), nullptr);
}

}  // namespace
}  // namespace rovedizi::util
