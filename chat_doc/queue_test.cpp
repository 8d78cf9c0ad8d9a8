/*
 * Tests the queue against real chat documents: what is stored and read back, how damaged elements
 * are read, and how gates, edits and removals affect one another. Each test builds its own
 * document, changes it through the queue functions or by writing raw maps, and then compares what
 * read_queue returns. Raw keys are checked where the parsed message cannot show the difference.
 */
#include "chat_doc/queue.h"

#include <gtest/gtest.h>

#include "chat_doc/meta.h"
#include "chat_doc/testing/builders.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::chat_doc::schema {
namespace {

using ::rovedizi::chat_doc::testing::message;

// Its expiresAtMs is just 2, yet the tests expect it to hold a message back: the functions under
// test do not compare it with a clock.
const QueueDeliveryGate kEditing{QueueDeliveryGate::Editing{"lease", "dev", "inst", 1, 2, "h"}};

// Goes through read_queue, so duplicates show up in queue order and malformed elements do not.
std::vector<std::string> ids(ChatDoc& doc) {
  std::vector<std::string> out;
  for (const auto& m : read_queue(doc)) out.push_back(m.id);
  return out;
}

TEST(QueueTest, MessagesRoundTripAndValidate) {
  auto doc = write_schema_version("c").value();
  // The outer spaces in the text must survive both the write and the read.
  auto full = message("m1", "  keep my spaces ");
  full.attachments = {"/a.png", "pending://u/b.txt"};
  full.hold_for_turn_end = true;
  // A negative time is a valid value and must not be taken for an absent one.
  full.edited_at = -5;
  full.delivery_gate = QueueDeliveryGate{QueueDeliveryGate::ReviewRequired{"l", "d", 9, "h"}};
  ASSERT_TRUE(queue_message(*doc, full).has_value());
  ASSERT_TRUE(queue_message(*doc, message("m2")).has_value());
  auto read = read_queue(*doc);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], full);
  EXPECT_EQ(read[1], message("m2"));
  EXPECT_EQ(util::json_compact(QueuedMessage::serialize(read[1])),
            R"({"id":"m2","text":"hello","issuedBy":"dev","issuedAt":1000})");
  // Only id, text, issuedBy and issuedAt are stored for a plain message; unset optional fields
  // leave no key.
  EXPECT_EQ(doc->queue().get_container<crdt::MapHandle>(1)->keys().size(), 4u);

  struct Bad {
    QueuedMessage m;
    const char* error;
  };
  // Blank covers Unicode spaces such as U+3000 too. In the second case both fields are blank, and
  // the id is the one reported because it is checked first.
  const Bad bad[] = {{message(" \t\u3000"), "schema: queued message id required"},
                     {message("", ""), "schema: queued message id required"},
                     {message("x", " \n"), "schema: queued message text required"}};
  for (const auto& b : bad) {
    auto r = queue_message(*doc, b.m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b.error);
  }
  EXPECT_EQ(read_queue(*doc).size(), 2u) << "refused messages write nothing";
  // With two messages queued, 99 is cut down to 2 and appends, while 0 puts m0 in front and shifts
  // the others, which leaves m2 at index 2.
  ASSERT_TRUE(insert_queued_message(*doc, 99, message("m3")).has_value());
  ASSERT_TRUE(insert_queued_message(*doc, 0, message("m0")).has_value());
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  EXPECT_EQ(queued_message_index(doc->queue(), "m2"), 2u);
}

TEST(QueueTest, ReaderIsTolerant) {
  auto doc = write_schema_version("c").value();
  // Seven maps, plus the plain string pushed below, make eight elements. Three are dropped (blank
  // text, no id, not a map), so five remain and read[1] is gate-kind, not blank.
  const char* stored[] = {
      R"({"id":"  padded  ","text":"t","issuedAt":1.5,"editedAt":-5,"attachments":[1]})",
      R"({"id":"blank","text":"   "})",
      R"({"id":"gate-kind","text":"t","deliveryGate":{"kind":"locked"}})",
      R"({"id":"gate-null","text":"t","deliveryGate":null,"holdForTurnEnd":"yes"})",
      R"({"id":"no-hash","text":"t","deliveryGate":{"kind":"editing","leaseId":"l","ownerDeviceId":"d","ownerInstanceId":"i","acquiredAtMs":1,"expiresAtMs":2}})",
      R"({"id":"extra","text":"t","deliveryGate":{"kind":"reviewRequired","previousLeaseId":"l","ownerDeviceId":"d","sinceMs":3,"baseTextHash":"h","x":1}})",
      R"({"text":"no id"})",
  };
  auto queue = doc->queue();
  for (const char* s : stored) {
    // Written key by key instead of through queue_message, which would refuse the blank text and
    // could not produce the damaged fields.
    auto map = queue.insert_container<crdt::MapHandle>(queue.size()).value();
    boost::json::value parsed = util::json_parse(s).value();
    for (const auto& member : parsed.get_object()) {
      ASSERT_TRUE(map.insert(member.key(), crdt::from_json(member.value())).has_value());
    }
  }
  ASSERT_TRUE(queue.push(crdt::Value("plain")).has_value());
  commit(*doc);
  auto read = read_queue(*doc);
  ASSERT_EQ(read.size(), 5u);
  EXPECT_EQ(read[0].id, "padded");
  // The stored 1.5 is not an integer and falls back to 0.
  EXPECT_EQ(read[0].issued_at, 0);
  EXPECT_EQ(read[0].edited_at, -5);
  // A list holding a number does not read as strings, so the message comes back without
  // attachments.
  EXPECT_TRUE(read[0].attachments.empty());
  // Stands for any gate that cannot be read: an unknown kind and a missing field both give this
  // one, with all its fields at their defaults.
  QueueDeliveryGate unreadable{QueueDeliveryGate::ReviewRequired{}};
  EXPECT_EQ(read[1].delivery_gate, unreadable);
  // A null gate means no gate, unlike a damaged one.
  EXPECT_FALSE(read[2].delivery_gate.has_value());
  EXPECT_FALSE(read[2].hold_for_turn_end);
  EXPECT_EQ(read[3].delivery_gate, unreadable) << "a gate without baseTextHash does not read";
  EXPECT_EQ(read[4].delivery_gate,
            (QueueDeliveryGate{QueueDeliveryGate::ReviewRequired{"l", "d", 3, "h"}}));
}

TEST(QueueTest, TakingDeletingEditingAndGating) {
  auto doc = write_schema_version("c").value();
  // The id "a" is there twice on purpose, to show that lookups and removals touch only the first
  // match.
  for (const char* id : {"a", "b", "a"})
    ASSERT_TRUE(queue_message(*doc, message(id, id)).has_value());

  EXPECT_TRUE(set_delivery_gate(*doc, "b", kEditing).value());
  EXPECT_FALSE(set_delivery_gate(*doc, "zz", kEditing).value());
  EXPECT_FALSE(remove_queued_message(*doc, "b").value().has_value()) << "a gated message stays";
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"a", "b", "a"}));

  auto taken = remove_queued_message(*doc, "a").value();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->text, "a");
  // The first "a" is gone and the second remains, so b is now at index 0 for the checks that
  // follow.
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(remove_queued_message(*doc, "missing").value().has_value());

  // Editing with the same text only removes the gate.
  EXPECT_TRUE(edit_queued_message(*doc, "b", "b", std::nullopt, 77).value());
  auto b = read_queue(*doc)[0];
  EXPECT_FALSE(b.delivery_gate.has_value());
  EXPECT_FALSE(b.edited_at.has_value());
  // The empty list is passed to replace the attachments, which is not the same as passing none.
  EXPECT_TRUE(edit_queued_message(*doc, "b", "new", std::vector<std::string>{}, 88).value());
  b = read_queue(*doc)[0];
  EXPECT_EQ(b.text, "new");
  EXPECT_EQ(b.edited_at, 88);
  EXPECT_EQ(b.issued_at, 1000);
  // Looks at the raw map because read_queue gives an empty vector for both a missing key and a
  // stored empty array.
  EXPECT_EQ(doc->queue().get_container<crdt::MapHandle>(0)->get("attachments").has_value(), true);
  EXPECT_FALSE(edit_queued_message(*doc, "zz", "x", std::nullopt, 1).value());
  // The text counts as blank, so b is deleted and the result reports that an element was found.
  EXPECT_TRUE(edit_queued_message(*doc, "b", "  ", std::nullopt, 1).value()) << "blank deletes";
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"a"}));

  ASSERT_TRUE(set_delivery_gate(*doc, "a", kEditing).value());
  ASSERT_TRUE(set_delivery_gate(*doc, "a", std::nullopt).value());
  EXPECT_FALSE(read_queue(*doc)[0].delivery_gate.has_value());
  {
    // The test takes the lock itself because delete_queued_message expects its caller to hold it.
    std::lock_guard lock(doc->write_lock());
    EXPECT_TRUE(delete_queued_message(*doc, "a").value());
    // This was the last "a", so a second call finds nothing and gives false, not an error.
    EXPECT_FALSE(delete_queued_message(*doc, "a").value());
  }
  EXPECT_TRUE(read_queue(*doc).empty());
}

}  // namespace
}  // namespace rovedizi::chat_doc::schema
