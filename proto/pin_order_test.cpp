/*
 * Checks the digits, ordering and limits of generated keys. Expected keys are spelled out as a
 * short prefix plus suffix_digits, so a change in the layout shows up as well as a change in the
 * order. The later tests cover repeated insertion, refused input and the maximum length.
 */
#include "proto/pin_order.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace rovedizi::proto::sidebar_pins {
namespace {

// The 298 suffix digits and the final "8" of a key made with `suffix`.
std::string suffix_digits(std::string_view suffix) {
  return util::to_hex(suffix) + std::string(2 * (149 - suffix.size()), '0') + "8";
}

TEST(PinOrder, FirstKeyLayout) {
  auto key = key_between(std::nullopt, std::nullopt, "x");
  ASSERT_TRUE(key.has_value());
  // The first "8" is the middle of 0 and 16, "78" is "x" in hexadecimal, 296 zeros pad the 148
  // unused suffix bytes, and "8" closes the key: 300 digits.
  EXPECT_EQ(*key, "878" + std::string(296, '0') + "8");
  EXPECT_EQ(key->size(), 300u);
  EXPECT_TRUE(is_valid_key(*key));
}

TEST(PinOrder, KeysFallStrictlyBetweenTheirBounds) {
  struct Case {
    std::optional<std::string> lower, upper;
    std::string prefix;  // digits before the suffix
  };
  // "7" and "9" leave room for "8" at once. "8" and "9" do not, so the 8 is copied and the middle
  // of the open range follows, giving "88".
  const Case cases[] = {
      {"8", "9", "88"},         {"8", "81", "808"},          {std::nullopt, "1", "08"},
      {std::nullopt, "2", "1"}, {"f", std::nullopt, "f8"},   {"7", "9", "8"},
      {"12", "13", "128"},      {"ff", std::nullopt, "ff8"},
  };
  for (const auto& c : cases) {
    auto key = key_between(c.lower, c.upper, "hlc-1");
    ASSERT_TRUE(key.has_value()) << c.prefix;
    EXPECT_EQ(*key, c.prefix + suffix_digits("hlc-1"));
    EXPECT_TRUE(is_valid_key(*key));
    if (c.lower) {
      EXPECT_LT(*c.lower, *key);
    }
    if (c.upper) {
      EXPECT_LT(*key, *c.upper);
    }
  }
}

TEST(PinOrder, RepeatedInsertionKeepsOrder) {
  // Insert again and again just above a fixed lower neighbour: keys stay ordered.
  std::string lower = "8";
  std::string upper = *key_between(std::string_view(lower), std::nullopt, "a");
  for (int i = 0; i < 20; ++i) {
    auto mid = key_between(std::string_view(lower), std::string_view(upper), "b");
    ASSERT_TRUE(mid.has_value());
    ASSERT_LT(lower, *mid);
    ASSERT_LT(*mid, upper);
    // Each new key becomes the next upper bound, so the gap keeps shrinking: the leading digits go
    // from "c" to "a" to "9" and then to "88".
    upper = *mid;
  }
}

TEST(PinOrder, BadBoundsAndSuffixesAreRefused) {
  struct Case {
    std::optional<std::string> lower, upper;
    std::string suffix;
  };
  // These cover equal and reversed bounds, malformed keys and unusable suffixes. The explicit
  // length 3 keeps the NUL inside the string, and the 8193-digit bound is an invalid bound, not
  // KeyTooLong, because validation runs first.
  const Case cases[] = {
      {"8", "8", "x"},
      {"9", "8", "x"},
      {"80", std::nullopt, "x"},
      {"8A", std::nullopt, "x"},
      {"", std::nullopt, "x"},
      {std::nullopt, "g", "x"},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, std::nullopt, std::string(150, 'a')},
      {std::nullopt, std::nullopt, "\xC3\xA9"},
      {std::nullopt, std::nullopt, std::string("a\0b", 3)},
      {std::string(8193, 'f'), std::nullopt, "x"},
  };
  for (const auto& c : cases) {
    auto key = key_between(c.lower, c.upper, c.suffix);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), PinOrderError::InvalidBounds);
    EXPECT_EQ(message(key.error()), "Invalid pin ordering bounds");
  }
  // 149 bytes is the longest suffix accepted, one less than the refused case above.
  EXPECT_TRUE(key_between(std::nullopt, std::nullopt, std::string(149, 'a')).has_value());
}

TEST(PinOrder, KeysNeverGrowPastTheLimit) {
  // This bound is itself valid, but copying its 8192 digits uses up the whole key before a gap
  // appears.
  auto full = key_between(std::string(8192, 'f'), std::nullopt, "x");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(message(full.error()), "Pin ordering key is too long");

  // 7892 copied digits, one middle digit, 298 suffix digits and the closing "8" make exactly 8192;
  // one more "f" goes over.
  auto exact = key_between(std::string(7892, 'f'), std::nullopt, "x");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 8192u);
  EXPECT_EQ(key_between(std::string(7893, 'f'), std::nullopt, "x").error(),
            PinOrderError::KeyTooLong);
}

}  // namespace
}  // namespace rovedizi::proto::sidebar_pins
