// Randomised multi-replica convergence: several replicas edit every container type
// concurrently; their updates reach the others in random order, duplicated, cut into range
// pieces, with gaps repaired later. All replicas must end identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "crdt/document.h"
#include "crdt/testing/support.h"

namespace rovedizi::crdt {
namespace {

using testing::json_of;

// Members are destroyed in reverse order, so the subscription goes before the document it came
// from.
struct Replica {
  std::unique_ptr<Document> doc;
  Subscription sub;
  std::deque<std::string> inbox;
};

// Drives the replicas from one seeded generator. A document's local updates are copied into the
// inboxes of all the others, and run() alternates editing with partial delivery before draining
// every inbox at the end. The subscription callbacks hold `this`, so a Fuzz must stay where it was
// built.
class Fuzz {
 public:
  Fuzz(std::uint64_t seed, int replicas) : rng_(seed) {
    for (int i = 0; i < replicas; ++i) {
      auto r = std::make_unique<Replica>();
      r->doc = std::make_unique<Document>(static_cast<PeerId>(100 + i));
      // Stays valid after the move into replicas_ and when that vector grows, since only the
      // owning pointer moves.
      Replica* self = r.get();
      r->sub = r->doc->subscribe_local_update([this, self](std::string_view u) {
        for (auto& other : replicas_)
          if (other.get() != self) other->inbox.emplace_back(u);
        return true;
      });
      replicas_.push_back(std::move(r));
    }
  }

  std::size_t pick(std::size_t n) {
    // n must be at least 1; at 0 the upper bound n - 1 would wrap to the largest size_t. Callers
    // check for empty containers or pass a size plus one.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string word() {
    // Multi-byte characters are mixed in so that byte counts and character counts differ.
    static const char* words[] = {"a", "bc", "déf", "🌍", "ghij", " ", "\n", "xyz"};
    return words[pick(8)];
  }

  void edit(Document& doc) {
    switch (pick(9)) {
      case 0: {
        auto m = doc.get_map("m");
        // Just four keys, so that replicas often write the same one concurrently. The key may be
        // absent when it is removed, and that is expected to succeed too.
        std::string key = "k" + std::to_string(pick(4));
        if (chance(20)) {
          ASSERT_TRUE(m.remove(key));
        } else if (chance(20)) {
          auto child = m.insert_container<TextHandle>(key);
          ASSERT_TRUE(child && child->insert(0, word()));
        } else {
          ASSERT_TRUE(m.insert(key, Value(static_cast<std::int64_t>(pick(1000)))));
        }
        break;
      }
      case 1:
      case 2: {
        auto t = doc.get_text("t");
        std::size_t len = t.length();
        if (len > 0 && chance(35)) {
          std::size_t pos = pick(len);
          // Removes one to three units without running past the end: at pos == len - 1 the inner
          // pick(1) is 0, so exactly one goes.
          ASSERT_TRUE(t.remove(pos, 1 + pick(std::min<std::size_t>(len - pos, 3))));
        } else {
          ASSERT_TRUE(t.insert(pick(len + 1), word()));
        }
        break;
      }
      case 3: {
        auto t = doc.get_text("t");
        std::string s = t.to_string();
        // One byte in the first half is erased, which may break a multi-byte character; the update
        // below must be accepted all the same.
        if (!s.empty() && chance(50))
          s.erase(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() / 2 + 1)));
        ASSERT_TRUE(t.update(s + word()));
        break;
      }
      case 4: {
        auto l = doc.get_list("l");
        std::size_t n = l.size();
        if (n > 0 && chance(30)) {
          ASSERT_TRUE(l.remove(pick(n)));
        } else if (chance(25)) {
          auto child = l.insert_container<MapHandle>(pick(n + 1));
          ASSERT_TRUE(child && child->insert("v", Value(word())));
        } else {
          ASSERT_TRUE(l.insert(pick(n + 1), Value(word())));
        }
        break;
      }
      case 5: {
        // Edit inside a child of the list when there is one.
        auto l = doc.get_list("l");
        if (l.size() == 0) break;
        if (auto child = l.get_container<MapHandle>(pick(l.size()))) {
          ASSERT_TRUE(child->insert("w", Value(static_cast<std::int64_t>(pick(10)))));
        }
        break;
      }
      case 6:
      case 7: {
        auto q = doc.get_movable_list("q");
        std::size_t n = q.size();
        if (n >= 2 && chance(50)) {
          ASSERT_TRUE(q.move(pick(n), pick(n)));
        } else if (n > 0 && chance(25)) {
          ASSERT_TRUE(q.remove(pick(n)));
        } else {
          // next_value_ is shared by all replicas, so each inserted number is unique in the run.
          // The test relies on this to tell a duplicated element from two equal ones.
          ASSERT_TRUE(q.insert(pick(n + 1), Value(static_cast<std::int64_t>(next_value_++))));
        }
        break;
      }
      case 8: {
        auto m = doc.get_map("m");
        // Text children come from the insert_container branch of case 0; keys that yield no text
        // are passed over.
        for (auto& key : m.keys())
          if (auto t = m.get_container<TextHandle>(key)) {
            ASSERT_TRUE(t->append(word()));
          }
        break;
      }
    }
  }

  void deliver_some(Replica& r) {
    std::shuffle(r.inbox.begin(), r.inbox.end(), rng_);
    // May be zero, or the whole inbox. What is not taken stays for a later round, which leaves
    // gaps in what the replica has seen.
    std::size_t n = pick(r.inbox.size() + 1);
    for (std::size_t i = 0; i < n && !r.inbox.empty(); ++i) {
      std::string u = std::move(r.inbox.front());
      r.inbox.pop_front();
      ASSERT_TRUE(r.doc->import(u));
      if (chance(15)) {
        ASSERT_TRUE(r.doc->import(u));  // duplicate
      }
      // The copy lands behind the entries counted in n, so it is not reached again in this call.
      if (chance(10)) r.inbox.push_back(u);  // delivered again later
    }
  }

  // Sends a random counter range of a random peer cut in two, out of order.
  void send_pieces(Replica& from, Replica& to) {
    auto v = from.doc->version();
    if (v.empty()) return;
    auto it = v.entries().begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(v.entries().size())));
    Counter end = it->second;
    Counter start = static_cast<Counter>(pick(static_cast<std::size_t>(end)));
    // Falls in [start + 1, end], so the first piece is never empty. With end 10 and start 4 it is
    // 5 to 10; at 10 the first piece covers the whole range and the second is left as an empty
    // string, which is not sent.
    Counter split = start + 1 + static_cast<Counter>(pick(static_cast<std::size_t>(end - start)));
    if (split > end) split = end;
    auto second = split < end ? from.doc->export_updates(it->first, split, end)
                              : std::expected<std::string, CrdtError>(std::string());
    auto first = from.doc->export_updates(it->first, start, split);
    ASSERT_TRUE(first);
    if (!second->empty()) to.inbox.push_back(*second);
    to.inbox.push_back(*first);
  }

  void run(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (auto& r : replicas_) {
        int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits; ++e) ASSERT_NO_FATAL_FAILURE(edit(*r->doc));
        // Otherwise the edits stay uncommitted while updates from others are imported, and a later
        // round adds to them.
        if (chance(70)) r->doc->commit();
      }
      for (auto& r : replicas_) ASSERT_NO_FATAL_FAILURE(deliver_some(*r));
      if (chance(20)) {
        auto& a = *replicas_[pick(replicas_.size())];
        auto& b = *replicas_[pick(replicas_.size())];
        if (&a != &b) {
          ASSERT_NO_FATAL_FAILURE(send_pieces(a, b));
        }
      }
      if (chance(5)) {
        auto& a = *replicas_[pick(replicas_.size())];
        auto& b = *replicas_[pick(replicas_.size())];
        if (&a != &b) b.inbox.push_back(*a.doc->export_snapshot());
      }
    }
    // Repair: everything reaches everyone.
    for (auto& r : replicas_) r->doc->commit();
    // The commits above come first, so updates they send are already queued here. The second pass
    // picks up anything queued for a replica after its own inbox was drained.
    for (int pass = 0; pass < 2; ++pass)
      for (auto& r : replicas_) {
        std::shuffle(r->inbox.begin(), r->inbox.end(), rng_);
        while (!r->inbox.empty()) {
          ASSERT_TRUE(r->doc->import(r->inbox.front()));
          r->inbox.pop_front();
        }
      }
  }

  std::vector<std::unique_ptr<Replica>>& replicas() { return replicas_; }

 private:
  // Every random choice, shuffles included, draws from this one generator, so adding or removing a
  // draw changes the rest of the run for a given seed.
  std::mt19937_64 rng_;
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::int64_t next_value_ = 0;
};

TEST(CrdtConvergence, RandomEditsAndDeliveriesConverge) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    // Odd seeds run four replicas, even seeds three.
    const int replica_count = 3 + static_cast<int>(seed % 2);
    Fuzz fuzz(seed, replica_count);
    ASSERT_NO_FATAL_FAILURE(fuzz.run(30)) << "seed " << seed;
    auto& rs = fuzz.replicas();
    const std::string expected = json_of(*rs[0]->doc);
    const VersionVector version = rs[0]->doc->version();
    // Replicas are compared with the first one, so this checks that they agree, not that the
    // result is a particular one. An empty pending set shows that no change is still waiting for a
    // dependency.
    for (auto& r : rs) {
      ASSERT_EQ(json_of(*r->doc), expected) << "seed " << seed;
      ASSERT_EQ(r->doc->version(), version) << "seed " << seed;
      ASSERT_TRUE(r->doc->pending().empty()) << "seed " << seed;
    }
    // Snapshot round trip is lossless.
    Document fresh(1);
    // Taken from the second replica but compared with the first one's state, so it also relies on
    // the agreement checked above.
    ASSERT_TRUE(fresh.import(*rs[1]->doc->export_snapshot()));
    ASSERT_EQ(json_of(fresh), expected) << "seed " << seed;
    ASSERT_EQ(fresh.version(), version) << "seed " << seed;
    // Every movable-list element appears once.
    auto q = rs[0]->doc->get_movable_list("q").deep_value().as_array();
    std::vector<std::int64_t> values;
    for (auto& v : q) values.push_back(v.as_int64());
    std::sort(values.begin(), values.end());
    // After sorting, equal numbers are neighbours; a concurrent move that ended up as a copy would
    // show here.
    ASSERT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << "seed " << seed;
  }
}

TEST(CrdtConvergence, MissingDependenciesWaitThenApply) {
  Document a(1), b(2), c(3);
  std::vector<std::string> from_a;
  auto sub = a.subscribe_local_update([&](std::string_view u) {
    from_a.emplace_back(u);
    return true;
  });
  for (int i = 0; i < 5; ++i) {
    // One character and one commit per step, so from_a[i] carries just the atom with counter i.
    ASSERT_TRUE(a.get_text("t").append(std::to_string(i)));
    a.commit();
  }
  // b gets the last three without the first two: all wait.
  for (int i = 4; i >= 2; --i) {
    auto st = b.import(from_a[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->has_pending());
    EXPECT_TRUE(st->applied.empty());
  }
  EXPECT_EQ(b.get_text("t").to_string(), "");
  // Three separate one-atom changes are reported as one span, with the end exclusive: counters 2,
  // 3 and 4.
  EXPECT_EQ(b.pending().at(1), (CounterSpan{2, 5}));
  // c depends on a's history through b's change.
  auto st = b.import(from_a[0]);
  // Counter 0 applies alone; 2 to 4 still wait, because counter 1 is missing.
  ASSERT_TRUE(st && st->has_pending() == false);
  EXPECT_EQ(b.get_text("t").to_string(), "0");
  st = b.import(from_a[1]);
  ASSERT_TRUE(st);
  // The single missing atom releases the waiting ones, and the status counts them as well: 1 from
  // this import, 2 to 4 from earlier ones.
  EXPECT_EQ((st->applied.at(1)), (CounterSpan{1, 5}));
  EXPECT_EQ(b.get_text("t").to_string(), "01234");
  EXPECT_TRUE(b.pending().empty());

  ASSERT_TRUE(b.get_text("t").append("b"));
  b.commit();
  // Exports only b's own atom, without the text from a that it was appended to, so c cannot place
  // it yet.
  auto from_b = b.export_updates(2, 0, 1);
  ASSERT_TRUE(from_b);
  st = c.import(*from_b);
  ASSERT_TRUE(st && st->has_pending());
  // The snapshot holds nothing of b's, yet the final text ends in "b": importing the dependency
  // applies the change that was waiting.
  ASSERT_TRUE(c.import(*a.export_snapshot()));
  EXPECT_EQ(c.get_text("t").to_string(), "01234b");
}

}  // namespace
}  // namespace rovedizi::crdt
