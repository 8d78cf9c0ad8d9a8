// Bytes that no honest replica writes: huge spans, links that would make a container its own
// ancestor, references to atoms that do not exist, maps with very many keys, compressed bodies
// that inflate far past their size, clocks near their end. Import must stay quick and within a
// memory bound, keep the document usable, and keep the document's own content.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <functional>
#include <limits>
#include <optional>
#include <random>

#include "crdt/blob_codec.h"
#include "crdt/codec.h"
#include "crdt/document.h"
#include "crdt/testing/blob_surgery.h"
#include "crdt/testing/memory_watch.h"
#include "crdt/testing/support.h"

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
  c.ops.push_back(Op{0, 0, detail::InsertText{Id{55, 3}, Id{66, 4}, "zz", 2}});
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

// A child container is its creating atom and its type: ops that name the atom of a text with
// the map type (or a root's name with another type) reach a container of their own, never the
// text, whose content stays as written.
TEST(CrdtCraftedChanges, OneAtomNamedWithTwoTypesIsTwoContainers) {
  Document doc(1);
  auto text = doc.get_map("m").insert_container<TextHandle>("body");
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->insert(0, "kept"));
  doc.commit();
  const ContainerId text_id = text->id();
  ASSERT_FALSE(text_id.root);
  Change c;
  c.peer = 9;
  c.lamport = doc.version().get(1);
  c.ops.push_back(Op{0, 0, detail::MapSet{"k", detail::Payload(Value(1))}});
  c.ops.push_back(Op{1, 0, detail::InsertText{std::nullopt, std::nullopt, "ü", 1}});
  auto bytes = blob_of({ContainerId::make_child(text_id.id, ContainerType::map),
                        ContainerId::make_root("m", ContainerType::text)},
                       {c});
  auto imported = doc.import(bytes);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(text->to_string(), "kept");
  EXPECT_EQ(doc.get_text("m").to_string(), "ü");
  EXPECT_EQ(boost::json::serialize(doc.get_map("m").deep_value()), R"({"body":"kept"})");
  Document copy(2);
  ASSERT_TRUE(copy.import(*doc.export_snapshot()));
  EXPECT_EQ(testing::json_of(copy), testing::json_of(doc));
  EXPECT_EQ(copy.get_text("m").to_string(), "ü");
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
    std::string key = "k";
    key += std::to_string(i);
    c.ops.push_back(Op{0, 0, detail::MapSet{std::move(key), detail::Payload(Value(i))}});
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

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
const ContainerId kRootMap = ContainerId::make_root("m", ContainerType::map);
const ContainerId kRootList = ContainerId::make_root("l", ContainerType::list);

Change map_write(PeerId peer, std::string key, Value value) {
  Change c;
  c.peer = peer;
  c.ops.push_back(Op{0, 0, detail::MapSet{std::move(key), detail::Payload(std::move(value))}});
  return c;
}

// A plain map with `keys` distinct keys, and its first key once more at the end when `repeat`.
Value wide_map(std::size_t keys, bool repeat) {
  ValueMap m;
  m.reserve(keys + 1);
  for (std::size_t i = 0; i < keys; ++i) m.emplace_back("key" + std::to_string(i), Value(1));
  if (repeat) m.emplace_back("key0", Value(2));
  return Value(std::move(m));
}

// One list insert of `n` nulls: a body of about n bytes that deflates about a thousandfold.
std::string nulls_blob(std::size_t n) {
  Change c;
  c.peer = 9;
  detail::InsertValues insert;
  insert.values.assign(n, detail::Payload(Value()));
  c.ops.push_back(Op{0, 0, std::move(insert)});
  return blob_of({kRootList}, {c});
}

// `blob` with its body deflated, declaring `declared` inflated bytes (its real size by default).
std::string deflated(const std::string& blob, std::optional<std::uint64_t> declared = {}) {
  auto parts = testing::open_blob(blob);
  EXPECT_TRUE(parts.has_value());
  return testing::seal_blob(*parts, testing::Packing::deflate, declared);
}

// A deflated body of `packed` incompressible bytes that declares `declared` inflated bytes.
std::string declared_past_its_content(std::size_t packed, std::uint64_t declared) {
  auto parts = testing::open_blob(nulls_blob(1));
  std::mt19937_64 rng(5);
  parts->body.resize(packed);
  for (auto& b : parts->body) b = static_cast<char>(rng());
  return testing::seal_blob(*parts, testing::Packing::deflate, declared);
}

// A map write whose value is `depth` nested lists, each claiming every byte left as its
// element count, over `nulls` nulls: the claims overlap, so reserving them all up front would
// hold depth times the body.
std::string nested_claims_blob(int depth, std::size_t nulls) {
  codec::Writer w;
  w.uvarint(1);  // peers
  w.uvarint(9);
  w.uvarint(1);  // containers: the root map "m"
  w.byte(0);
  w.byte(1);
  w.string("m");
  w.uvarint(1);                                          // changes
  for (std::uint64_t v : {0, 0, 0, 0, 1}) w.uvarint(v);  // peer, counter, lamport, deps, ops
  w.uvarint(0);                                          // container
  w.byte(4);                                             // map write
  w.string("k");
  w.byte(0);
  for (int d = 0; d < depth; ++d) {
    w.byte(6);
    w.uvarint(nulls);
  }
  w.bytes(std::string(nulls, '\0'));
  auto parts = testing::open_blob(blob_of({kRootMap}, {map_write(9, "k", Value())}));
  parts->body = std::move(w.out());
  return testing::seal_blob(*parts, testing::Packing::raw);
}

// A value whose decoding alone takes `size` bytes (incompressible, so stored deflated at
// about its size).
std::string big_value_blob(std::size_t size) {
  std::mt19937_64 rng(11);
  std::string text(size, '\0');
  for (auto& b : text) b = static_cast<char>('a' + rng() % 26);
  return blob_of({kRootMap}, {map_write(9, "big", Value(std::move(text)))});
}

std::string clock_near_its_end_blob() {
  Change c = map_write(9, "x", Value(1));
  c.lamport = std::numeric_limits<Lamport>::max() - 10;
  return blob_of({kRootMap}, {c});
}

struct HostileInput {
  const char* name;
  std::function<std::string()> make;
  std::optional<CrdtErrorCode> refused;              // none: the import succeeds
  std::size_t peak;                                  // the most the import may hold at once
  std::optional<std::size_t> budget = std::nullopt;  // the memory left to the import
};

// A document with its own content, a hostile import, then local edits that must still work.
TEST(CrdtCraftedChanges, HostileInputsStayBoundedAndLeaveTheDocumentWritable) {
  // The wide maps took seconds to decode with a per-key scan of the keys before them.
  const std::vector<HostileInput> cases = {
      {"wide map value",
       [] { return blob_of({kRootMap}, {map_write(9, "wide", wide_map(30000, false))}); },
       std::nullopt, 48 * kMiB},
      {"wide map value with a repeated key",
       [] { return blob_of({kRootMap}, {map_write(9, "wide", wide_map(30000, true))}); },
       CrdtErrorCode::malformed, 24 * kMiB},
      {"compressed body inflating a thousandfold", [] { return deflated(nulls_blob(128000)); },
       CrdtErrorCode::too_large, 64 * kKiB},
      {"compressed body declaring more than the cap",
       [] { return declared_past_its_content(3 * kMiB / 2, 80 * kMiB); }, CrdtErrorCode::too_large,
       64 * kKiB},
      {"compressed body declaring less than it inflates to",
       [] { return deflated(nulls_blob(2000), 100); }, CrdtErrorCode::malformed, 64 * kKiB},
      {"nested lists claiming every byte", [] { return nested_claims_blob(60, 32000); },
       CrdtErrorCode::malformed, 8 * kMiB},
      {"lamport near the end of the clock", clock_near_its_end_blob, CrdtErrorCode::clock_jump,
       64 * kKiB},
      {"value larger than the memory left", [] { return big_value_blob(4 * kMiB); },
       CrdtErrorCode::out_of_memory, kMiB, kMiB},
  };
  for (const HostileInput& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.make();
    Document doc(1);
    ASSERT_TRUE(doc.get_text("t").insert(0, "keep me"));
    ASSERT_TRUE(doc.get_map("m").insert("own", Value(1)));
    doc.commit();
    const std::string before = testing::json_of(doc);
    const VersionVector version = doc.version();
    std::expected<ImportStatus, CrdtError> st;
    std::size_t peak = 0;
    {
      testing::MemoryWatch watch(c.budget);
      st = doc.import(bytes);
      peak = watch.peak();
    }
    EXPECT_LE(peak, c.peak);
    if (c.refused) {
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_EQ(st.error().code, *c.refused) << st.error().message();
      }
      EXPECT_TRUE(testing::json_of(doc) == before) << "the document changed";
      EXPECT_EQ(doc.version(), version);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    // Local writes still work, long ones too, and what the document holds travels.
    const std::string more(200, '!');
    EXPECT_TRUE(doc.get_text("t").append(more));
    EXPECT_TRUE(doc.get_map("m").insert("after", Value(2)));
    doc.commit();
    EXPECT_EQ(doc.get_text("t").to_string(), "keep me" + more);
    Document copy(2);
    EXPECT_TRUE(copy.import(*doc.export_snapshot()));
    EXPECT_TRUE(testing::json_of(copy) == testing::json_of(doc));
  }
}

TEST(CrdtCraftedChanges, ClockJumpWaitingForADependencyIsDroppedWhenItComesDue) {
  Document doc(1);
  ASSERT_TRUE(doc.get_map("m").insert("own", Value(1)));
  doc.commit();
  Change jump = map_write(9, "jump", Value(1));
  jump.lamport = std::numeric_limits<Lamport>::max() - 10;
  jump.deps.push_back(Id{5, 0});
  auto st = doc.import(blob_of({kRootMap}, {jump}));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->pending.contains(9));
  // The dependency is honest and comes in; the jump it releases is dropped, not applied.
  Change dep = map_write(5, "dep", Value(2));
  dep.lamport = 1;
  st = doc.import(blob_of({kRootMap}, {dep}));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->applied.contains(5));
  EXPECT_FALSE(st->applied.contains(9));
  EXPECT_TRUE(doc.pending().empty());
  EXPECT_FALSE(doc.get_map("m").get("jump").has_value());
  ASSERT_TRUE(doc.get_text("t").append(std::string(200, 'x')));
  doc.commit();
  // Sent again on its own, it is refused.
  st = doc.import(blob_of({kRootMap}, {jump}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, CrdtErrorCode::clock_jump);
}

TEST(CrdtCraftedChanges, LamportsAnHonestPeerReachesAreAccepted) {
  // A change may carry the document's next lamport, whatever it is, and one inside the same
  // blob may build on another's.
  Document doc(1);
  ASSERT_TRUE(doc.get_text("t").insert(0, "abc"));
  doc.commit();
  Change first = map_write(9, "a", Value(1));
  first.lamport = 3;  // "abc" took lamports 0 to 2
  Change second = map_write(8, "b", Value(2));
  second.lamport = 4;
  second.deps.push_back(Id{9, 0});
  auto st = doc.import(blob_of({kRootMap}, {second, first}));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->has_pending());
  EXPECT_EQ(doc.get_map("m").size(), 2u);
  Change ahead = map_write(7, "c", Value(3));
  ahead.lamport = 6;  // the document is at 5
  st = doc.import(blob_of({kRootMap}, {ahead}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, CrdtErrorCode::clock_jump);
}

}  // namespace
}  // namespace rovedizi::crdt
