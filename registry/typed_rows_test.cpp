// The typed readers of chats, spaces, devices and sessions: which rows read, which are
// skipped with the warning, and the writers' field forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "registry/chat_list.h"
#include "registry/chats.h"
#include "registry/exchange.h"
#include "registry/sessions.h"
#include "registry/testing/fixtures.h"
#include "registry/testing/log_capture.h"
#include "registry/typed_rows.h"
#include "util/json_fields.h"
#include "util/json_write.h"
#include "util/time.h"

namespace rovedizi::registry {
namespace {

using testing::TestRegistry;

// Stores one row whose fields are the members of `json` (an object in JSON text).
void store(Registry& r, std::string table, std::string id, std::string_view json) {
  // Parsing JSON text lets a test give a field a null, a number of any form or a nested object,
  // just as it would stand in the row.
  auto value = util::json_fields::parse_text(json);
  // A failed ASSERT returns from this helper only, not from the calling test, which goes on
  // without the row.
  ASSERT_TRUE(value) << json;
  RegistryRow row;
  row.kind = std::move(table);
  row.id = std::move(id);
  // Each member becomes one field with a clock of its own, and all of them carry the same stamp. A
  // second call for the same id therefore stores its fields under equal clocks.
  for (const auto& member : value->get_object()) {
    row.fields.emplace(std::string(member.key()), member.value());
    row.clocks.emplace(std::string(member.key()), testing::stamp(1));
  }
  put_row(r, std::move(row));
}

// Only the fixed start of the warning. Tests that also care which row was skipped match the
// `kind=` and `row=` parts that follow it.
constexpr std::string_view kMalformed = "skipping malformed registry row";

// Each row is read through both the list and the single get, which must agree on whether it
// decodes. A malformed row costs a warning, not a failed listing.
TEST(ChatRows, MalformedRowsAreSkippedWithWarning) {
  struct Case {
    const char* name;
    std::string fields;
    bool reads;
  };
  // An absent field and a null one are different cases: `archived` and `createdAt` may be left out
  // but not be null, while `title` may be null. The `roomGen` bound is that of 32 unsigned bits:
  // 4294967295 reads, one more does not. Unknown fields never stop a row from reading.
  const Case cases[] = {
      {"minimal", R"({"id":"c","deviceId":"d"})", true},
      {"no deviceId", R"({"id":"c"})", false},
      {"null archived", R"({"id":"c","deviceId":"d","archived":null})", false},
      {"null createdAt", R"({"id":"c","deviceId":"d","createdAt":null})", false},
      {"exponent time", R"({"id":"c","deviceId":"d","lastMessageAt":1.7e12})", false},
      {"negative roomGen", R"({"id":"c","deviceId":"d","roomGen":-1})", false},
      {"largest roomGen", R"({"id":"c","deviceId":"d","roomGen":4294967295})", true},
      {"roomGen too large", R"({"id":"c","deviceId":"d","roomGen":4294967296})", false},
      {"title wrong type", R"({"id":"c","deviceId":"d","title":5})", false},
      {"null title", R"({"id":"c","deviceId":"d","title":null})", true},
      {"context without observedAt",
       R"({"id":"c","deviceId":"d","sourceContext":{"checkoutId":"k","repoRoot":"/r","cwd":"/r",)"
       R"("branch":"main"}})",
       false},
      {"context without headSha",
       R"({"id":"c","deviceId":"d","sourceContext":{"checkoutId":"k","repoRoot":"/r","cwd":"/r",)"
       R"("branch":"main","observedAt":"2024-05-01T11:30:00+02:00"}})",
       true},
      {"unknown field of a newer peer", R"({"id":"c","deviceId":"d","futureThing":[1]})", true},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, as all of them store the same row id.
    TestRegistry t;
    store(t.replica, "chats", "c", c.fields);
    // Made after the row is stored and before the reads, so the counts below are those of the two
    // readers.
    testing::LogCapture log;
    EXPECT_EQ(list_chats(t.replica).size(), c.reads ? 1u : 0u) << c.name;
    EXPECT_EQ(get_chat(t.replica, "c").has_value(), c.reads) << c.name;
    // Two warnings for a malformed row: one from `list_chats` and one from `get_chat`, each of
    // which decodes the row for itself.
    EXPECT_EQ(log.count(kMalformed), c.reads ? 0u : 2u) << c.name;
    if (!c.reads) {
      // The warning must name the table and the row id. The error text after `error=` is left
      // open, so decoders can reword it.
      EXPECT_EQ(log.count("kind=chats row=c error="), 2u) << c.name;
    }
  }
}

TEST(ChatRows, DefaultsAndConversions) {
  TestRegistry t;
  store(t.replica, "chats", "c",
        R"({"id":"c","deviceId":"d","roomGen":2,"lastSeenAt":1714555800250,)"
        R"("sourceContext":{"checkoutId":"k","repoRoot":"/r","cwd":"/r","branch":"main",)"
        R"("observedAt":"2024-05-01T11:30:00+02:00"}})");
  auto chat = get_chat(t.replica, "c");
  ASSERT_TRUE(chat);
  EXPECT_FALSE(chat->archived);
  // An absent `createdAt` gives the default time point, so callers can't tell it from a row that
  // really stores that time.
  EXPECT_EQ(chat->created_at, TimePoint{});
  EXPECT_EQ(chat->room_gen, 2u);
  EXPECT_FALSE(chat->source_context->head_sha);
  // The offset is folded into the instant when read: 11:30 at +02:00 is 09:30 in UTC, and the
  // original offset is not kept.
  EXPECT_EQ(format_date_time(chat->source_context->observed_at), "2024-05-01T09:30:00Z");
  // The times at the top of a chat row are integer milliseconds, unlike the text form inside
  // `sourceContext`: 1714555800250 is 09:30:00 plus 250 ms.
  EXPECT_EQ(format_date_time(*chat->last_seen_at), "2024-05-01T09:30:00.250Z");
}

// Unlike a `title` of the wrong type, which drops the whole row, a config that does not decode is
// left empty and the rest of the chat still shows.
TEST(ChatRows, UnreadableConfigCostsOnlyTheConfig) {
  // In order: an unknown harness, a null `modelOptions`, a missing `sandbox`, and a config that is
  // not an object at all.
  const char* configs[] = {
      R"({"harness":"emacs","sandbox":"read-only"})",
      R"({"harness":"codex","modelOptions":null,"sandbox":"read-only"})",
      R"({"harness":"codex"})",
      R"("codex")",
  };
  for (const char* config : configs) {
    TestRegistry t;
    // The config is spliced in as raw JSON, so each entry above must be a complete JSON value,
    // quotes included.
    store(t.replica, "chats", "c",
          std::string(R"({"id":"c","deviceId":"d","title":"kept","config":)") + config + "}");
    testing::LogCapture log;
    auto chats = list_chats(t.replica);
    ASSERT_EQ(chats.size(), 1u) << config;
    EXPECT_FALSE(chats[0].config) << config;
    EXPECT_EQ(chats[0].title, "kept");
    // One warning here, not two, since only the listing reads the row.
    EXPECT_EQ(log.count("chat config from a newer peer; showing the row without it error="), 1u)
        << config;
  }
}

// Byte order puts capitals before small letters (`B` is 0x42, `a` is 0x61) and a prefix before the
// longer id. A locale-aware or case-blind sort would put `B` last.
TEST(ChatRows, ListedInByteOrder) {
  TestRegistry t;
  for (const char* id : {"abc", "a", "B", "ab"}) {
    store(t.replica, "chats", id, std::string(R"({"id":")") + id + R"(","deviceId":"d"})");
  }
  std::vector<std::string> ids;
  for (const auto& chat : list_chats(t.replica)) ids.push_back(chat.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "abc"}));
}

// A listing with a cache decodes only the rows whose stamps moved since the last one, and
// lists exactly what a listing without it does, queued writes and deletions included.
TEST(ChatRows, CachedListingDecodesOnlyChangedRows) {
  // The decode counts must be the same under both settings of `local_only`.
  for (const bool local_only : {false, true}) {
    TestRegistry t;
    t.replica.local_only = local_only;
    for (const char* id : {"a", "b", "c"}) {
      write_field(t.replica, "chats", id, OpKind::Upsert,
                  testing::fields({{"id", id}, {"deviceId", "d1"}, {"title", "old"}}));
    }
    int decoded = 0;
    // `list_typed` takes the decoder by value, so the counter is captured by reference; a count
    // kept inside the lambda would be lost with the copy. `list_chats` uses its own decoder and
    // adds nothing here.
    auto counting = [&decoded](const boost::json::object& fields) {
      ++decoded;
      return decode_chat(fields);
    };
    // Must outlive the single listing: it remembers the decoded rows and how far into the
    // replica's changes the last listing got.
    TypedCache<Chat> cache;
    auto listed = [&] { return list_typed<Chat>(t.replica, "chats", counting, &Chat::id, &cache); };
    EXPECT_EQ(listed(), list_chats(t.replica));
    // The first listing has nothing to build on and decodes all three rows.
    EXPECT_EQ(decoded, 3);
    EXPECT_EQ(listed(), list_chats(t.replica));
    EXPECT_EQ(decoded, 3) << "nothing changed";
    *t.now += 1;
    write_field(t.replica, "chats", "b", OpKind::Update, testing::fields({{"title", "new"}}));
    // The deletion is noted as a change to `c`, but `refresh_cache` erases a deleted row before it
    // gets to the decoder. So of the two changed rows only `b` is decoded: 3 + 1 = 4.
    delete_rows(t.replica, {{"chats", "c"}});
    auto after = listed();
    EXPECT_EQ(after, list_chats(t.replica));
    EXPECT_EQ(decoded, 4) << "only b again";
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].title, "new");
    // The deleted row's entry is gone from the cache. A row that merely fails to decode would keep
    // an entry with a null view instead.
    EXPECT_EQ(cache.rows.size(), 2u);
  }
}

// The shared-row listing keeps the row object of every row that did not change, also of a row
// written again with the same fields, and gives a changed row a new object; it lists what the
// plain listing does.
TEST(ChatRows, SharedListingKeepsTheObjectsOfUnchangedRows) {
  TestRegistry t;
  for (const char* id : {"a", "b", "c"}) {
    write_field(t.replica, "chats", id, OpKind::Upsert,
                testing::fields({{"id", id}, {"deviceId", "d1"}, {"title", "old"}}));
  }
  TypedCache<Chat> cache;
  // Kept to the end of the test: it holds on to the old row objects, so an equal address below
  // means the same object and not reused memory.
  const ChatList first = list_chat_rows(t.replica, cache);
  EXPECT_EQ(first.to_vector(), list_chats(t.replica));
  *t.now += 1;
  // Writes the title the row already has. The row is noted as changed and decoded again, but the
  // result equals the cached view, so `refresh_cache` hands back the cached object.
  write_field(t.replica, "chats", "a", OpKind::Update, testing::fields({{"title", "old"}}));
  write_field(t.replica, "chats", "b", OpKind::Update, testing::fields({{"title", "new"}}));
  write_field(t.replica, "chats", "d", OpKind::Upsert,
              testing::fields({{"id", "d"}, {"deviceId", "d1"}}));
  const ChatList next = list_chat_rows(t.replica, cache);
  EXPECT_EQ(next.to_vector(), list_chats(t.replica));
  // The three rows from before plus `d`, which sorts last; `a`, `b` and `c` therefore keep their
  // indexes and can be compared position by position.
  ASSERT_EQ(next.size(), 4u);
  EXPECT_TRUE(&next[0] == &first[0]) << "a: written again unchanged";
  EXPECT_FALSE(&next[1] == &first[1]) << "b: renamed";
  EXPECT_EQ(next[1].title, "new");
  EXPECT_TRUE(&next[2] == &first[2]) << "c: untouched";
  EXPECT_FALSE(first == next);
  // With nothing written in between, the listing is the same down to the row objects.
  const ChatList again = list_chat_rows(t.replica, cache);
  EXPECT_TRUE(again == next);
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_TRUE(&again[i] == &next[i]);
  // Lists of equal rows in separate objects are equal too.
  EXPECT_TRUE(ChatList(next.to_vector()) == next);
  // `find` points into the list itself, and gives null for an id it does not hold.
  EXPECT_EQ(next.find("d"), &next[3]);
  EXPECT_EQ(next.find("x"), nullptr);
}

// The shared listing follows the changed rows in place: rows put in before, between and after
// the others, taken out, and a row that stops decoding all leave it equal to a fresh listing.
TEST(ChatRows, SharedListingFollowsInsertsRemovalsAndUndecodableRowsInPlace) {
  TestRegistry t;
  // An upsert with a valid `deviceId` also brings back a row that was deleted or had stopped
  // decoding, as the last step needs for `d`.
  auto put = [&](const char* id) {
    write_field(t.replica, "chats", id, OpKind::Upsert,
                testing::fields({{"id", id}, {"deviceId", "d1"}}));
  };
  for (const char* id : {"c", "e", "g"}) put(id);
  TypedCache<Chat> cache;
  (void)list_chat_rows(t.replica, cache);
  struct Step {
    std::vector<const char*> put;
    std::vector<const char*> removed;
    const char* undecodable;
    std::vector<std::string> ids;
  };
  // The steps build on each other, starting from c, e, g. The first puts `a` before, `d` between
  // and `h` after them. The third adds `b` and `f`, deletes `g` and spoils `d`, which leaves b, c,
  // f. The last makes `d` readable again and removes the rest.
  const std::vector<Step> steps = {
      {{"a", "d", "h"}, {}, nullptr, {"a", "c", "d", "e", "g", "h"}},
      {{}, {"a", "e", "h"}, nullptr, {"c", "d", "g"}},
      {{"b", "f"}, {"g"}, "d", {"b", "c", "f"}},
      {{"d"}, {"b", "c", "f"}, nullptr, {"d"}},
  };
  for (std::size_t n = 0; n < steps.size(); ++n) {
    *t.now += 1;
    for (const char* id : steps[n].put) put(id);
    for (const char* id : steps[n].removed) delete_rows(t.replica, {{"chats", id}});
    if (steps[n].undecodable) {
      // A number where `deviceId` needs text. The row still exists in the replica, but its cached
      // view becomes null, and `refresh_listing` passes that null on as a removal.
      write_field(t.replica, "chats", steps[n].undecodable, OpKind::Update,
                  testing::fields({{"deviceId", 7}}));
    }
    const ChatList listed = list_chat_rows(t.replica, cache);
    std::vector<std::string> ids;
    for (const auto& chat : listed) ids.push_back(chat.id);
    EXPECT_EQ(ids, steps[n].ids) << "step " << n;
    EXPECT_EQ(listed.to_vector(), list_chats(t.replica)) << "step " << n;
  }
}

// The shared listing followed change by change, over enough rows to fill many chunks, equals a
// whole listing after every kind of change; the differences from the listing before name
// exactly the rows that changed, and a chunk without a changed row stays the same chunk.
TEST(ChatRows, ChunkedListingFollowsEveryChangeAsAWholeListingShowsIt) {
  TestRegistry t;
  // Padded to four digits so that byte order is number order: `c0002` comes before `c0010`,
  // whereas `c10` would come before `c2`. Rows can then be placed between others by number.
  auto name = [](int i) {
    // Room for `c`, up to six digits and the closing zero; the largest number used, 1000, needs
    // four.
    char id[8];
    std::snprintf(id, sizeof id, "c%04d", i);
    return std::string(id);
  };
  auto create = [&](int i, const char* device = "d1") {
    const std::string id = name(i);
    write_field(t.replica, "chats", id, OpKind::Upsert,
                testing::fields({{"id", id.c_str()}, {"deviceId", device}}));
  };
  auto update = [&](int i, FieldMap set) {
    write_field(t.replica, "chats", name(i), OpKind::Update, std::move(set));
  };
  // Rows as they arrive from the server, whole and with a clock on each field. No local step gives
  // these rows a title, so `far` is enough to make an existing row's decoded value differ.
  auto remote = [&](std::vector<int> ids) {
    std::vector<RegistryRow> rows;
    for (int i : ids) {
      RegistryRow row;
      row.kind = "chats";
      row.id = name(i);
      row.fields = testing::fields({{"id", row.id.c_str()}, {"deviceId", "d2"}, {"title", "far"}});
      for (const auto& [field, value] : row.fields) row.clocks[field] = testing::stamp(1'000'000);
      rows.push_back(std::move(row));
    }
    // Each batch takes the next sequence number after the replica's own.
    apply_remote_rows(t.replica, t.replica.server_seq + 1, false, 0, std::move(rows));
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<int> changed;  // the rows whose object changed, came or went
  };
  // The even numbers 0 to 598, 300 rows; the odd ones stay free for later inserts.
  std::vector<int> first_run;
  for (int i = 0; i < 600; i += 2) first_run.push_back(i);
  // The odd numbers 201 to 399, 100 rows. Each falls between two existing neighbours, so the
  // inserts crowd into the same stretch of the listing.
  std::vector<int> between;
  for (int i = 201; i < 400; i += 2) between.push_back(i);
  std::vector<int> run_gone;
  // The even numbers 100 to 298. The odd rows 201 to 299 stand among them and must survive the
  // deletion.
  for (int i = 100; i < 300; i += 2) run_gone.push_back(i);
  // Order matters. The same-title rename changes nothing only because 250 was renamed just before,
  // and it must come before the run holding 250 is deleted. The remote batch meets two existing
  // rows, 2 and 301, and two new ones, 599 and 700.
  const std::vector<Step> steps = {
      {"many rows created",
       [&] {
         for (int i : first_run) create(i);
       },
       first_run},
      {"rows created between others, past a chunk's room",
       [&] {
         for (int i : between) create(i);
       },
       between},
      {"one row created before all and one after all",
       [&] {
         create(1000);
         write_field(t.replica, "chats", "a-first", OpKind::Upsert,
                     testing::fields({{"id", "a-first"}, {"deviceId", "d1"}}));
       },
       {1000, -2}},
      {"renames here and there",
       [&] {
         for (int i : {0, 250, 598}) update(i, testing::fields({{"title", "renamed"}}));
       },
       {0, 250, 598}},
      {"a rename to the same title",
       [&] {
         update(250, testing::fields({{"title", "renamed"}}));
       },
       {}},
      {"archived",
       [&] {
         update(4, testing::fields({{"archived", true}}));
       },
       {4}},
      {"a whole run deleted",
       [&] {
         std::vector<std::pair<std::string, std::string>> rows;
         for (int i : run_gone) rows.emplace_back("chats", name(i));
         delete_rows(t.replica, rows);
       },
       run_gone},
      {"rows from another device",
       [&] {
         remote({2, 301, 599, 700});
       },
       {2, 301, 599, 700}},
      {"a row that stops decoding",
       [&] {
         update(8, testing::fields({{"deviceId", 7}}));
       },
       {8}},
      {"nothing", [] {}, {}},
  };
  TypedCache<Chat> cache;
  // Listing the empty registry first leaves the cache with a listing, so the steps can be applied
  // to it as changes rather than start from a whole build.
  ChatList before = list_chat_rows(t.replica, cache);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    *t.now += 1;
    step.change();
    const ChatList after = list_chat_rows(t.replica, cache);
    EXPECT_EQ(after.to_vector(), list_chats(t.replica));
    // The list on the right is built whole, so its chunks may be cut at other places. Equality
    // must depend on the rows alone.
    EXPECT_TRUE(after == ChatList(list_chats(t.replica)));
    std::set<std::string> expected;
    // -2 stands for the row `a-first`, whose id does not follow the numbered pattern.
    for (int i : step.changed) expected.insert(i == -2 ? "a-first" : name(i));
    std::set<std::string> found;
    std::size_t fresh_chunks = 0;
    after.differences(before, [&](const ChatList::Row* was, const ChatList::Row* now) {
      // `now` is null for a row that went and `was` is null for one that came, so the id is taken
      // from whichever side is there.
      found.insert(now ? (*now)->id : (*was)->id);
      if (was && now) {
        EXPECT_EQ((*was)->id, (*now)->id);
      }
    });
    EXPECT_EQ(found, expected);
    const auto& kept = before.rows().chunks();
    for (const auto& chunk : after.rows().chunks()) {
      // Chunks are compared by identity, so one rebuilt with the same rows counts as fresh.
      if (std::find(kept.begin(), kept.end(), chunk) == kept.end()) ++fresh_chunks;
      EXPECT_FALSE(chunk->empty());
      // A chunk may grow to twice its nominal size before it has to be split, and one that loses
      // its last row must disappear.
      EXPECT_LE(chunk->size(), 2 * ChatList::Rows::kChunkRows);
    }
    // A changed row makes its own chunk anew, in two pieces when it overflowed; every other
    // chunk is the listing's before.
    if (expected.size() <= 4) {
      // For example, the archived step changes one row and may make at most two new chunks; a step
      // without changes may make none.
      EXPECT_LE(fresh_chunks, 2 * expected.size());
    }
    if (expected.empty()) {
      // Stricter than the count above, which would not notice a chunk that was dropped or moved.
      EXPECT_EQ(after.rows().chunks(), kept);
    }
    // The next step is measured against this listing, so it is replaced only after the last use of
    // `kept`, which refers into it.
    before = after;
  }
}

TEST(ChatRows, UpsertRoundTripAndNewerPeerFieldsStay) {
  TestRegistry t;
  // `title` is a field the chat below leaves unset, and `peerField` is one this code does not
  // know. The upsert must remove the first and leave the second alone.
  store(t.replica, "chats", "c", R"({"id":"c","deviceId":"d","title":"old","peerField":true})");
  Chat chat;
  chat.id = "c";
  chat.device_id = "d";
  chat.cwd = "/w";
  chat.created_at = time_from_millis(1'714'555'800'000);
  chat.room_gen = 2;
  ChatConfig config;
  config.harness = proto::HarnessKind::Codex;
  config.model = "gpt";
  config.sandbox = proto::SandboxMode::ReadOnly;
  chat.config = config;
  ASSERT_TRUE(upsert_chat(t.replica, chat));
  auto row = get_row(t.replica, "chats", "c");
  EXPECT_FALSE(row->fields.contains("title"));  // no title removes the old one
  // The clock outlives the value, so the removal still carries a stamp like any other write to the
  // field.
  EXPECT_TRUE(row->clocks.contains("title"));
  EXPECT_TRUE(row->fields.contains("peerField"));
  // Unset members are written out here: `reasoning` as null and `modelOptions` as an empty object.
  // The reader refuses a null `modelOptions`, so the two forms can't be swapped.
  EXPECT_EQ(util::json_compact(row->fields.at("config")),
            R"({"harness":"codex","model":"gpt","reasoning":null,"modelOptions":{},)"
            R"("sandbox":"read-only"})");
  EXPECT_EQ(get_chat(t.replica, "c"), chat);
}

TEST(ChatRows, MarkSeenOnlyMovesForward) {
  TestRegistry t;
  // A missing row is reported as false and is not created.
  EXPECT_FALSE(mark_chat_seen(t.replica, "missing", time_from_millis(5)));
  EXPECT_TRUE(t.replica.pending.empty());
  store(t.replica, "chats", "c", R"({"id":"c","deviceId":"d","lastSeenAt":100})");
  // An equal time counts as success but queues no write, so marking the same moment again causes
  // no traffic.
  EXPECT_TRUE(mark_chat_seen(t.replica, "c", time_from_millis(100)));
  EXPECT_TRUE(t.replica.pending.empty());
  EXPECT_TRUE(mark_chat_seen(t.replica, "c", time_from_millis(101)));
  EXPECT_EQ(get_row(t.replica, "chats", "c")->fields.at("lastSeenAt"), 101);
  // A stored value that is not an integer is overwritten, even on a malformed row.
  store(t.replica, "chats", "m", R"({"id":"m","lastSeenAt":"yesterday"})");
  // This row has no `deviceId` and would not read as a chat, so the mark must work on the stored
  // field and not on a decoded chat.
  EXPECT_TRUE(mark_chat_seen(t.replica, "m", time_from_millis(7)));
  EXPECT_EQ(get_row(t.replica, "chats", "m")->fields.at("lastSeenAt"), 7);
  delete_rows(t.replica, {{"chats", "c"}});
  // A deleted chat is treated like a missing one, even for a later time; otherwise the mark would
  // bring the row back.
  EXPECT_FALSE(mark_chat_seen(t.replica, "c", time_from_millis(500)));
}

TEST(SpaceRows, GitDetectionWritesFiveFields) {
  TestRegistry t;
  EXPECT_FALSE(set_space_git_detection(t.replica, "s", true, "k", "r", "o/n", TimePoint{}));
  Space space;
  space.id = "s";
  space.device_id = "d";
  space.path = "/p";
  // An old value to be cleared: the detection below passes no checkout id, which must remove the
  // stored one rather than leave it.
  space.checkout_id = "old";
  upsert_space(t.replica, space);
  EXPECT_TRUE(set_space_git_detection(t.replica, "s", true, std::nullopt, "r", std::nullopt,
                                      time_from_millis(9)));
  auto read = get_space(t.replica, "s");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->git_detected);
  EXPECT_FALSE(read->checkout_id);
  EXPECT_EQ(read->repository_id, "r");
  EXPECT_EQ(read->git_checked_at, time_from_millis(9));
  EXPECT_EQ(list_spaces(t.replica).size(), 1u);
}

TEST(DeviceRows, Readers) {
  struct Case {
    const char* name;
    std::string fields;
    bool reads;
  };
  // Null is accepted for `lastSeenAt` but not for `capabilities`, and a time must be a whole
  // number.
  const Case cases[] = {
      {"no name", R"({"id":"x","platform":"macos"})", false},
      {"null capabilities", R"({"id":"x","name":"n","platform":"macos","capabilities":null})",
       false},
      {"fractional time", R"({"id":"x","name":"n","platform":"macos","lastSeenAt":1.5})", false},
      {"null lastSeenAt", R"({"id":"x","name":"n","platform":"macos","lastSeenAt":null})", true},
  };
  for (const auto& c : cases) {
    TestRegistry t;
    store(t.replica, "devices", "x", c.fields);
    testing::LogCapture log;
    EXPECT_EQ(list_devices(t.replica).size(), c.reads ? 1u : 0u) << c.name;
    // Only the listing reads the row here, hence one warning.
    EXPECT_EQ(log.count("skipping malformed registry row kind=devices row=x"), c.reads ? 0u : 1u)
        << c.name;
  }

  TestRegistry t;
  // The row id differs from the `id` field on purpose: the view takes its id from the field, and
  // the listing sorts by that, not by the order the rows are stored in.
  store(t.replica, "devices", "row-id",
        R"({"id":"ab","name":"n","platform":"cloud","lastSeenAt":100000000000000000,)"
        R"("version":"1.2","cursorSdkVersion":"9","cursorSdkEngineVersion":"1.2"})");
  store(t.replica, "devices", "b",
        R"({"id":"B","name":"n","platform":"p","version":"1.3","cursorSdkVersion":"9",)"
        R"("cursorSdkEngineVersion":"1.2"})");
  store(t.replica, "devices", "c",
        R"({"id":"a","name":"n","platform":"p","cursorSdkVersion":"9"})");
  auto devices = list_devices(t.replica);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].id, "B");
  EXPECT_EQ(devices[1].id, "a");
  EXPECT_EQ(devices[2].id, "ab");  // listed under its id field
  // The SDK version shows only where `cursorSdkEngineVersion` equals `version`. `ab` has 1.2 for
  // both and keeps 9, `B` has 1.3 against 1.2 and loses it, and `a` gives neither.
  EXPECT_FALSE(devices[0].cursor_sdk_version);
  EXPECT_FALSE(devices[1].cursor_sdk_version);
  EXPECT_EQ(devices[2].cursor_sdk_version, "9");
  EXPECT_EQ(devices[2].last_seen_at, TimePoint{});  // outside the date range
  EXPECT_TRUE(devices[1].capabilities.empty());
}

TEST(SessionRows, Readers) {
  // Left without its closing brace, so that each case can add members starting with a comma; the
  // brace is added when the row is stored.
  const std::string base = R"({"chatId":"s","deviceId":"d","status":"working")";
  struct Case {
    const char* name;
    std::string extra;
    bool reads;
  };
  // Null is fine for `terminalActivity` and for the outcome's `limit`, but not for `updatedAt` or
  // `runningSubagents`. A fault deep inside a nested object drops the whole session, unlike a
  // chat's config.
  const Case cases[] = {
      {"minimal", "", true},
      {"null updatedAt", R"(,"updatedAt":null)", false},
      {"null subagents", R"(,"runningSubagents":null)", false},
      {"negative subagents", R"(,"runningSubagents":-1)", false},
      {"too many subagents", R"(,"runningSubagents":4294967296)", false},
      {"null terminal activity", R"(,"terminalActivity":null)", true},
      {"progress 256",
       R"(,"terminalActivity":{"terminalId":"t","report":{"id":"r","state":"idle","progress":256},)"
       R"("updatedAt":"2024-05-01T09:30:00Z"})",
       false},
      {"report without state",
       R"(,"terminalActivity":{"terminalId":"t","report":{"id":"r"},"updatedAt":"2024-05-01T09:30:00Z"})",
       false},
      {"outcome without finishedAt", R"(,"lastTurnOutcome":{"status":"completed"})", false},
      {"limit without state",
       R"(,"lastTurnOutcome":{"status":"completed","finishedAt":"2024-05-01T09:30:00Z","limit":{}})",
       false},
      {"null limit",
       R"(,"lastTurnOutcome":{"status":"completed","finishedAt":"2024-05-01T09:30:00Z","limit":null})",
       true},
  };
  for (const auto& c : cases) {
    TestRegistry t;
    store(t.replica, "sessions", "s", base + c.extra + "}");
    testing::LogCapture log;
    EXPECT_EQ(list_sessions(t.replica).size(), c.reads ? 1u : 0u) << c.name;
    EXPECT_EQ(log.count("skipping malformed registry row kind=sessions row=s"), c.reads ? 0u : 1u)
        << c.name;
  }
  TestRegistry t;
  // Status names are matched by exact case: `Working` is refused where `working` reads.
  store(t.replica, "sessions", "s", R"({"chatId":"s","deviceId":"d","status":"Working"})");
  EXPECT_TRUE(list_sessions(t.replica).empty());
  // Stores the same row again, now with a status that reads.
  store(t.replica, "sessions", "s", R"({"chatId":"s","deviceId":"d","status":"idle"})");
  auto sessions = list_sessions(t.replica);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].updated_at, TimePoint{});
  EXPECT_EQ(sessions[0].running_subagents, 0u);
}

TEST(SessionRows, SerializedForms) {
  NativeTurnOutcome outcome;
  // Given with an offset to show that the written form is always UTC.
  outcome.finished_at = *util::parse_rfc3339("2024-05-01T11:30:00+02:00");
  // A new outcome starts as completed, and an unset limit is left out instead of being written as
  // null.
  EXPECT_EQ(util::json_compact(outcome.serialize()),
            R"({"status":"completed","finishedAt":"2024-05-01T09:30:00Z"})");
  outcome.status = NativeTurnStatus::Errored;
  // The missing reset time is likewise left out, so only the state remains.
  outcome.limit = LimitWait{std::nullopt, LimitWaitState::NoResetTime};
  EXPECT_EQ(util::json_compact(outcome.serialize()),
            R"({"status":"errored","finishedAt":"2024-05-01T09:30:00Z",)"
            R"("limit":{"state":"noResetTime"}})");

  TerminalActivity activity;
  activity.terminal_id = "t1";
  activity.report.id = "r";
  activity.report.state = ProgramState::Working;
  activity.updated_at = time_from_millis(1'714'555'800'250);
  // The report's unset progress is omitted, and the fraction is printed because the time has one:
  // 250 ms gives `.250`.
  EXPECT_EQ(util::json_compact(activity.serialize()),
            R"({"terminalId":"t1","report":{"id":"r","state":"working"},)"
            R"("updatedAt":"2024-05-01T09:30:00.250Z"})");
  EXPECT_EQ(session_status_str(SessionStatus::AwaitingInput), "awaitingInput");
}

TEST(SessionRows, WriteNamesAllNineFieldsAndRoundTrips) {
  TestRegistry t;
  // The session's chat has to exist, as a status write for a deleted chat writes nothing.
  store(t.replica, "chats", "c", R"({"id":"c","deviceId":"d"})");
  Session session;
  session.chat_id = "c";
  session.device_id = "d";
  session.status = SessionStatus::Working;
  session.last_turn_outcome =
      NativeTurnOutcome{NativeTurnStatus::Interrupted, time_from_millis(5),
                        LimitWait{time_from_millis(9), LimitWaitState::Waiting}};
  session.started_at = time_from_millis(3);
  session.updated_at = time_from_millis(4);
  session.running_subagents = 2;
  write_session_row(t.replica, session);
  // A field without a value must still be named by the write, or its old value would stay in the
  // row; the second write below relies on this.
  EXPECT_EQ(session_row_fields(session).size(), 9u);
  ASSERT_EQ(list_sessions(t.replica).size(), 1u);
  EXPECT_EQ(list_sessions(t.replica)[0], session);

  session.last_turn_outcome.reset();
  write_session_row(t.replica, session);
  auto row = get_row(t.replica, "sessions", "c");
  // The cleared outcome is removed from the row, while its clock stays to stamp the removal.
  EXPECT_FALSE(row->fields.contains("lastTurnOutcome"));
  EXPECT_TRUE(row->clocks.contains("lastTurnOutcome"));
}

// A session status written after its chat was deleted once brought the session row back.
TEST(SessionRows, StatusWriteAfterTheChatWasDeletedWritesNothing) {
  TestRegistry t;
  store(t.replica, "chats", "c", R"({"id":"c","deviceId":"d"})");
  Session session;
  session.chat_id = "c";
  session.device_id = "d";
  // The same write succeeds while the chat is there, so the refusal below comes from the deletion.
  EXPECT_TRUE(write_session_row(t.replica, session));
  delete_rows(t.replica, {{"chats", "c"}, {"sessions", "c"}});
  session.status = SessionStatus::Working;
  EXPECT_FALSE(write_session_row(t.replica, session));
  // Neither row may come back: a session without its chat would show up again in listings.
  EXPECT_FALSE(get_row(t.replica, "sessions", "c").has_value());
  EXPECT_FALSE(get_row(t.replica, "chats", "c").has_value());
}

TEST(AllTables, ReadInOnePass) {
  TestRegistry t;
  store(t.replica, "chats", "c", R"({"id":"c","deviceId":"d"})");
  store(t.replica, "spaces", "s", R"({"id":"s","deviceId":"d","path":"/p"})");
  store(t.replica, "devices", "d", R"({"id":"d","name":"n","platform":"p"})");
  // Shares the id `c` with the chat; rows are told apart by table as well as by id.
  store(t.replica, "sessions", "c", R"({"chatId":"c","deviceId":"d","status":"idle"})");
  auto all = list_all(t.replica);
  EXPECT_EQ(all.chats.size() + all.spaces.size() + all.devices.size() + all.sessions.size(), 4u);
}

}  // namespace
}  // namespace rovedizi::registry
