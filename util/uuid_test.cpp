/*
 * Draws a thousand UUIDs, checks the shape of each one character by character, and then checks
 * that no two were equal.
 */
#include "util/uuid.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

TEST(Uuid, IsLowerCaseVersionFourAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The first digit of the fourth group carries the variant bits 10xx, so it must be 8, 9, a or
    // b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace rovedizi::util
