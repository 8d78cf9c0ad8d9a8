/*
 * Puts one error type shown by to_string and one shown by display() through the same checks of
 * text, type and typed access, then compares a copy with its original.
 */
#include "util/kept_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

// Shown by a free `to_string`, found by argument-dependent lookup.
enum class DiskError { Full, ReadOnly };
std::string to_string(DiskError error) {
  return error == DiskError::Full ? "disk full" : "read-only file system";
}

// Shown by its own `display()`.
struct PeerHungUp {
  std::string peer;
  std::string display() const { return "peer " + peer + " hung up"; }
};

TEST(KeptError, ShowsTheHeldValueByItsOwnTextAndGivesItBackByItsType) {
  const struct {
    KeptError error;
    std::string text;
    // True where the row holds a DiskError; the checks below use it both ways, so each row proves
    // one get_if finds its value and the other gives null.
    bool disk;
  } rows[] = {
      {KeptError(DiskError::Full), "disk full", true},
      {KeptError(DiskError::ReadOnly), "read-only file system", true},
      {KeptError(PeerHungUp{"d2"}), "peer d2 hung up", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.display(), row.text);
    EXPECT_EQ(row.error.get_if<DiskError>() != nullptr, row.disk) << row.text;
    EXPECT_EQ(row.error.get_if<PeerHungUp>() != nullptr, !row.disk) << row.text;
    // The text is a std::string but the held value is not, and get_if matches the held type only.
    EXPECT_EQ(row.error.get_if<std::string>(), nullptr) << row.text;
    EXPECT_EQ(row.error.type() == typeid(DiskError), row.disk) << row.text;
  }
  // A copy holds the same value.
  const KeptError original(PeerHungUp{"d3"});
  const KeptError copy = original;
  ASSERT_NE(copy.get_if<PeerHungUp>(), nullptr);
  EXPECT_EQ(copy.get_if<PeerHungUp>()->peer, "d3");
  // Equal addresses, not just equal values: copies share one held object.
  EXPECT_EQ(copy.get_if<PeerHungUp>(), original.get_if<PeerHungUp>());
}

}  // namespace
}  // namespace rovedizi::util
