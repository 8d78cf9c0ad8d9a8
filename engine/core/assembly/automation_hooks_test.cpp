// The engine's automation hooks against a real registry replica: archiving a run's chat.

#include "engine/core/assembly/automation_hooks.h"

#include <gtest/gtest.h>

#include <memory>

#include "registry/chat_rows.h"
#include "registry/chats.h"
#include "registry/exchange.h"
#include "registry/testing/log_capture.h"

namespace rovedizi::engine {
namespace {

class AutomationHooksTest : public ::testing::Test {
 protected:
  AutomationHooksTest() {
    handle.shared = std::make_shared<registry::SharedRegistry>();
    handle.shared->replica.device_id = "d1";
    handle.shared->replica.wall_clock = [] { return std::int64_t{1'700'000'000'000}; };
    handle.notify_changed = [this] { ++announced; };
    hooks = make_automation_hooks("d1", handle);
  }
  registry::Registry& replica() { return handle.shared->replica; }

  registry::RegistryHandle handle;
  int announced = 0;
  std::shared_ptr<automations::AutomationHostHooks> hooks;
};

// The archive is an update of the run chat's row: sent to the server it cannot bring back, as a
// row holding only "archived", a chat another device deleted meanwhile.
TEST_F(AutomationHooksTest, ArchivingARunChatUpdatesItsRowAndNeverRevivesADeletedOne) {
  ASSERT_TRUE(registry::ensure_chat_row(handle, "c1", std::nullopt, {}));
  registry::take_unsent_batches(replica());  // the chat's creation is on its way to the server
  hooks->archive_run_chat("c1");
  ASSERT_TRUE(registry::get_chat(replica(), "c1"));
  EXPECT_TRUE(registry::get_chat(replica(), "c1")->archived);

  const registry::RowOp& op = replica().pending.back().ops.back();
  EXPECT_EQ(op.op, registry::OpKind::Update);
  EXPECT_EQ(op.set, (registry::FieldMap{{"archived", true}}));
  registry::RegistryRow deleted_elsewhere;
  deleted_elsewhere.kind = "chats";
  deleted_elsewhere.id = "c1";
  deleted_elsewhere.deleted = true;
  deleted_elsewhere.del_hlc = "0000000000001-000000-d2";
  auto folded = registry::apply_op_to_row(deleted_elsewhere, op);
  ASSERT_TRUE(folded.row);
  EXPECT_TRUE(folded.row->deleted);
  EXPECT_TRUE(folded.row->fields.empty());
}

// A chat without a row is not a failure: nothing is written and nothing is logged.
TEST_F(AutomationHooksTest, ArchivingAChatWithoutARowWritesAndLogsNothing) {
  registry::testing::LogCapture log;
  hooks->archive_run_chat("gone");
  EXPECT_TRUE(replica().pending.empty());
  EXPECT_FALSE(registry::row_exists(replica(), "chats", "gone"));
  EXPECT_EQ(log.count("archiving an automation chat failed"), 0u);
}

}  // namespace
}  // namespace rovedizi::engine
