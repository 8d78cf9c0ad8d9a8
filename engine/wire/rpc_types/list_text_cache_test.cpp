#include "engine/wire/rpc_types/list_text_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/wire/rpc_types/chat_results.h"
#include "engine/wire/rpc_types/write_result.h"
#include "registry/chat_list.h"

namespace rovedizi::rpc_types {
namespace {

using Chats = std::vector<registry::Chat>;

// One chat row as the chat list writes it.
std::optional<std::string> write_chat(const registry::Chat& row) {
  auto text = write_result(chat_result(row));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whole list written at once: what the cached text must equal.
std::string write_chats(const Chats& rows) {
  std::vector<Chat> records;
  for (const auto& row : rows) records.push_back(chat_result(row));
  return write_result(records).value();
}

registry::Chat chat(std::string id, std::string title) {
  registry::Chat row;
  row.id = std::move(id);
  row.device_id = "device-a";
  row.title = std::move(title);
  row.cwd = "/work/" + row.id;
  row.created_at = registry::TimePoint(std::chrono::milliseconds(1'700'000'000'000));
  return row;
}

Chats base_list() {
  Chats chats;
  for (int i = 0; i < 6; ++i)
    chats.push_back(chat("c" + std::to_string(i), "chat " + std::to_string(i)));
  return chats;
}

// A cache over write_chat that counts the rows it wrote.
template <class List = Chats>
struct Counted {
  int rows_written = 0;
  ListTextCache<List> cache{[this](const registry::Chat& row) {
                              ++rows_written;
                              return write_chat(row);
                            },
                            &registry::Chat::id};
};

std::shared_ptr<const Chats> freeze(Chats chats) {
  return std::make_shared<const Chats>(std::move(chats));
}

// A shared-row list as the registry's listing makes it: a row equal to the last list's row of
// the same id keeps that row's object.
std::shared_ptr<const registry::ChatList> share_unchanged(const registry::ChatList* last,
                                                          Chats next) {
  std::vector<registry::ChatList::Row> rows;
  for (auto& row : next) {
    registry::ChatList::Row kept;
    if (last) {
      for (const auto& old : last->rows())
        if (old->id == row.id && *old == row) kept = old;
    }
    rows.push_back(kept ? kept : std::make_shared<const registry::Chat>(std::move(row)));
  }
  return std::make_shared<const registry::ChatList>(std::move(rows));
}

// Each change to the list the cache wrote last: the item must be what writing the whole new
// list gives, having written only the rows that differ.
TEST(ListTextCache, NextSnapshotEqualsTheWholeListWritten) {
  struct Case {
    std::string name;
    std::function<void(Chats&)> change;
    int rows_written;
  };
  const std::vector<Case> cases{
      {"nothing changed (a new snapshot of equal rows)", [](Chats&) {}, 0},
      {"one title", [](Chats& c) { c[3].title = "renamed"; }, 1},
      {"one field cleared", [](Chats& c) { c[0].cwd.reset(); }, 1},
      {"first and last rows", [](Chats& c) { c.front().archived = true, c.back().archived = true; },
       2},
      {"a row added in the middle", [](Chats& c) { c.insert(c.begin() + 2, chat("c1b", "new")); },
       1},
      {"a row added at the end", [](Chats& c) { c.push_back(chat("c9", "new")); }, 1},
      {"a row removed", [](Chats& c) { c.erase(c.begin() + 1); }, 0},
      {"every row removed", [](Chats& c) { c.clear(); }, 0},
      {"rows in another order", [](Chats& c) { std::swap(c[0], c[5]); }, 0},
      {"a row replaced by another of a new id", [](Chats& c) { c[4] = chat("c4x", "other"); }, 1},
      {"a title with malformed UTF-8", [](Chats& c) { c[2].title = "bad \xff\xfe byte"; }, 1},
      {"a title that needs escaping", [](Chats& c) { c[2].title = "quote \" and \\ and \n"; }, 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Counted<> counted;
    auto first = freeze(base_list());
    auto first_text = counted.cache.text(first);
    ASSERT_TRUE(first_text);
    EXPECT_EQ(*first_text, write_chats(*first));
    counted.rows_written = 0;

    Chats changed = base_list();
    test.change(changed);
    auto next = freeze(changed);
    auto text = counted.cache.text(next);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, write_chats(changed));
    EXPECT_EQ(counted.rows_written, test.rows_written);
    // The text parses as the list it stands for.
    auto value = result_value(*text);
    ASSERT_TRUE(value.is_array());
    EXPECT_EQ(value.as_array().size(), changed.size());

    // The same change over lists that share their unchanged rows.
    Counted<registry::ChatList> shared;
    auto shared_first = share_unchanged(nullptr, base_list());
    ASSERT_TRUE(shared.cache.text(shared_first));
    shared.rows_written = 0;
    auto shared_next = share_unchanged(shared_first.get(), changed);
    auto shared_text = shared.cache.text(shared_next);
    ASSERT_TRUE(shared_text);
    EXPECT_EQ(*shared_text, write_chats(changed));
    EXPECT_EQ(shared.rows_written, test.rows_written);
  }
}

// Rows of a new object but equal fields (a row written again unchanged) still take their text
// from the last snapshot.
TEST(ListTextCache, EqualRowsOfNewObjectsAreNotWrittenAgain) {
  Counted<registry::ChatList> counted;
  auto first = std::make_shared<const registry::ChatList>(base_list());
  ASSERT_TRUE(counted.cache.text(first));
  counted.rows_written = 0;
  Chats changed = base_list();
  changed[1].title = "renamed";
  auto next = std::make_shared<const registry::ChatList>(changed);
  auto text = counted.cache.text(next);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, write_chats(changed));
  EXPECT_EQ(counted.rows_written, 1);
}

TEST(ListTextCache, ManySnapshotsInARowStayEqualToTheWholeList) {
  Counted<> counted;
  Chats chats = base_list();
  for (int round = 0; round < 20; ++round) {
    chats[static_cast<std::size_t>(round) % chats.size()].title = "round " + std::to_string(round);
    if (round % 5 == 0) chats.push_back(chat("d" + std::to_string(round), "added"));
    if (round % 7 == 0) chats.erase(chats.begin());
    auto snapshot = freeze(chats);
    ASSERT_EQ(*counted.cache.text(snapshot), write_chats(chats)) << "round " << round;
  }
}

TEST(ListTextCache, OneSnapshotIsWrittenOnceAndShared) {
  Counted<> counted;
  auto snapshot = freeze(base_list());
  auto a = counted.cache.text(snapshot);
  auto b = counted.cache.text(snapshot);
  EXPECT_EQ(a, b);  // the one text, not a copy
  EXPECT_EQ(counted.rows_written, 6);
}

TEST(ListTextCache, AFailedRowGivesNoItemAndTheNextSnapshotIsWrittenWhole) {
  int rows_written = 0;
  ListTextCache<Chats> cache(
      [&](const registry::Chat& row) -> std::optional<std::string> {
        ++rows_written;
        if (row.title == "unwritable") return std::nullopt;
        return write_chat(row);
      },
      &registry::Chat::id);
  Chats chats = base_list();
  ASSERT_TRUE(cache.text(freeze(chats)));
  chats[2].title = "unwritable";
  auto failing = freeze(chats);
  EXPECT_EQ(cache.text(failing), nullptr);
  chats[2].title = "writable again";
  rows_written = 0;
  auto next = freeze(chats);
  auto text = cache.text(next);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, write_chats(chats));
  EXPECT_EQ(rows_written, 6);
}

}  // namespace
}  // namespace rovedizi::rpc_types
