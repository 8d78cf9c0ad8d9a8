#include "rpc/method_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace rovedizi::rpc {
namespace {

TEST(MethodTable, EveryMethodAndOperationHasExactlyOneRow) {
  std::set<std::string_view> names;
  for (const auto& row : method_rows()) {
    EXPECT_TRUE(names.insert(row.name).second) << "two rows for " << row.name;
    EXPECT_EQ(find_method(row.name), &row) << row.name;
  }
  std::set<std::string_view> ops;
  for (const auto& row : mutate_op_rows()) {
    EXPECT_TRUE(ops.insert(row.op).second) << "two rows for " << row.op;
    EXPECT_EQ(find_mutate_op(row.op), &row) << row.op;
  }
}

TEST(MethodTable, NamesAreMatchedExactly) {
  for (std::string_view name :
       {"queueMessage", "QueueMessage ", " QueueMessage", "QUEUEMESSAGE", "QueueMessag", ""}) {
    EXPECT_EQ(find_method(name), nullptr) << '"' << name << '"';
  }
  EXPECT_NE(find_method("QueueMessage"), nullptr);
  EXPECT_EQ(find_mutate_op("CreateChat"), nullptr);
  EXPECT_EQ(find_mutate_op("createChat "), nullptr);
  EXPECT_NE(find_mutate_op("createChat"), nullptr);
}

// What only makes sense on the computer itself is neither served to paired devices nor routed
// to another device, whose own gate would refuse it.
TEST(MethodTable, DeviceOnlyMethodsStayOnTheDevice) {
  for (const auto& row : method_rows()) {
    if (device_only(row.served) == DeviceOnly::none) continue;
    EXPECT_EQ(row.paired, PairedScope::never) << row.name;
    EXPECT_EQ(row.route, Route::local) << row.name;
  }
}

}  // namespace
}  // namespace rovedizi::rpc
