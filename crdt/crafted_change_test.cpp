// Well-formed bytes that no honest replica writes: huge spans, links that would make a
// container its own ancestor, references to atoms that do not exist. Import must stay quick,
// keep the document usable, and keep the document's own content.
#include <gtest/gtest.h>

#include <limits>

#include "crdt/blob_codec.h"
#include "crdt/document.h"
#include "crdt/test_support.h"

namespace rovedizi::crdt {
namespace {

using detail::Change;
using detail::Op;

std::string blob_of(std::vector<ContainerId> table, std::vector<Change> changes) {
  for (auto& c : changes) {
    c.len = 0;
    for (auto& op : c.ops) {
      op.counter = c.counter + static_cast<Counter>(c.len);
      c.len += detail::op_len(op.content);
    }
  }
  std::vector<const Change*> ptrs;
  for (auto& c : changes) ptrs.push_back(&c);
  return detail::encode_blob(BlobKind::update, ptrs,
                             [&](std::uint32_t i) -> const ContainerId& { return table.at(i); });
}

TEST(CrdtCraftedChanges, HugeDeleteSpansFinishAndKeepOtherAtoms) {
  Document doc(1);
  ASSERT_TRUE(doc.get_text("t").insert(0, "keep me"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(doc.get_movable_list("q").push(Value(i)));
  doc.commit();
  const std::int32_t huge = std::numeric_limits<std::int32_t>::max() - 2000;
  Change c;
  c.peer = 9;
  c.ops.push_back(Op{0, 0, detail::Delete{Id{77, 0}, huge}});
  c.ops.push_back(Op{1, 0, detail::Delete{Id{77, 0}, 5}});
  auto bytes = blob_of({ContainerId::make_root("t", ContainerType::text),
                        ContainerId::make_root("q", ContainerType::movable_list)},
                       {c});
  auto st = doc.import(bytes);
  ASSERT_TRUE(st);
  EXPECT_EQ(doc.get_text("t").to_string(), "keep me");
  EXPECT_EQ(doc.get_movable_list("q").size(), 3u);
  // A span covering every element of the list does remove them.
  Change d;
  d.peer = 9;
  d.counter = c.counter + static_cast<Counter>(huge) + 5;
  d.ops.push_back(Op{0, 0, detail::Delete{Id{1, 0}, 1000}});
  auto st2 = doc.import(blob_of({ContainerId::make_root("q", ContainerType::movable_list)}, {d}));
  ASSERT_TRUE(st2);
  EXPECT_EQ(doc.get_movable_list("q").size(), 0u);
}

TEST(CrdtCraftedChanges, CountersPastTheLimitAreRefused) {
  Document doc(1);
  ASSERT_TRUE(doc.get_text("t").insert(0, "abc"));
  doc.commit();
  Change c;
  c.peer = 9;
  c.counter = std::numeric_limits<Counter>::max() - 5;
  c.ops.push_back(Op{0, 0, detail::Delete{Id{1, 0}, 1000}});
  auto st = doc.import(blob_of({ContainerId::make_root("t", ContainerType::text)}, {c}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, CrdtErrorCode::malformed);
  EXPECT_EQ(doc.get_text("t").to_string(), "abc");
}

TEST(CrdtCraftedChanges, SelfParentingContainerIsNotLinked) {
  Document doc(1);
  // An op at atom (9,0) in container (9,0):Map writing a map child, whose id is (9,0):Map too.
  const ContainerId self = ContainerId::make_child(Id{9, 0}, ContainerType::map);
  Change c;
  c.peer = 9;
  c.ops.push_back(Op{0, 0, detail::MapSet{"loop", detail::Payload(ContainerType::map)}});
  ASSERT_TRUE(doc.import(blob_of({self}, {c})));
  EXPECT_FALSE(doc.contains(self));
  EXPECT_EQ(testing::json_of(doc), "{}");
  ASSERT_TRUE(doc.export_snapshot());
}

TEST(CrdtCraftedChanges, UnknownOriginsAndTargetsAreHarmless) {
  Document doc(1);
  ASSERT_TRUE(doc.get_text("t").insert(0, "abc"));
  doc.commit();
  Change c;
  c.peer = 9;
  c.ops.push_back(Op{0, 0, detail::InsertText{Id{55, 3}, Id{66, 4}, U"zz"}});
  c.ops.push_back(Op{1, 0, detail::Move{Id{55, 1}, std::nullopt, std::nullopt}});
  auto bytes = blob_of({ContainerId::make_root("t", ContainerType::text),
                        ContainerId::make_root("q", ContainerType::movable_list)},
                       {c});
  ASSERT_TRUE(doc.import(bytes));
  auto text = doc.get_text("t").to_string();
  EXPECT_EQ(text.size(), 5u);
  EXPECT_NE(text.find("abc"), std::string::npos);
  EXPECT_EQ(doc.get_movable_list("q").size(), 0u);
  ASSERT_TRUE(doc.get_text("t").append("!"));
  Document copy(2);
  ASSERT_TRUE(copy.import(*doc.export_snapshot()));
  EXPECT_EQ(copy.get_text("t").to_string(), text + "!");
}

TEST(CrdtCraftedChanges, LongReversedDependencyChainAppliesInOnePass) {
  // 3000 single-atom changes of distinct peers, each depending on the previous one, delivered
  // newest first: all wait, then the first one releases the whole chain.
  std::vector<Change> chain;
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    Change c;
    c.peer = static_cast<PeerId>(1000 + i);
    c.lamport = static_cast<Lamport>(i);
    if (i > 0) c.deps.push_back(Id{static_cast<PeerId>(1000 + i - 1), 0});
    c.ops.push_back(Op{0, 0, detail::MapSet{"k" + std::to_string(i), detail::Payload(Value(i))}});
    chain.push_back(std::move(c));
  }
  std::vector<Change> reversed(chain.rbegin(), chain.rend() - 1);
  const std::vector<ContainerId> table{ContainerId::make_root("m", ContainerType::map)};
  Document doc(1);
  auto st = doc.import(blob_of(table, reversed));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pending.size(), static_cast<std::size_t>(n - 1));
  st = doc.import(blob_of(table, {chain.front()}));
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_pending());
  EXPECT_EQ(st->applied.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(doc.get_map("m").size(), static_cast<std::size_t>(n));
}

}  // namespace
}  // namespace rovedizi::crdt
