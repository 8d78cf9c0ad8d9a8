// The change log's packed ops: what is packed reads back as it was written, whatever the op,
// across chunk boundaries, and with texts read from the arena that holds them.
#include "crdt/op_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/blob_codec.h"

namespace rovedizi::crdt::detail {
namespace {

// An arena holding `bytes` for container 0: a text is found there when its bytes start at
// `offset`.
class FakeArenas final : public TextArenas {
 public:
  FakeArenas(std::string bytes, std::uint32_t offset) : bytes_(std::move(bytes)), at_(offset) {}
  std::optional<std::uint32_t> find(std::uint32_t container, Id,
                                    std::string_view text) const override {
    if (container != 0 || bytes_.compare(at_, text.size(), text) != 0) return std::nullopt;
    return at_;
  }
  std::string_view read(std::uint32_t, std::uint32_t at, std::uint32_t len) const override {
    ++reads;
    return std::string_view(bytes_).substr(at, len);
  }
  mutable int reads = 0;

 private:
  std::string bytes_;
  std::uint32_t at_;
};

const std::vector<ContainerId>& table() {
  static const std::vector<ContainerId> ids = {
      ContainerId::make_root("t", ContainerType::text),
      ContainerId::make_root("l", ContainerType::list),
      ContainerId::make_child(Id{9, 4}, ContainerType::movable_list),
      ContainerId::make_root("m", ContainerType::map),
  };
  return ids;
}

// The change's blob: equal bytes mean equal ops.
std::string bytes_of(const Change& c) {
  return encode_blob(BlobKind::update, {&c}, [](std::uint32_t i) { return table().at(i); });
}

Change with_ops(std::vector<OpContent> contents) {
  Change c;
  c.peer = 5;
  c.counter = 10;
  c.lamport = 3;
  c.deps = {Id{9, 7}};
  for (auto& content : contents) {
    const std::uint32_t container = std::holds_alternative<InsertText>(content)     ? 0
                                    : std::holds_alternative<MapSet>(content)       ? 3
                                    : std::holds_alternative<Move>(content)         ? 2
                                    : std::holds_alternative<InsertValues>(content) ? 1
                                                                                    : 0;
    Op op{container, c.end(), std::move(content)};
    c.len += op_len(op.content);
    c.ops.push_back(std::move(op));
  }
  return c;
}

LoggedChange logged(const Change& c, PeerTable& peers, const TextArenas& texts) {
  LoggedChange out;
  static_cast<ChangeHeader&>(out) = c;
  for (const Op& op : c.ops) out.add(op, peers, texts, false);
  return out;
}

std::vector<OpContent> every_kind() {
  const ValueMap nested{{"é", Value(ValueList{Value(), Value(false), Value(true)})},
                        {"", Value(-1.25)}};
  return {
      InsertText{std::nullopt, std::nullopt, "plain", 5},
      InsertText{Id{5, 2}, Id{1ULL << 63, 0x7ffffffe}, "ü🌍", 2},
      InsertValues{Id{9, 0},
                   std::nullopt,
                   {Payload(Value(std::int64_t{-9007199254740993})), Payload(Value("s")),
                    Payload(ContainerType::text), Payload(Value(nested))}},
      Delete{Id{9, 100}, 3},
      Delete{Id{5, 8}, -4},
      MapSet{"key", Payload(Value(2.5))},
      MapSet{"child", Payload(ContainerType::map)},
      MapSet{"gone", std::nullopt},
      Move{Id{9, 1}, std::nullopt, Id{5, 0}},
      Move{Id{7, 3}, Id{9, 2}, std::nullopt},
  };
}

TEST(CrdtOpLog, EveryKindOfOpReadsBackAsWritten) {
  const FakeArenas none("", 0);
  // One change of each op alone (the last op stays unpacked), then all of them in one change,
  // many times over so that the packed bytes fill several chunks, with one op larger than a
  // chunk among them.
  std::vector<Change> cases;
  for (auto& content : every_kind()) cases.push_back(with_ops({content}));
  std::vector<OpContent> many;
  for (int round = 0; round < 200; ++round)
    for (auto& content : every_kind()) many.push_back(content);
  many.insert(many.begin() + 700, InsertText{std::nullopt, Id{5, 1}, std::string(9000, 'x'), 9000});
  cases.push_back(with_ops(many));
  for (const Change& c : cases) {
    PeerTable peers;
    const LoggedChange log = logged(c, peers, none);
    EXPECT_EQ(log.op_count(), c.ops.size());
    EXPECT_EQ(bytes_of(log.unpack(peers, none)), bytes_of(c)) << c.ops.size() << " ops";
  }
}

TEST(CrdtOpLog, SlicesMatchSlicingTheWholeChange) {
  const FakeArenas none("", 0);
  std::vector<OpContent> ops;
  for (int round = 0; round < 3; ++round)
    for (auto& content : every_kind()) ops.push_back(content);
  const Change c = with_ops(ops);
  PeerTable peers;
  const LoggedChange log = logged(c, peers, none);
  for (Counter from = c.counter; from < c.end(); ++from)
    for (Counter to = from + 1; to <= c.end(); to += 3)
      ASSERT_EQ(bytes_of(log.slice(from, to, peers, none)), bytes_of(slice_change(c, from, to)))
          << from << ".." << to;
}

TEST(CrdtOpLog, TextsTheArenaHoldsAreReadFromIt) {
  const Change c = with_ops({InsertText{std::nullopt, std::nullopt, "held", 4},
                             InsertText{Id{5, 13}, std::nullopt, "not held", 8},
                             InsertText{Id{5, 21}, std::nullopt, "last", 4}});
  const FakeArenas arena("..held..", 2);
  PeerTable peers;
  const LoggedChange log = logged(c, peers, arena);
  EXPECT_EQ(bytes_of(log.unpack(peers, arena)), bytes_of(c));
  // Only the first is found there; the last op is not packed yet.
  EXPECT_EQ(arena.reads, 1);
}

TEST(CrdtOpLog, TheLastOpGrowsInPlaceAndIsPackedWhenAnotherFollows) {
  const FakeArenas none("", 0);
  PeerTable peers;
  LoggedChange log;
  log.peer = 5;
  log.add(Op{0, 0, InsertText{std::nullopt, std::nullopt, "ab", 2}}, peers, none, true);
  log.add(Op{0, 2, InsertText{Id{5, 1}, std::nullopt, "cd", 2}}, peers, none, true);
  EXPECT_EQ(log.op_count(), 1u);
  log.add(Op{3, 4, MapSet{"k", Payload(Value(1))}}, peers, none, true);
  log.add(Op{0, 5, InsertText{Id{5, 3}, std::nullopt, "e", 1}}, peers, none, true);
  log.len = 6;
  const Change back = log.unpack(peers, none);
  ASSERT_EQ(back.ops.size(), 3u);
  EXPECT_EQ(std::get<InsertText>(back.ops[0].content).text, "abcd");
  EXPECT_EQ(back.ops[1].counter, 4);
  EXPECT_EQ(back.ops[2].counter, 5);
  EXPECT_EQ(std::get<InsertText>(back.ops[2].content).left, (Id{5, 3}));
}

}  // namespace
}  // namespace rovedizi::crdt::detail
