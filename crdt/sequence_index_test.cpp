// The sequence's id index (spans of one peer's consecutive atoms held in one block) checked
// against a plain model over many blocks: runs split at and inside block ends, hides and
// reveals across blocks and across atoms never held, several peers' counters interleaved, and
// concurrent inserts integrated in different orders.
#include "crdt/sequence.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "crdt/document.h"
#include "crdt/handles.h"

namespace rovedizi::crdt {
namespace {

using detail::AtomSpan;
using detail::Run;
using detail::Sequence;
using detail::SequenceKind;

struct ModelAtom {
  Id id;
  char c = 0;
  bool visible = true;
};

class SequenceModel {
 public:
  SequenceModel() : seq(SequenceKind::text) {}

  // Inserts `len` new atoms of `peer` before the pos-th visible atom.
  void insert(PeerId peer, std::uint64_t pos, std::uint32_t len) {
    Counter& next = next_[peer];
    const auto point = seq.insert_point(pos);
    std::string text;
    for (std::uint32_t k = 0; k < len; ++k) text += static_cast<char>('a' + (next + k) % 26);
    Run run;
    run.id = Id{peer, next};
    run.left = point.left;
    run.right = point.right;
    run.len = len;
    seq.insert_local(point.global, run, text);
    // Before the pos-th visible atom (tombstones before it stay on its left).
    std::size_t at = atoms.size();
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (!atoms[i].visible) continue;
      if (seen++ == pos) {
        at = i;
        break;
      }
    }
    for (std::uint32_t k = 0; k < len; ++k)
      atoms.insert(atoms.begin() + static_cast<std::ptrdiff_t>(at + k),
                   ModelAtom{Id{peer, next + static_cast<Counter>(k)}, text[k], true});
    next += static_cast<Counter>(len);
  }

  // Leaves counters [next, next + n) of `peer` unused, so that later ids leave a gap.
  void skip(PeerId peer, Counter n) { next_[peer] += n; }

  void hide(std::uint64_t pos, std::uint64_t n) {
    std::vector<AtomSpan> want;
    std::uint64_t seen = 0;
    for (auto& a : atoms) {
      if (!a.visible) continue;
      if (seen++ < pos || n == 0) continue;
      a.visible = false;
      --n;
      if (!want.empty() && want.back().id.peer == a.id.peer &&
          want.back().id.counter + static_cast<Counter>(want.back().len) == a.id.counter) {
        ++want.back().len;
      } else {
        want.push_back(AtomSpan{a.id, 1});
      }
    }
    const auto got = seq.hide_visible(pos, want.empty() ? n : count(want));
    // The sequence may cut a span where a run ends; joined again they are the model's.
    std::vector<AtomSpan> joined;
    for (const auto& s : got) {
      if (!joined.empty() && joined.back().id.peer == s.id.peer &&
          joined.back().id.counter + static_cast<Counter>(joined.back().len) == s.id.counter) {
        joined.back().len += s.len;
      } else {
        joined.push_back(s);
      }
    }
    ASSERT_EQ(joined.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(joined[i].id, want[i].id);
      EXPECT_EQ(joined[i].len, want[i].len);
    }
  }

  // Sets the visibility of the ids [first, first + len) of one peer, held or not.
  void set_visible(Id first, std::uint32_t len, bool visible) {
    seq.set_visible(AtomSpan{first, len}, visible);
    for (auto& a : atoms)
      if (a.id.peer == first.peer && a.id.counter >= first.counter &&
          a.id.counter < first.counter + static_cast<Counter>(len))
        a.visible = visible;
  }

  void check() const {
    std::string text;
    std::uint64_t visible = 0;
    for (const auto& a : atoms) {
      ASSERT_TRUE(seq.contains(a.id)) << a.id.peer << "@" << a.id.counter;
      ASSERT_EQ(seq.is_visible(a.id), a.visible) << a.id.peer << "@" << a.id.counter;
      ASSERT_EQ(seq.visible_index_of(a.id), visible) << a.id.peer << "@" << a.id.counter;
      if (a.visible) {
        ASSERT_EQ(seq.visible_at(visible), a.id);
        text += a.c;
        ++visible;
      }
    }
    ASSERT_EQ(seq.visible_len(), visible);
    ASSERT_EQ(seq.text(), text);
    // The walk over the visible atoms, which passes over blocks of removed ones, meets each of
    // them in order.
    std::vector<Id> walked, shown;
    seq.for_each_visible([&](Id first, std::uint32_t len, std::string_view) {
      for (std::uint32_t k = 0; k < len; ++k)
        walked.push_back(Id{first.peer, first.counter + static_cast<Counter>(k)});
    });
    for (const auto& a : atoms)
      if (a.visible) shown.push_back(a.id);
    ASSERT_EQ(walked, shown);
    for (const auto& [peer, next] : next_) {
      EXPECT_FALSE(seq.contains(Id{peer, next}));
      EXPECT_FALSE(seq.contains(Id{peer + 100, 0}));
    }
  }

  Sequence seq;
  std::vector<ModelAtom> atoms;

 private:
  static std::uint64_t count(const std::vector<AtomSpan>& spans) {
    std::uint64_t n = 0;
    for (const auto& s : spans) n += s.len;
    return n;
  }
  std::map<PeerId, Counter> next_;
};

TEST(CrdtSequenceIndex, RandomLocalEditsOverManyBlocksMatchTheModel) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    SequenceModel m;
    for (int step = 0; step < 1500; ++step) {
      const auto len = m.seq.visible_len();
      const int what = static_cast<int>(rng() % 10);
      const PeerId peer = 1 + rng() % 3;
      if (what < 5 || len == 0) {
        // Typing at the end of the last insert's run continues it; elsewhere it cuts runs.
        m.insert(peer, len ? rng() % (len + 1) : 0, 1 + static_cast<std::uint32_t>(rng() % 4));
        if (rng() % 8 == 0) m.skip(peer, 1 + static_cast<Counter>(rng() % 5));
      } else if (what < 8) {
        const auto pos = rng() % len;
        m.hide(pos, 1 + rng() % std::min<std::uint64_t>(len - pos, 40));
      } else {
        // Ids of one peer in counter order lie all over the sequence, gaps included.
        const Counter from = static_cast<Counter>(rng() % 200);
        m.set_visible(Id{peer, from}, 1 + static_cast<std::uint32_t>(rng() % 30), rng() % 2);
      }
      if (step % 50 == 0) {
        ASSERT_NO_FATAL_FAILURE(m.check());
      }
    }
    ASSERT_NO_FATAL_FAILURE(m.check());
  }
}

TEST(CrdtSequenceIndex, BlockEndsAndRemovesAcrossBlocks) {
  SequenceModel m;
  // Separate runs (each insert at the front cuts nothing but starts a new run), enough for
  // several blocks.
  for (int i = 0; i < 200; ++i) m.insert(1, 0, 3);
  ASSERT_NO_FATAL_FAILURE(m.check());
  // Cuts at every run end and inside runs, then one remove over every block.
  for (std::uint64_t pos = 0; pos + 3 < m.seq.visible_len(); pos += 7) m.insert(2, pos, 1);
  ASSERT_NO_FATAL_FAILURE(m.check());
  m.hide(1, m.seq.visible_len() - 2);
  ASSERT_NO_FATAL_FAILURE(m.check());
  // Everything of peer 1 back, across the blocks and the ids never held past its last atom.
  m.set_visible(Id{1, 0}, 1000, true);
  ASSERT_NO_FATAL_FAILURE(m.check());
  m.hide(0, m.seq.visible_len());
  ASSERT_NO_FATAL_FAILURE(m.check());
  EXPECT_EQ(m.seq.visible_len(), 0u);
  m.insert(3, 0, 5);
  ASSERT_NO_FATAL_FAILURE(m.check());
}

// A list every item passes through, as a chat's queue: what was taken out fills whole blocks
// before, between and after the items still in it, and a read meets only those, in order.
TEST(CrdtSequenceIndex, AListOfMostlyRemovedItemsReadsOnlyThoseLeft) {
  Document doc;
  auto list = doc.get_list("queue");
  std::vector<std::int64_t> left;
  for (std::int64_t i = 0; i < 600; ++i) {
    ASSERT_TRUE(list.insert(list.size(), Value(i)));
    if (i % 200 == 100) {
      left.push_back(i);
    } else {
      ASSERT_TRUE(list.remove(list.size() - 1));
    }
    doc.commit();
  }
  ASSERT_TRUE(list.insert(list.size(), Value(std::int64_t{600})));
  left.push_back(600);
  std::vector<std::int64_t> read;
  for (const auto& v : list.element_values()) read.push_back(v.as_int64());
  EXPECT_EQ(read, left);
  EXPECT_EQ(list.size(), left.size());
}

// Three peers type concurrently all over one long text; every delivery order converges, and a
// snapshot of the result reads the same.
TEST(CrdtSequenceIndex, ConcurrentInsertsOverManyBlocksConverge) {
  std::mt19937_64 rng(7);
  std::vector<std::unique_ptr<Document>> docs;
  for (PeerId p = 1; p <= 3; ++p) docs.push_back(std::make_unique<Document>(p));
  std::vector<std::vector<std::string>> updates(3);
  for (int round = 0; round < 30; ++round) {
    std::vector<Counter> start(3);
    for (int d = 0; d < 3; ++d) start[d] = docs[d]->version().get(static_cast<PeerId>(d + 1));
    for (int d = 0; d < 3; ++d) {
      auto text = docs[d]->get_text("t");
      for (int k = 0; k < 20; ++k) {
        const auto len = text.length();
        const auto pos = len ? rng() % (len + 1) : 0;
        ASSERT_TRUE(text.insert(pos, std::string(1 + rng() % 3, static_cast<char>('a' + d))));
        if (len > 10 && rng() % 4 == 0) {
          const auto at = rng() % (len - 5);
          ASSERT_TRUE(text.remove(at, 1 + rng() % 5));
        }
      }
      docs[d]->commit();
    }
    for (int d = 0; d < 3; ++d) {
      const PeerId p = static_cast<PeerId>(d + 1);
      auto u = docs[d]->export_updates(p, start[d], docs[d]->version().get(p));
      ASSERT_TRUE(u);
      updates[d].push_back(*u);
    }
    // Each document takes the others' updates of this round, in its own order.
    for (int d = 0; d < 3; ++d)
      for (int k = 1; k <= 2; ++k) {
        const int from = d % 2 ? (d + k) % 3 : (d + 3 - k) % 3;
        ASSERT_TRUE(docs[d]->import(updates[from].back()));
      }
  }
  const std::string text = docs[0]->get_text("t").to_string();
  EXPECT_GT(text.size(), 1000u);
  for (auto& d : docs) EXPECT_EQ(d->get_text("t").to_string(), text);
  // A fresh replica given every update in reverse order.
  Document late(9);
  for (int d = 2; d >= 0; --d)
    for (auto it = updates[d].rbegin(); it != updates[d].rend(); ++it) (void)late.import(*it);
  EXPECT_EQ(late.get_text("t").to_string(), text);
  Document copy(10);
  ASSERT_TRUE(copy.import(*docs[1]->export_snapshot()));
  EXPECT_EQ(copy.get_text("t").to_string(), text);
}

}  // namespace
}  // namespace rovedizi::crdt
