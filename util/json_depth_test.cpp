#include "util/json_depth.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>

#include "util/json_read.h"

namespace rovedizi::util {
namespace {

namespace json = boost::json;

// `levels` objects and arrays nested one in another (objects at even levels), a number
// innermost, as text.
std::string nested_text(std::size_t levels) {
  std::string open, close;
  for (std::size_t level = 1; level <= levels; ++level) {
    open += level % 2 == 0 ? R"({"k":)" : R"(["x",)";
    close.insert(0, level % 2 == 0 ? "}" : "]");
  }
  return open + "7" + close;
}

TEST(JsonDepth, NestingIsCountedFromTheValueItselfWithoutRecursion) {
  struct Case {
    std::size_t levels;
    std::size_t within;
    bool nests;
  };
  const Case cases[] = {{0, 0, true},
                        {1, 0, false},
                        {1, 1, true},
                        {kMaxKeptJsonDepth, kMaxKeptJsonDepth, true},
                        {kMaxKeptJsonDepth + 1, kMaxKeptJsonDepth, false},
                        {kStoredJsonDepth, kStoredJsonDepth, true},
                        {kStoredJsonDepth + 1, kStoredJsonDepth, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    auto value = json_parse(nested_text(c.levels), {.max_depth = c.levels + 1});
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(json_nests_within(*value, c.within), c.nests);
  }
  // Empty containers count as a level; siblings do not add up.
  EXPECT_FALSE(json_nests_within(json::value(json::array{json::object{}}), 1));
  EXPECT_TRUE(json_nests_within(json::value(json::array{json::object{}, json::array{}}), 2));
}

TEST(JsonDepth, AKeptValuePastTheBoundIsRefusedWithItsError) {
  // The stored reader takes every value a kept one can sit in, with room for its records.
  static_assert(kStoredJsonDepth >= 127 + 64);
  for (std::size_t levels : {std::size_t{1}, kMaxKeptJsonDepth}) {
    auto value = json_parse(nested_text(levels), kStoredJsonRead);
    ASSERT_TRUE(value);
    EXPECT_FALSE(kept_depth_error(*value)) << levels;
  }
  for (std::size_t levels : {kMaxKeptJsonDepth + 1, std::size_t{127}, kStoredJsonDepth}) {
    auto value = json_parse(nested_text(levels), kStoredJsonRead);
    ASSERT_TRUE(value) << levels;
    auto error = kept_depth_error(*value);
    ASSERT_TRUE(error) << levels;
    // The outermost level is an array.
    EXPECT_EQ(error->message,
              "invalid value: sequence, expected a value nesting at most 64 levels");
  }
  // Far past every bound, the stored reader refuses the text as it refuses any too deep one.
  EXPECT_FALSE(json_parse(nested_text(kStoredJsonDepth + 1), kStoredJsonRead));
  EXPECT_FALSE(json_parse(std::string(1'000'000, '['), kStoredJsonRead));
}

}  // namespace
}  // namespace rovedizi::util
