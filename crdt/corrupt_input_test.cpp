// Bad bytes never crash the document: valid blobs are mutated (with the checksum recomputed, so
// the decoder behind it is exercised) and imported.
#include <gtest/gtest.h>

#include <random>

#include "crdt/document.h"
#include "crdt/testing/blob_surgery.h"
#include "crdt/testing/import_check.h"

namespace rovedizi::crdt {
namespace {

using testing::reseal;

// Builds the valid blobs that the rounds mutate: the updates that b's commits hand to its
// subscriber, a snapshot of each replica and one cut-out range.
std::vector<std::string> sample_blobs() {
  Document a(1), b(2);
  testing::seed_document(a);
  std::vector<std::string> out;
  auto sub = b.subscribe_local_update([&](std::string_view u) {
    out.emplace_back(u);
    return true;
  });
  (void)b.import(*a.export_snapshot());
  (void)b.get_text("t").insert(3, "héllo");
  (void)b.get_text("t").remove(0, 2);
  // Ends the text edits as an update of their own; the list and map edits below go into a second
  // one.
  b.commit();
  (void)b.get_movable_list("q").move(0, 1);
  (void)b.get_movable_list("q").remove(0);
  auto child = b.get_map("m").insert_container<ListHandle>("child");
  (void)child->push(Value(ValueMap{{"x", Value(1.5)}, {"y", Value(ValueList{Value(true)})}}));
  b.commit();
  out.push_back(*a.export_snapshot());
  out.push_back(*b.export_snapshot());
  // Counters 1 to 4 of peer 2 fall inside the five atoms of "héllo", so this blob carries part of
  // an op.
  out.push_back(*b.export_updates(2, 1, 4));
  return out;
}

// One to four byte mutations: bit flips, byte changes, cuts, insertions, erasures.
void mutate(std::string& bytes, std::mt19937_64& rng) {
  // Uniform index from 0 to n - 1. n must be at least 1, as n - 1 would wrap at 0, so the loop
  // below stops once the bytes are empty.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const int mutations = 1 + static_cast<int>(pick(4));
  for (int m = 0; m < mutations && !bytes.empty(); ++m) {
    switch (pick(5)) {
      case 0:
        bytes[pick(bytes.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 1:
        bytes[pick(bytes.size())] = static_cast<char>(pick(256));
        break;
      case 2:
        // The new length is below the old one and may be 0, which ends the loop.
        bytes.resize(pick(bytes.size()));
        break;
      case 3:
        bytes.insert(pick(bytes.size()), 1, static_cast<char>(pick(256)));
        break;
      case 4:
        // Near the end fewer bytes go, because erase clamps the count.
        bytes.erase(pick(bytes.size()), 1 + pick(8));
        break;
    }
  }
}

TEST(CrdtCorruptInput, MutatedBlobsNeverBreakTheDocument) {
  auto blobs = sample_blobs();
  // The fixed seed replays the same rounds, so the round number in a failure is enough to find its
  // input.
  std::mt19937_64 rng(20240601);
  for (int round = 0; round < 4000; ++round) {
    std::string bytes = blobs[rng() % blobs.size()];
    mutate(bytes, rng);
    // One round in ten keeps the old checksum, so the checksum test itself is exercised too.
    if (rng() % 10 > 0) bytes = reseal(std::move(bytes));
    ASSERT_TRUE(testing::check_import(bytes)) << "round " << round;
  }
}

TEST(CrdtCorruptInput, MutatedCompressedBodiesNeverBreakTheDocument) {
  // The mutations land inside the inflated body, which is deflated again behind a valid
  // checksum, so the decoder sees them.
  std::vector<testing::BlobParts> compressed;
  for (const std::string& blob : testing::seed_blobs()) {
    auto parts = testing::open_blob(blob);
    ASSERT_TRUE(parts);
    if (parts->flags & testing::kCompressedFlag) compressed.push_back(std::move(*parts));
  }
  // An empty set would make the modulo below divide by zero.
  ASSERT_FALSE(compressed.empty());
  std::mt19937_64 rng(20240602);
  for (int round = 0; round < 1500; ++round) {
    testing::BlobParts parts = compressed[rng() % compressed.size()];
    mutate(parts.body, rng);
    const std::string bytes = testing::seal_blob(parts, testing::Packing::deflate);
    ASSERT_TRUE(testing::check_import(bytes)) << "round " << round;
  }
}

TEST(CrdtCorruptInput, RandomBytesAreRejected) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 500; ++round) {
    // Lengths run from 0 to 199, so empty input is possible too.
    std::string bytes(rng() % 200, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    if (round % 2) bytes = reseal("RVCD\x01\x00\x00" + bytes);
    ASSERT_TRUE(testing::check_import(bytes)) << "round " << round;
  }
}

}  // namespace
}  // namespace rovedizi::crdt
