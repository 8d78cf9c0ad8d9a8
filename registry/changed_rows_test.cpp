// A cached listing reads again only the rows the replica noted as changed: after every kind of
// change it lists exactly what a listing without a cache does, and it decodes no row that
// stayed as it was.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "registry/chats.h"
#include "registry/exchange.h"
#include "registry/testing/fixtures.h"
#include "registry/typed_rows.h"

namespace rovedizi::registry {
namespace {

using testing::fields;
using testing::stamp;
using testing::TestRegistry;

// Acts as one reader with a cache of its own. Each call lists the chats through that cache and
// adds the rows it had to decode to the counter. A test may point replica at another registry
// between calls; the cache stays, and so meets a replica it was not filled from.
struct Lister {
  explicit Lister(Registry* r) : replica(r) {}
  Registry* replica;
  std::shared_ptr<Registry> owned;  // a replica of the lister's own, when it lists one
  TypedCache<Chat> cache;
  int decoded = 0;
  std::vector<Chat> operator()() {
    // Handed to list_typed in place of plain decode_chat, so the counter shows rows really
    // decoded, not rows returned.
    auto counting = [this](const boost::json::object& f) {
      ++decoded;
      return decode_chat(f);
    };
    return list_typed<Chat>(*replica, "chats", counting, &Chat::id, &cache);
  }
};

void write_chat(Registry& r, const std::string& id, const std::string& title) {
  write_field(r, "chats", id, OpKind::Upsert,
              fields({{"id", id.c_str()}, {"deviceId", "d1"}, {"title", title.c_str()}}));
}

// With stamped set, each field gets the same clock, stamp(1); otherwise the row carries no clocks
// at all.
RegistryRow server_chat(const std::string& id, const std::string& title, bool stamped) {
  RegistryRow row;
  row.kind = "chats";
  row.id = id;
  row.fields = fields({{"id", id.c_str()}, {"deviceId", "d2"}, {"title", title.c_str()}});
  if (stamped) {
    for (const auto& [name, value] : row.fields) row.clocks[name] = stamp(1);
  }
  return row;
}

// Gives texts such as "a=old", so that a failed comparison is readable; a chat without a title
// shows as "a=-".
std::vector<std::string> titles(const std::vector<Chat>& chats) {
  std::vector<std::string> out;
  for (const auto& chat : chats) out.push_back(chat.id + "=" + chat.title.value_or("-"));
  return out;
}

struct Case {
  const char* name;
  // Changes the replica after the first cached listing; may list through `list` itself.
  std::function<void(TestRegistry&, Lister& list)> change;
  // Rows decoded by the listing after the change; -1: not looked at (a whole walk is fine).
  int decodes;
};

// Each case takes the same course: rows a, b and c titled "old", a first listing that fills the
// cache and decodes three rows, the change, then a cached listing compared with an uncached one.
// The expected rows come from the replica itself, so a new case needs only a name, a change and a
// decode count.
TEST(ChangedRows, CachedListingFollowsEveryKindOfChange) {
  const std::vector<Case> cases = {
      {"nothing changed", [](TestRegistry&, Lister&) {}, 0},
      {"a title changes",
       [](TestRegistry& t, Lister&) {
         write_field(t.replica, "chats", "b", OpKind::Update, fields({{"title", "new"}}));
       },
       1},
      {"a row is deleted",
       [](TestRegistry& t, Lister&) {
         // A row that is gone has nothing to decode, so dropping it from the listing costs 0.
         delete_rows(t.replica, {{"chats", "c"}});
       },
       0},
      {"a row is added", [](TestRegistry& t, Lister&) { write_chat(t.replica, "d", "fresh"); }, 1},
      {"a write to another table",
       [](TestRegistry& t, Lister&) {
         // Changes are noted per table, so a row in "spaces" must not make the chats listing read
         // anything.
         write_field(t.replica, "spaces", "s", OpKind::Upsert, fields({{"id", "s"}}));
       },
       0},
      {"a write that loses to a newer stamp",
       [](TestRegistry& t, Lister&) {
         // Both writes touch row a. Ids are kept in a set, so a row noted twice is still decoded
         // once.
         write_field(t.replica, "chats", "a", OpKind::Update, fields({{"title", "same"}}));
         write_field(t.replica, "chats", "a", OpKind::Update, fields({{"title", "old"}}));
       },
       1},
      {"a server row without stamps replaces a stored row",
       [](TestRegistry& t, Lister&) { put_row(t.replica, server_chat("a", "server", false)); }, 1},
      {"the server acknowledges the queued writes",
       [](TestRegistry& t, Lister&) {
         // Stored rows the server sent stay; rows only the queued writes made go.
         put_row(t.replica, server_chat("b", "stored", true));
         while (!t.replica.pending.empty()) ack_batch(t.replica, t.replica.pending.front().batch);
       },
       -1},
      {"the server replaces every row",
       [](TestRegistry& t, Lister&) {
         // The new set keeps a, leaves out b and c, and brings q, which the cache has never held.
         std::vector<RegistryRow> rows;
         rows.push_back(server_chat("a", "server", true));
         rows.push_back(server_chat("q", "server", true));
         apply_remote_rows(t.replica, t.replica.server_seq + 1, true, 0, std::move(rows));
       },
       -1},
      {"the replica is put back from a copy",
       [](TestRegistry& t, Lister& list) {
         // The copy is taken before the writes, and the listing between them puts the lost title
         // and the missing row into the cache. Going back to the copy clears the record of
         // changes, so the next listing has to walk every row to find the old state again.
         Registry backup = t.replica;
         write_field(t.replica, "chats", "b", OpKind::Update, fields({{"title", "lost"}}));
         delete_rows(t.replica, {{"chats", "a"}});
         EXPECT_EQ(list().size(), 2u);
         t.replica = backup;
       },
       -1},
      {"a copy is listed with the cache of the original",
       [](TestRegistry& t, Lister& list) {
         // The shared pointer keeps the copy alive after this function returns, since list.replica
         // is a plain pointer to it. The cache still carries a mark from the original, which must
         // not match any table of the copy.
         list.owned = std::make_shared<Registry>(t.replica);
         write_field(*list.owned, "chats", "b", OpKind::Update, fields({{"title", "copy"}}));
         list.replica = list.owned.get();
       },
       -1},
      {"another cache took the changes first",
       [](TestRegistry& t, Lister&) {
         write_field(t.replica, "chats", "b", OpKind::Update, fields({{"title", "new"}}));
         // This listing takes the name of b and renews the mark, so that afterwards the table
         // names just c. Going by the names alone, the first cache would miss the new title of b;
         // its outdated mark makes it walk every row.
         Lister other{&t.replica};
         other();
         write_field(t.replica, "chats", "c", OpKind::Update, fields({{"title", "newer"}}));
       },
       -1},
      {"more rows change than are named one by one",
       [](TestRegistry& t, Lister&) {
         // The loop includes its bound and so writes 4097 different rows, one more than can be
         // named; the last one turns the record into "every row".
         for (std::size_t i = 0; i <= ChangedRows::kMaxNamed; ++i) {
           write_chat(t.replica, "n" + std::to_string(i), "many");
         }
       },
       -1},
  };
  for (const bool local_only : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (local_only ? " (local only)" : " (queued)"));
      // A new registry for each case and mode keeps rows, clocks and marks of one case out of the
      // next.
      TestRegistry t;
      t.replica.local_only = local_only;
      for (const char* id : {"a", "b", "c"}) write_chat(t.replica, id, "old");
      Lister list{&t.replica};
      ASSERT_EQ(titles(list()), (std::vector<std::string>{"a=old", "b=old", "c=old"}));
      ASSERT_EQ(list.decoded, 3);
      *t.now += 1;
      list.decoded = 0;
      c.change(t, list);
      // The change may itself have listed through this cache, so its decodes are set aside and
      // those of the next listing are counted alone.
      const int before = list.decoded;
      auto cached = list();
      // Reads list.replica and not t.replica, because the change may have moved the lister to a
      // copy.
      EXPECT_EQ(titles(cached), titles(list_chats(*list.replica)));
      if (c.decodes >= 0) {
        EXPECT_EQ(list.decoded - before, c.decodes);
      }
      // And the listing after that, with nothing changed in between, decodes nothing.
      list.decoded = 0;
      EXPECT_EQ(titles(list()), titles(cached));
      EXPECT_EQ(list.decoded, 0);
    }
  }
}

}  // namespace
}  // namespace rovedizi::registry
