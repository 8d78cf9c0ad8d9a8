// Replays real editing traces and compares the result with the recorded final text.
#include <gtest/gtest.h>

#include <map>

#include "crdt/document.h"
#include "crdt/testing/trace.h"

namespace rovedizi::crdt {
namespace {

using testing::load_trace;
using testing::testdata_dir;

TEST(CrdtTrace, SequentialPaperTraceReplaysAndRoundTrips) {
  auto path = testdata_dir() / "automerge-paper.json.gz";
  auto trace = load_trace(path);
  ASSERT_TRUE(trace) << "trace not readable: " << path;
  Document doc(1);
  auto text = doc.get_text("text");
  for (auto& txn : trace->txns) {
    for (auto& p : txn.patches) {
      if (p.remove > 0) {
        ASSERT_TRUE(text.remove(p.pos, p.remove));
      }
      if (!p.insert.empty()) {
        ASSERT_TRUE(text.insert(p.pos, p.insert));
      }
    }
    doc.commit();
  }
  ASSERT_EQ(text.length(), 104852u);
  ASSERT_EQ(text.to_string(), trace->end_content);

  auto snap = doc.export_snapshot();
  ASSERT_TRUE(snap);
  Document copy(2);
  ASSERT_TRUE(copy.import(*snap));
  EXPECT_EQ(copy.get_text("text").to_string(), trace->end_content);
  EXPECT_EQ(copy.version(), doc.version());

  // The history cut into updates at arbitrary points rebuilds the same text.
  const Counter end = doc.version().get(1);
  Document pieces(3);
  Counter from = 0;
  for (Counter at : {end / 3, end / 2, end - 1, end}) {
    auto part = doc.export_updates(1, from, at);
    ASSERT_TRUE(part);
    ASSERT_TRUE(pieces.import(*part));
    from = at;
  }
  EXPECT_EQ(pieces.get_text("text").to_string(), trace->end_content);
}

// Concurrent trace: each transaction is applied by its agent on a replica holding exactly its
// parents' history; replicas exchange ranges of a full log.
TEST(CrdtTrace, ConcurrentFriendsForeverConverges) {
  auto path = testdata_dir() / "friendsforever.json.gz";
  auto trace = load_trace(path);
  ASSERT_TRUE(trace) << "trace not readable: " << path;
  Document log(1000);
  std::vector<std::unique_ptr<Document>> agents;
  for (std::size_t a = 0; a < trace->agents; ++a)
    agents.push_back(std::make_unique<Document>(static_cast<PeerId>(a + 1)));
  std::vector<VersionVector> after;
  after.reserve(trace->txns.size());
  for (auto& txn : trace->txns) {
    Document& doc = *agents.at(txn.agent);
    VersionVector want;
    for (auto p : txn.parents)
      for (auto& [peer, ctr] : after.at(p).entries()) want.extend(peer, ctr);
    VersionVector have = doc.version();
    for (auto& [peer, ctr] : want.entries()) {
      if (have.get(peer) >= ctr) continue;
      auto part = log.export_updates(peer, have.get(peer), ctr);
      ASSERT_TRUE(part);
      ASSERT_TRUE(doc.import(*part));
    }
    ASSERT_TRUE(doc.version().covers(want));
    auto text = doc.get_text("text");
    for (auto& p : txn.patches) {
      if (p.remove > 0) {
        ASSERT_TRUE(text.remove(p.pos, p.remove));
      }
      if (!p.insert.empty()) {
        ASSERT_TRUE(text.insert(p.pos, p.insert));
      }
    }
    const PeerId me = doc.peer_id();
    const Counter start = log.version().get(me);
    doc.commit();
    const Counter end = doc.version().get(me);
    if (end > start) {
      ASSERT_TRUE(log.import(*doc.export_updates(me, start, end)));
    }
    after.push_back(doc.version());
  }
  EXPECT_EQ(log.get_text("text").to_string(), trace->end_content);
  for (auto& a : agents) {
    ASSERT_TRUE(a->import(*log.export_snapshot()));
    EXPECT_EQ(a->get_text("text").to_string(), trace->end_content);
  }
}

}  // namespace
}  // namespace rovedizi::crdt
