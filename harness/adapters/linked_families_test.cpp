#include "harness/adapters/linked_families.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "harness/registry/seed_families.h"

namespace rovedizi::harness {
namespace {

// Every listed family gets its own adapter, and what the list says of the family before the
// adapter is built is what the built adapter says.
TEST(LinkedFamilies, EveryFamilyBuildsItsOwnAdapterAndReportsWhatTheAdapterReports) {
  boost::asio::io_context io;
  const util::EnvLookup env = [](const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  auto families = linked_families(io.get_executor(), env, AdapterInstalls{});
  ASSERT_EQ(families.size(), family_rows().size() + 1);
  EXPECT_EQ(families.front().kind, HarnessKind::Mock);
  for (std::size_t i = 1; i < families.size(); ++i) {
    const auto& family = families[i];
    const auto& row = family_rows()[i - 1];
    ASSERT_TRUE(family.descriptor) << row.name;
    const auto& d = *family.descriptor;
    EXPECT_EQ(d.kind, row.kind);
    EXPECT_EQ(d.display_name, row.name);
    auto built = d.factory();
    ASSERT_TRUE(built) << row.name << ": " << built.error().to_string();
    const Harness& adapter = **built;
    EXPECT_EQ(adapter.kind(), row.kind) << row.name;
    EXPECT_EQ(adapter.display_name(), d.display_name) << row.name;
    EXPECT_EQ(adapter.supports_steering(), d.supports_steering) << row.name;
    EXPECT_EQ(adapter.steers_at_turn_boundary(), d.steers_at_turn_boundary) << row.name;
  }
}

}  // namespace
}  // namespace rovedizi::harness
