#include "util/json_write.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

namespace rovedizi::util {
namespace {

struct DoubleCase {
  double number;
  const char* text;
};

TEST(JsonWrite, DoublesPrintShortestAndStayDoubles) {
  const DoubleCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e300, "1e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {-3.25e-10, "-3.25e-10"},
  };
  for (const auto& c : cases) {
    std::string out;
    json_append_double(out, c.number);
    EXPECT_EQ(out, c.text) << "for " << c.text;
    // The text reads back to the very same double.
    double back = 0;
    std::from_chars(out.data(), out.data() + out.size(), back);
    EXPECT_EQ(back, c.number) << "for " << c.text;
    EXPECT_EQ(std::signbit(back), std::signbit(c.number)) << "for " << c.text;
  }
}

TEST(JsonWrite, RandomDoublesReadBackExactly) {
  std::mt19937_64 random(20240501);
  for (int i = 0; i < 100000; ++i) {
    const double number = std::bit_cast<double>(random());
    if (!std::isfinite(number)) continue;
    std::string out;
    json_append_double(out, number);
    double back = 0;
    const auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_EQ(ec, std::errc()) << out;
    ASSERT_EQ(end, out.data() + out.size()) << out;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(number)) << out;
    // Always recognisably a double, never in the "1.5E0" or "1e+300" forms.
    ASSERT_NE(out.find_first_of(".e"), std::string::npos) << out;
    ASSERT_EQ(out.find_first_of("E+"), std::string::npos) << out;
  }
}

TEST(JsonWrite, NonFiniteDoublesAreNull) {
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string out;
    json_append_double(out, d);
    EXPECT_EQ(out, "null");
    EXPECT_EQ(json_compact(boost::json::value(d)), "null");
  }
}

TEST(JsonWrite, IntegersPrintAsIntegers) {
  EXPECT_EQ(json_compact(boost::json::value(std::int64_t{0})), "0");
  EXPECT_EQ(json_compact(boost::json::value(std::int64_t{-42})), "-42");
  EXPECT_EQ(json_compact(boost::json::value(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(json_compact(boost::json::value(std::numeric_limits<std::int64_t>::max())),
            "9223372036854775807");
  EXPECT_EQ(json_compact(boost::json::value(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
}

struct StringCase {
  std::string raw;
  const char* text;
};

TEST(JsonWrite, StringsEscapeOnlyWhatJsonNeeds) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b</script>", R"("a/b</script>")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json_append_string(out, c.raw);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWrite, CompactKeepsInsertionOrder) {
  boost::json::object object;
  object["zeta"] = 1;
  object["alpha"] = boost::json::array{true, nullptr, "x", 2.0};
  object["mid"] = boost::json::object{};
  object["empty"] = boost::json::array{};
  EXPECT_EQ(json_compact(object), R"({"zeta":1,"alpha":[true,null,"x",2.0],"mid":{},"empty":[]})");

  std::string out = "prefix:";
  json_append(out, object["alpha"]);
  EXPECT_EQ(out, R"(prefix:[true,null,"x",2.0])");
}

TEST(JsonWrite, PrettyIndentsTwoSpaces) {
  boost::json::object inner;
  inner["list"] = boost::json::array{1, boost::json::array{}, boost::json::object{}};
  inner["s"] = "a/b";
  boost::json::object outer;
  outer["name"] = "x";
  outer["inner"] = inner;
  outer["none"] = nullptr;
  EXPECT_EQ(json_pretty(outer),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"inner\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      [],\n"
            "      {}\n"
            "    ],\n"
            "    \"s\": \"a/b\"\n"
            "  },\n"
            "  \"none\": null\n"
            "}");
  EXPECT_EQ(json_pretty(boost::json::object{}), "{}");
  EXPECT_EQ(json_pretty(boost::json::array{}), "[]");
  EXPECT_EQ(json_pretty(boost::json::value(1.0)), "1.0");
}

}  // namespace
}  // namespace rovedizi::util
