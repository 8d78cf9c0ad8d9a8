// Single operations are synchronised inside the document: threads editing, reading, exporting
// and importing at once leave a consistent document.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crdt/document.h"
#include "crdt/testing/support.h"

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

// A snapshot of a large document is written a step at a time, letting other callers in
// between: edits made meanwhile (growing the very change and op being written, adding ops and
// changes, importing another peer's) never show in it, and each snapshot is the document as
// it was at one moment.
TEST(CrdtThreads, SnapshotsWrittenInStepsAreEachOneMomentOfTheDocument) {
  Document doc(1);
  auto text = doc.get_text("t");
  const std::string block(64 * 1024, 'b');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(text.append(block));
  doc.commit();
  Document remote(2);
  ASSERT_TRUE(remote.get_text("r").insert(0, "remote"));
  const std::string remote_bytes = *remote.export_snapshot();

  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto list = doc.get_list("l");
    for (int i = 0; i < 400; ++i) {
      // Each commit merges into the last change: its last op grows, then it gains ops.
      ASSERT_TRUE(text.append("xy"));
      if (i % 3 == 0) {
        ASSERT_TRUE(list.push(Value(static_cast<std::int64_t>(i))));
      }
      doc.commit();
      if (i == 200) {
        ASSERT_TRUE(doc.import(remote_bytes));
      }
    }
    done = true;
  });
  std::vector<std::string> snapshots;
  while (!done.load() || snapshots.size() < 3) {
    auto snap = doc.export_snapshot();
    ASSERT_TRUE(snap);
    snapshots.push_back(std::move(*snap));
  }
  writer.join();

  const std::string final_text = doc.get_text("t").to_string();
  for (const auto& bytes : snapshots) {
    Document copy(3);
    ASSERT_TRUE(copy.import(bytes));
    EXPECT_TRUE(copy.pending().empty());
    // One moment: the text holds a whole number of appends, and the list an item for each
    // third of them (the export commits the writer's open edits, so the last push may be
    // just after).
    const std::string t = copy.get_text("t").to_string();
    ASSERT_TRUE(final_text.starts_with(t));
    ASSERT_GE(t.size(), block.size() * 16);
    EXPECT_EQ((t.size() - block.size() * 16) % 2, 0u);
    const std::size_t appends = (t.size() - block.size() * 16) / 2;
    const std::size_t items = copy.get_list("l").size();
    EXPECT_LE(items, (appends + 2) / 3);
    EXPECT_GE(items + 1, (appends + 2) / 3);
    // Written again from the copy, the same history gives the same bytes.
    EXPECT_EQ(*copy.export_snapshot(), bytes);
  }
  Document last(4);
  ASSERT_TRUE(last.import(*doc.export_snapshot()));
  EXPECT_EQ(testing::json_of(last), testing::json_of(doc));
}

// The elements of a list read one at a time are what the list's deep value holds.
TEST(CrdtThreads, ElementValuesAreTheListsDeepValue) {
  Document doc(1);
  auto list = doc.get_list("l");
  ASSERT_TRUE(list.push(Value(std::string("plain"))));
  auto map = list.insert_container<MapHandle>(1);
  ASSERT_TRUE(map);
  ASSERT_TRUE(map->insert("k", Value(static_cast<std::int64_t>(7))));
  auto inner = map->insert_container<ListHandle>("parts");
  ASSERT_TRUE(inner);
  auto part = inner->insert_container<TextHandle>(0);
  ASSERT_TRUE(part);
  ASSERT_TRUE(part->insert(0, "h\u00e9llo"));
  ASSERT_TRUE(list.insert_container<TextHandle>(2));
  ASSERT_TRUE(list.insert_container<ListHandle>(3));
  ASSERT_TRUE(list.remove(0));
  doc.commit();
  const boost::json::value whole = list.deep_value();
  const auto elements = list.element_values();
  ASSERT_TRUE(whole.is_array());
  ASSERT_EQ(elements.size(), whole.as_array().size());
  for (std::size_t i = 0; i < elements.size(); ++i) EXPECT_EQ(elements[i], whole.as_array()[i]);
  // One key of every element's map: the map's value, none for other elements and for a child
  // container under the key.
  const auto ks = list.map_values("k");
  ASSERT_EQ(ks.size(), elements.size());
  EXPECT_EQ(ks[0], std::optional<Value>(Value(static_cast<std::int64_t>(7))));
  EXPECT_FALSE(ks[1]);
  EXPECT_FALSE(ks[2]);
  EXPECT_FALSE(list.map_values("parts")[0]);
  EXPECT_FALSE(list.map_values("missing")[0]);
}

// The last element whose map holds a string under a key, found without reading the values: the
// same index a read of every element's value under the key gives, for every kind of element and
// value, in the list as written here and in a replica that imported it.
TEST(CrdtThreads, LastMapWithStringIsTheLastMatchAmongTheMapValues) {
  Document doc(1);
  auto list = doc.get_list("l");
  auto map_at = [&](std::size_t at) {
    auto map = list.insert_container<MapHandle>(at);
    EXPECT_TRUE(map);
    return *map;
  };
  ASSERT_TRUE(map_at(0).insert("id", Value(std::string("a"))));
  ASSERT_TRUE(list.push(Value(std::string("a"))));  // a plain element, no map
  ASSERT_TRUE(map_at(2).insert("id", Value(std::string("b"))));
  auto texted = map_at(3);
  ASSERT_TRUE(texted.insert_container<TextHandle>("id"));  // a text, not a string
  ASSERT_TRUE(map_at(4).insert("id", Value(static_cast<std::int64_t>(7))));
  auto removed = map_at(5);
  ASSERT_TRUE(removed.insert("id", Value(std::string("gone"))));
  ASSERT_TRUE(removed.remove("id"));
  ASSERT_TRUE(map_at(6).insert("other", Value(std::string("c"))));
  ASSERT_TRUE(map_at(7).insert("id", Value(std::string("a"))));
  ASSERT_TRUE(
      map_at(8).insert("id", Value(std::string("b\u00e9 with a longer text than a short buffer"))));
  ASSERT_TRUE(list.remove(2));  // "b" goes; the later elements move up by one
  doc.commit();
  struct Case {
    std::string key, text;
  };
  const std::vector<Case> cases = {
      {"id", "a"},    {"id", "b"},      {"id", "gone"},
      {"id", "7"},    {"id", ""},       {"other", "c"},
      {"other", "a"}, {"missing", "a"}, {"id", "b\u00e9 with a longer text than a short buffer"},
  };
  // The last few elements are looked at one by one, the others through the document's table:
  // the same answers with every match among the last few, and with none of them there.
  for (const char* layout : {"as written", "with later entries"}) {
    if (std::string_view(layout) == "with later entries") {
      for (int i = 0; i < 12; ++i) ASSERT_TRUE(map_at(list.size()).insert("id", Value("later")));
      doc.commit();
    }
    Document replica(2);
    ASSERT_TRUE(replica.import(*doc.export_snapshot()));
    for (Document* d : {&doc, &replica}) {
      const auto l = d->get_list("l");
      for (const auto& c : cases) {
        std::optional<std::size_t> expected;
        const auto values = l.map_values(c.key);
        for (std::size_t i = 0; i < values.size(); ++i) {
          const std::string* s = values[i] ? values[i]->as_string() : nullptr;
          if (s && *s == c.text) expected = i;
        }
        EXPECT_EQ(l.last_map_with_string(c.key, c.text), expected)
            << layout << ": " << c.key << "=" << c.text;
      }
      EXPECT_EQ(l.last_map_with_string("id", "a"), std::optional<std::size_t>(6)) << layout;
      EXPECT_EQ(l.last_map_with_string("id", "b"), std::nullopt) << layout;
    }
  }
  EXPECT_EQ(list.last_map_with_string("id", "later"), std::optional<std::size_t>(19));
  // A movable list: a match is counted where its element was moved to, and not once removed.
  auto moving = doc.get_movable_list("m");
  for (const char* id : {"x", "y", "x", "z"}) {
    auto map = moving.insert_container<MapHandle>(moving.size());
    ASSERT_TRUE(map);
    ASSERT_TRUE(map->insert("id", Value(std::string(id))));
  }
  const std::vector<std::pair<std::function<void()>, std::string>> moves = {
      {[] {}, "as written"},
      {[&] { ASSERT_TRUE(moving.move(0, 3)); }, "the first x moved last"},
      {[&] { ASSERT_TRUE(moving.remove(3)); }, "that x removed"},
      {[&] { ASSERT_TRUE(moving.move(1, 0)); }, "the other x moved first"},
  };
  for (const auto& [move, name] : moves) {
    move();
    doc.commit();
    for (const char* id : {"x", "y", "z", "w"}) {
      std::optional<std::size_t> expected;
      const auto values = moving.map_values("id");
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string* s = values[i] ? values[i]->as_string() : nullptr;
        if (s && *s == id) expected = i;
      }
      EXPECT_EQ(moving.last_map_with_string("id", id), expected) << name << ": " << id;
    }
  }
}

}  // namespace
}  // namespace rovedizi::crdt
