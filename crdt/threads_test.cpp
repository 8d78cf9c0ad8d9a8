// Single operations are synchronised inside the document: threads editing, reading, exporting
// and importing at once leave a consistent document.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crdt/document.h"
#include "crdt/test_support.h"

namespace rovedizi::crdt {
namespace {

TEST(CrdtThreads, ConcurrentCallsKeepTheDocumentConsistent) {
  Document doc(1);
  Document remote(2);
  ASSERT_TRUE(remote.get_text("t").insert(0, "remote"));
  const std::string remote_bytes = *remote.export_snapshot();
  std::atomic<int> events{0};
  auto sub = doc.subscribe([&](const DocEvent&) { events.fetch_add(1); });

  constexpr int kRounds = 300;
  std::thread writer([&] {
    auto t = doc.get_text("t");
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(t.append("x"));
      doc.commit();
    }
  });
  std::thread lister([&] {
    auto l = doc.get_movable_list("q");
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(l.push(Value(i)));
      if (l.size() > 1) {
        ASSERT_TRUE(l.move(0, l.size() - 1));
      }
      doc.commit();
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)doc.deep_value();
      auto snap = doc.export_snapshot();
      ASSERT_TRUE(snap);
      if (i == kRounds / 2) {
        ASSERT_TRUE(doc.import(remote_bytes));
      }
    }
  });
  writer.join();
  lister.join();
  reader.join();

  EXPECT_EQ(doc.get_movable_list("q").size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(doc.get_text("t").length(), static_cast<std::size_t>(kRounds + 6));
  EXPECT_GT(events.load(), 0);
  Document copy(3);
  ASSERT_TRUE(copy.import(*doc.export_snapshot()));
  EXPECT_EQ(testing::json_of(copy), testing::json_of(doc));
}

}  // namespace
}  // namespace rovedizi::crdt
