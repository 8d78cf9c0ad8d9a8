/*
 * Drives documents through their public calls and compares the outcome as JSON text, plain
 * strings, errors or exported bytes. Most tests give small fixed peer ids to two or more replicas,
 * edit them apart to create concurrency, and then pass snapshots or updates between them.
 * exchange() carries history one way, so a pair converges after two calls in opposite directions.
 * Other tests work on values and version vectors alone, or subscribe to documents and check which
 * callbacks ran, in what order and with what content.
 */
#include "crdt/document.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crdt/blob.h"
#include "crdt/testing/blob_surgery.h"
#include "crdt/testing/support.h"
#include "crdt/utf8.h"

namespace rovedizi::crdt {
namespace {

using testing::json_of;

// Copies the whole history of `from` into `to` and nothing back. Exporting also commits the open
// transaction of `from`. The snapshot is returned so that callers can inspect it or compare its
// size.
std::string exchange(Document& from, Document& to) {
  auto snap = from.export_snapshot();
  EXPECT_TRUE(snap.has_value());
  auto st = to.import(*snap);
  EXPECT_TRUE(st.has_value());
  return *snap;
}

// Writes one value of each kind, then reads them back in the same document and in a replica built
// from its snapshot.
TEST(CrdtMap, InsertGetRemoveKeepValueKinds) {
  Document doc(1);
  auto map = doc.get_map("meta");
  ValueMap plain{{"z", Value(1)}, {"a", Value("x")}};
  ASSERT_TRUE(map.insert("null", Value()));
  ASSERT_TRUE(map.insert("bool", Value(true)));
  // This is -(2^53 + 1), which a double cannot hold exactly; a detour through floating point
  // anywhere would turn it into -9007199254740992.
  ASSERT_TRUE(map.insert("int", Value(std::int64_t{-9007199254740993})));
  ASSERT_TRUE(map.insert("double", Value(1.5)));
  ASSERT_TRUE(map.insert("string", Value("héllo")));
  ASSERT_TRUE(map.insert("list", Value(ValueList{Value(1), Value("two")})));
  ASSERT_TRUE(map.insert("map", Value(plain)));
  ASSERT_TRUE(map.remove("bool"));
  // Removing a key that was never set counts as success, not as an error.
  ASSERT_TRUE(map.remove("absent"));
  doc.commit();

  // Seven keys were written and "bool" was removed, which leaves six.
  EXPECT_EQ(map.size(), 6u);
  EXPECT_FALSE(map.get("bool").has_value());
  auto m = std::get<Value>(*map.get("map"));
  ASSERT_NE(m.as_map(), nullptr);
  EXPECT_EQ(m.as_map()->front().first, "z");  // plain maps keep their key order
  // The container's own keys come out sorted, while the plain map stored as a value keeps z before
  // a. Boost.JSON writes the double 1.5 as 1.5E0.
  const std::string expected =
      R"({"meta":{"double":1.5E0,"int":-9007199254740993,"list":[1,"two"],"map":{"z":1,"a":"x"},)"
      R"("null":null,"string":"héllo"}})";
  EXPECT_EQ(json_of(doc), expected);

  Document copy(2);
  exchange(doc, copy);
  EXPECT_EQ(json_of(copy), expected);
  EXPECT_EQ(std::get<Value>(*copy.get_map("meta").get("int")),
            Value(std::int64_t{-9007199254740993}));
}

// Both fresh documents write k as their first edit, so neither stamp is later and the peer id
// decides, giving peer 2's "b" on both sides. Once a has imported that write its next stamp lies
// above it, and peer 1 can win.
TEST(CrdtMap, ConcurrentWritesConvergeOnTheHigherStamp) {
  Document a(1), b(2);
  ASSERT_TRUE(a.get_map("m").insert("k", Value("a")));
  ASSERT_TRUE(b.get_map("m").insert("k", Value("b")));
  ASSERT_TRUE(b.get_map("m").insert("other", Value(1)));
  a.commit();
  b.commit();
  exchange(a, b);
  exchange(b, a);
  // Same lamport: the higher peer wins.
  EXPECT_EQ(json_of(a), json_of(b));
  EXPECT_EQ(std::get<Value>(*a.get_map("m").get("k")), Value("b"));
  // A later write (higher lamport) wins whoever makes it.
  ASSERT_TRUE(a.get_map("m").insert("k", Value("a2")));
  a.commit();
  exchange(a, b);
  EXPECT_EQ(std::get<Value>(*b.get_map("m").get("k")), Value("a2"));
}

TEST(CrdtMap, ChildContainersResolveInDeepValueAndById) {
  Document doc(7);
  auto root = doc.get_map("root");
  auto child = root.insert_container<MapHandle>("child");
  ASSERT_TRUE(child);
  // The child is edited through its handle before anything is committed; later containers are
  // nested in it the same way.
  ASSERT_TRUE(child->insert("x", Value(1)));
  auto text = child->insert_container<TextHandle>("text");
  ASSERT_TRUE(text && text->insert(0, "hi"));
  auto list = root.insert_container<ListHandle>("items");
  ASSERT_TRUE(list && list->push(Value("a")));
  doc.commit();

  EXPECT_EQ(json_of(doc), R"({"root":{"child":{"text":"hi","x":1},"items":["a"]}})");
  // Looks the child up by id alone, without going through its parent.
  auto found = doc.container<MapHandle>(child->id());
  ASSERT_TRUE(found);
  EXPECT_FALSE(doc.container<TextHandle>(child->id()));  // wrong type
  // Overwriting the key detaches the old child.
  ASSERT_TRUE(root.insert("child", Value("gone")));
  // The old handle can still be asked about its state, but lookups by id and by key no longer find
  // the child.
  EXPECT_FALSE(child->is_attached());
  EXPECT_FALSE(doc.container<MapHandle>(child->id()));
  EXPECT_FALSE(root.get_container<MapHandle>("child"));
}

TEST(CrdtMap, KeysStayInByteOrderThroughWritesRemovalsAndRewrites) {
  Document a(1);
  auto m = a.get_map("m");
  // The keys are inserted out of order, with an empty key, a prefix pair (a, aa), an upper-case
  // letter and a multi-byte key among them.
  for (const char* k : {"z", "é", "", "aa", "a", "Z", "b"}) ASSERT_TRUE(m.insert(k, Value(k)));
  ASSERT_TRUE(m.remove("aa"));
  ASSERT_TRUE(m.remove("z"));
  // A key written again after its removal must return to its sorted place and not go to the end.
  ASSERT_TRUE(m.insert("z", Value(26)));
  auto child = m.insert_container<TextHandle>("b");  // a value replaced by a child
  ASSERT_TRUE(child && child->insert(0, "text"));
  a.commit();
  // Order by first byte: Z is 0x5A, a is 0x61, z is 0x7A and é starts with 0xC3; the empty key
  // precedes them. Seven keys less two removed plus one rewritten make six.
  const std::vector<std::string> keys = {"", "Z", "a", "b", "z", "é"};
  EXPECT_EQ(m.keys(), keys);
  EXPECT_EQ(m.size(), 6u);
  EXPECT_FALSE(m.get("aa").has_value());
  EXPECT_TRUE(m.get_container<TextHandle>("b").has_value());
  const std::string expected = R"({"m":{"":"","Z":"Z","a":"a","b":"text","z":26,"é":"é"}})";
  EXPECT_EQ(json_of(a), expected);
  Document b(2);
  exchange(a, b);
  EXPECT_EQ(json_of(b), expected);
  EXPECT_EQ(b.get_map("m").keys(), keys);
}

TEST(CrdtList, InsertGetRemoveAndBounds) {
  Document doc(1);
  auto list = doc.get_list("l");
  ASSERT_TRUE(list.insert(0, Value(1)));
  ASSERT_TRUE(list.insert(1, Value(3)));
  // Inserting at 1 pushes the 3 back, so the list reads 1, 2, 3 and, after the push, 1, 2, 3, 4.
  ASSERT_TRUE(list.insert(1, Value(2)));
  ASSERT_TRUE(list.push(Value(4)));
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(std::get<Value>(*list.get(2)), Value(3));
  // The arguments are a start and a count: two elements from index 1 go, leaving 1 and 4.
  ASSERT_TRUE(list.remove(1, 2));
  EXPECT_EQ(boost::json::serialize(list.deep_value()), "[1,4]");

  // With two elements, index 2 would still be an append; 3 is the first index an insert refuses.
  auto bad_insert = list.insert(3, Value(0));
  ASSERT_FALSE(bad_insert);
  EXPECT_EQ(bad_insert.error().code, CrdtErrorCode::index_out_of_range);
  // One of the two elements asked for exists, yet the call fails as a whole; the 4 is still there
  // in the value checked below.
  EXPECT_FALSE(list.remove(1, 2));
  EXPECT_FALSE(list.get(2).has_value());

  auto child = list.insert_container<MapHandle>(1);
  ASSERT_TRUE(child && child->insert("k", Value("v")));
  EXPECT_EQ(boost::json::serialize(list.deep_value()), R"([1,{"k":"v"},4])");
  // Without a count a single element is removed, here the child map, and its handle becomes
  // detached.
  ASSERT_TRUE(list.remove(1));
  EXPECT_FALSE(child->is_attached());
}

TEST(CrdtList, ConcurrentInsertsAtOnePlaceDoNotInterleave) {
  Document a(1), b(2);
  // Uses a text, where each character is an element of the sequence and mixing would be easy to
  // see.
  auto ta = a.get_text("t");
  ASSERT_TRUE(ta.insert(0, "ab"));
  a.commit();
  exchange(a, b);
  // Both replicas insert at the same place, between a and b, without knowing of each other.
  ASSERT_TRUE(a.get_text("t").insert(1, "XXX"));
  ASSERT_TRUE(b.get_text("t").insert(1, "yyy"));
  a.commit();
  b.commit();
  exchange(a, b);
  exchange(b, a);
  EXPECT_EQ(a.get_text("t").to_string(), b.get_text("t").to_string());
  auto s = a.get_text("t").to_string();
  // Either run may come first, as long as both replicas agree and neither run is broken up as in
  // aXyXyXyb.
  EXPECT_TRUE(s == "aXXXyyyb" || s == "ayyyXXXb") << s;
}

// A list's values live beside its runs: a run cut by inserts and deletes from either side
// must keep each value with its atom, here and in a replica built from the snapshot.
TEST(CrdtList, ValuesStayWithTheirAtomsWhenRunsAreCut) {
  Document a(1), b(2);
  auto la = a.get_list("l");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(la.push(Value(i)));  // one run of six
  a.commit();
  exchange(a, b);
  auto lb = b.get_list("l");
  // On b the list becomes 0, 1, 2, b, 3, 4, 5, and the next insert puts "front" before it.
  ASSERT_TRUE(lb.insert(3, Value("b")));  // cuts the run in the middle
  ASSERT_TRUE(lb.insert(0, Value("front")));
  // On a the removal leaves 0, 2, 3, 4, 5, so index 4 in the next line is the place just before
  // the 5.
  ASSERT_TRUE(la.remove(1));              // 1
  ASSERT_TRUE(la.insert(4, Value("a")));  // between 4 and 5
  a.commit();
  b.commit();
  exchange(a, b);
  exchange(b, a);
  const std::string expected = R"({"l":["front",0,2,"b",3,4,"a",5]})";
  EXPECT_EQ(json_of(a), expected);
  EXPECT_EQ(json_of(b), expected);
  // Reads by index as well, since looking up one position is a different call from listing the
  // whole value: "b" is at 3 and the 5 at 7.
  EXPECT_EQ(std::get<Value>(*la.get(3)), Value("b"));
  EXPECT_EQ(std::get<Value>(*lb.get(7)), Value(5));
  Document c(3);
  exchange(a, c);
  EXPECT_EQ(json_of(c), expected);
}

TEST(CrdtMovableList, MoveAndConcurrentMovesKeepEachElementOnce) {
  Document a(1), b(2);
  auto la = a.get_movable_list("q");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(la.push(Value(i)));
  // The second argument is the index the element has afterwards: 0 moves from the front to index
  // 3, and the next move takes it from 3 to 1.
  ASSERT_TRUE(la.move(0, 3));
  EXPECT_EQ(boost::json::serialize(la.deep_value()), "[1,2,3,0]");
  ASSERT_TRUE(la.move(3, 1));
  EXPECT_EQ(boost::json::serialize(la.deep_value()), "[1,0,2,3]");
  // Four elements have indices 0 to 3, so there is nothing at 4 to move.
  EXPECT_FALSE(la.move(4, 0));
  a.commit();
  exchange(a, b);
  auto lb = b.get_movable_list("q");
  // Both move element "2" to different places; a also removes "3" while b moves it.
  ASSERT_TRUE(la.move(2, 0));
  ASSERT_TRUE(lb.move(2, 3));
  ASSERT_TRUE(la.remove(3));
  ASSERT_TRUE(lb.move(3, 0));
  a.commit();
  b.commit();
  exchange(a, b);
  exchange(b, a);
  // Asks for agreement between the replicas without fixing which order wins.
  EXPECT_EQ(json_of(a), json_of(b));
  auto arr = la.deep_value().as_array();
  EXPECT_EQ(arr.size(), 3u);  // 0, 1, 2 once each; 3 removed
  int twos = 0;
  for (auto& v : arr) twos += v.as_int64() == 2;
  EXPECT_EQ(twos, 1);
}

TEST(CrdtText, InsertDeleteLengthsAndUpdate) {
  Document doc(1);
  auto t = doc.get_text("t");
  ASSERT_TRUE(t.insert(0, "héllo"));
  ASSERT_TRUE(t.append(" wörld 🌍"));
  // Counts code points: 5 in the first insert and 8 in the second, where ö and the globe are one
  // each. In UTF-8 the same text takes 18 bytes.
  EXPECT_EQ(t.length(), 13u);
  EXPECT_EQ(t.length_utf8(), std::string("héllo wörld 🌍").size());
  // Takes é, l, l, o by code point; a byte offset would have cut into the two-byte é.
  ASSERT_TRUE(t.remove(1, 4));
  EXPECT_EQ(t.to_string(), "h wörld 🌍");
  // Nine code points are left, so position 9 is the end: nothing can be removed there, and an
  // insert at 11 lies beyond it.
  EXPECT_FALSE(t.remove(9, 2));
  EXPECT_FALSE(t.insert(11, "x"));
  // The length is passed explicitly to make a string of exactly one byte, 0xFF, which cannot occur
  // in UTF-8. Its replacement takes three bytes, EF BF BD.
  ASSERT_TRUE(t.insert(0, std::string("\xff", 1)));  // invalid UTF-8 stored as U+FFFD
  EXPECT_EQ(t.to_string(), "\xEF\xBF\xBDh wörld 🌍");

  ASSERT_TRUE(t.update("h, wide world 🌍!"));
  EXPECT_EQ(t.to_string(), "h, wide world 🌍!");
  // Updating to an empty string removes everything and is not an error.
  ASSERT_TRUE(t.update(""));
  EXPECT_EQ(t.length(), 0u);
}

TEST(CrdtText, UpdateKeepsConcurrentEditsOfUnchangedParts) {
  Document a(1), b(2);
  ASSERT_TRUE(a.get_text("t").insert(0, "the quick brown fox"));
  a.commit();
  exchange(a, b);
  // update() has to turn the difference between old and new text into edits. If it deleted and
  // rewrote the whole text, merging would lose or double the parts that both sides left alone.
  ASSERT_TRUE(a.get_text("t").update("the slow brown fox"));
  ASSERT_TRUE(b.get_text("t").update("the quick brown fox jumps"));
  a.commit();
  b.commit();
  exchange(a, b);
  exchange(b, a);
  EXPECT_EQ(a.get_text("t").to_string(), "the slow brown fox jumps");
  EXPECT_EQ(b.get_text("t").to_string(), "the slow brown fox jumps");
}

// Texts keep their scalars as UTF-8 and split runs by code point. Two replicas edit wide text
// concurrently (inserts inside runs of multi-byte scalars, deletes across run and scalar
// widths, appends that continue a run), then exchange: both converge, each kept its own edits
// exactly where they were made (checked against code-point strings), and the result survives a
// snapshot round trip and a replay of each author's updates split at every counter.
TEST(CrdtText, WideScalarsSplitMergeAndRoundTripByCodePoint) {
  // One edit, a removal or an insertion, with pos and count in code points. The unused field stays
  // at its default or zero.
  struct Edit {
    bool remove = false;
    std::size_t pos = 0;
    std::size_t count = 0;  // removes
    std::string text{};     // inserts
  };
  // Both edit lists start from the same base, so the positions in b take no account of what a
  // does.
  struct Case {
    const char* name;
    std::string base;
    std::vector<Edit> a;
    std::vector<Edit> b;
  };
  // The texts mix scalars of one, two, three and four bytes, so that a mistake between byte and
  // code-point offsets shifts the result visibly.
  const std::vector<Case> cases = {
      {"inserts inside two-byte runs", "héllo wörld", {{false, 2, 0, "ß"}}, {{false, 8, 0, "€"}}},
      {"inserts inside four-byte runs",
       "😀😁😂🤣",
       {{false, 1, 0, "a"}, {false, 3, 0, "日本"}},
       {{false, 2, 0, "🎉"}}},
      {"deletes across widths", "aé日😀bé日😀", {{true, 1, 3}}, {{true, 4, 3}, {false, 0, 0, "Ω"}}},
      {"appends continue a run",
       "日本",
       {{false, 2, 0, "語"}, {false, 3, 0, "😀x"}},
       {{false, 1, 0, "é"}}},
      {"delete then insert at the hole",
       "ab😀cd€ef",
       {{true, 2, 3}, {false, 2, 0, "ñ"}},
       {{false, 7, 0, "🌍"}, {true, 0, 1}}},
      {"everything removed on one side", "éé😀", {{true, 0, 3}}, {{false, 1, 0, "本"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document a(1), b(2);
    ASSERT_TRUE(a.get_text("t").insert(0, c.base));
    a.commit();
    exchange(a, b);
    // Makes each edit twice, on the document and on a u32string in which one element is one code
    // point, so the same positions apply to both. The model then gives the expected text and both
    // lengths. A failing ASSERT leaves this lambda, not the test.
    auto apply = [](Document& doc, const std::vector<Edit>& edits, std::u32string& model) {
      auto t = doc.get_text("t");
      for (const Edit& e : edits) {
        if (e.remove) {
          ASSERT_TRUE(t.remove(e.pos, e.count));
          model.erase(e.pos, e.count);
        } else {
          ASSERT_TRUE(t.insert(e.pos, e.text));
          model.insert(e.pos, utf8::decode_lossy(e.text));
        }
        // Commits after each edit, so a side with two edits adds two separate commits to its
        // history.
        doc.commit();
      }
      EXPECT_EQ(t.to_string(), utf8::encode(model));
      EXPECT_EQ(t.length(), model.size());
      EXPECT_EQ(t.length_utf8(), utf8::encode(model).size());
    };
    std::u32string model_a = utf8::decode_lossy(c.base);
    // Copied before a's edits run, because b starts from the base as well.
    std::u32string model_b = model_a;
    apply(a, c.a, model_a);
    apply(b, c.b, model_b);
    exchange(a, b);
    exchange(b, a);
    const std::string merged = a.get_text("t").to_string();
    // Compares the replicas with each other and not with a fixed string: where concurrent inserts
    // meet, the order is the merge rule's to decide.
    EXPECT_EQ(b.get_text("t").to_string(), merged);
    EXPECT_EQ(json_of(a), json_of(b));

    Document fresh(3);
    exchange(a, fresh);
    EXPECT_EQ(fresh.get_text("t").to_string(), merged);
    // Sends b what it already holds, and checks that a replica built from a snapshot exports one
    // of the same size as its source.
    EXPECT_EQ(exchange(fresh, b).size(), a.export_snapshot()->size());

    for (PeerId author : {PeerId{1}, PeerId{2}}) {
      const Counter end = a.version().get(author);
      // Runs from 1 to end - 1, so that neither half is empty; an empty range would be refused
      // with invalid_range.
      for (Counter split = 1; split < end; ++split) {
        // The other author's changes first (peer 2's wait for peer 1's base), then this
        // author's in two parts, the later part first.
        Document replay(9);
        const PeerId other = author == 1 ? 2 : 1;
        auto others = a.export_updates(other, 0, a.version().get(other));
        auto first = a.export_updates(author, 0, split);
        auto second = a.export_updates(author, split, end);
        ASSERT_TRUE(others && first && second);
        ASSERT_TRUE(replay.import(*others));
        ASSERT_TRUE(replay.import(*second));
        auto done = replay.import(*first);
        ASSERT_TRUE(done);
        // After the last missing part has arrived nothing may be left waiting, whatever the order
        // of arrival was.
        EXPECT_FALSE(done->has_pending());
        EXPECT_EQ(replay.get_text("t").to_string(), merged)
            << "peer " << author << " split " << split;
      }
    }
  }
}

TEST(CrdtValue, FromJsonOfAWideObjectKeepsEveryKeyInOrder) {
  // 30,000 keys took seconds with a scan of the keys before each one.
  boost::json::object o;
  constexpr int kKeys = 30000;
  // Inserted from the highest number down, so the expected order is neither sorted nor ascending,
  // and sorting during conversion would show.
  for (int i = kKeys - 1; i >= 0; --i) o["key" + std::to_string(i)] = i;
  const Value v = from_json(o);
  ASSERT_NE(v.as_map(), nullptr);
  ASSERT_EQ(v.as_map()->size(), static_cast<std::size_t>(kKeys));
  // Order is checked at both ends here because equality of two Boost.JSON objects, used further
  // down, does not take it into account.
  EXPECT_EQ(v.as_map()->front().first, "key" + std::to_string(kKeys - 1));
  EXPECT_EQ(v.as_map()->back(), (std::pair<std::string, Value>("key0", Value(0))));
  EXPECT_EQ(to_json(v), boost::json::value(o));
  // Parsed text with a repeated key keeps its last value.
  EXPECT_EQ(from_json(boost::json::parse(R"({"a":1,"b":2,"a":3})")),
            Value(ValueMap{{"a", Value(3)}, {"b", Value(2)}}));
}

// `levels` lists and maps nested one in another (maps at even levels), a number innermost.
Value nested_value(std::size_t levels) {
  // Built without initializer lists, which would copy the whole value at each level.
  Value v(std::int64_t{7});
  // Wraps from the inside out. For levels = 2 the number first goes into a map, {"k":7,"n":1.5},
  // and that into a list, ["x",{...}]; so the outermost level is a list. Zero levels return the
  // bare number.
  for (std::size_t level = levels; level > 0; --level) {
    if (level % 2 == 0) {
      ValueMap m;
      m.emplace_back("k", std::move(v));
      m.emplace_back("n", Value(1.5));
      v = Value(std::move(m));
    } else {
      ValueList l;
      l.emplace_back("x");
      l.push_back(std::move(v));
      v = Value(std::move(l));
    }
  }
  return v;
}

// Tries depths up to the bound, one past it and far past it, as a map value and as a list element,
// then sends what was stored through two generations of copies.
TEST(CrdtValue, DeepValuesUpToTheBoundExportAndReadBackPastItAreRefused) {
  struct Case {
    std::size_t levels;
    bool stored;
  };
  const Case cases[] = {{1, true},
                        {64, true},
                        {65, true},
                        {127, true},
                        {kMaxValueDepth, true},
                        {kMaxValueDepth + 1, false},
                        {1000, false},
                        {5000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    Document doc(1);
    auto map = doc.get_map("meta");
    auto list = doc.get_list("items");
    // Stored in every case, so the history is not empty even when the deep value is refused, and
    // the export from counter 0 has something to write.
    ASSERT_TRUE(map.insert("before", Value(1)));
    // The bound applies to the value's own levels: a value of exactly kMaxValueDepth levels is
    // stored, though it sits inside a map or list container.
    const Value deep = nested_value(c.levels);
    auto in_map = map.insert("deep", deep);
    auto in_list = list.push(deep);
    EXPECT_EQ(in_map.has_value(), c.stored);
    EXPECT_EQ(in_list.has_value(), c.stored);
    if (!c.stored) {
      EXPECT_EQ(in_map.error().code, CrdtErrorCode::too_deep);
      EXPECT_EQ(in_list.error().code, CrdtErrorCode::too_deep);
    }
    doc.commit();
    // The snapshot writer reads the logged ops back: the value it writes is the value stored.
    auto snap = doc.export_snapshot();
    ASSERT_TRUE(snap);
    auto updates = doc.export_updates(1, 0, doc.version().get(1));
    ASSERT_TRUE(updates);
    // Takes both blob forms through the same checks: the whole snapshot, and an update that covers
    // everything peer 1 wrote.
    for (const std::string* bytes : {&*snap, &*updates}) {
      Document copy(2);
      ASSERT_TRUE(copy.import(*bytes));
      EXPECT_EQ(json_of(copy), json_of(doc));
      auto got = copy.get_map("meta").get("deep");
      // A refused value must have left no trace, so the copy has no such key either.
      EXPECT_EQ(got.has_value(), c.stored);
      if (c.stored && got) {
        EXPECT_TRUE(std::get<Value>(*got) == deep);
      }
      // Exported again by the copy, the value still reads back.
      Document third(3);
      ASSERT_TRUE(third.import(*copy.export_snapshot()));
      EXPECT_EQ(json_of(third), json_of(doc));
    }
  }
  EXPECT_TRUE(nests_within(nested_value(kMaxValueDepth), kMaxValueDepth));
  EXPECT_FALSE(nests_within(nested_value(kMaxValueDepth + 1), kMaxValueDepth));
  // A plain number has no levels and so fits a bound of zero.
  EXPECT_TRUE(nests_within(Value(1), 0));
}

TEST(CrdtVersion, EncodeDecodeAndCompare) {
  VersionVector a;
  a.set(1, 10);
  // The largest 64-bit peer id and the largest 32-bit counter, to exercise the widest numbers the
  // encoding must carry.
  a.set(0xffffffffffffffffULL, 0x7fffffff);
  auto bytes = a.encode();
  auto back = VersionVector::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  // Fixed form: count, then (peer LEB128, zigzag counter LEB128).
  VersionVector small;
  small.set(3, 2);
  // One entry gives 01, peer 3 gives 03, and counter 2 becomes 4 in zigzag form.
  EXPECT_EQ(small.encode(), std::string("\x01\x03\x04", 3));

  VersionVector b = a;
  EXPECT_EQ(a.compare(b), VersionOrder::equal);
  // b is now one counter further for peer 1 and equal for the other peer, hence ahead.
  b.set(1, 11);
  EXPECT_EQ(b.compare(a), VersionOrder::ahead);
  EXPECT_EQ(a.compare(b), VersionOrder::behind);
  // a gains a peer that b lacks while b still leads for peer 1, so neither contains the other.
  a.set(2, 1);
  EXPECT_EQ(a.compare(b), VersionOrder::concurrent);

  struct Bad {
    std::string bytes;
    const char* why;
  };
  // "Truncated" has a peer without its counter, "trailing" a byte after the one announced entry,
  // and "negative" a zigzag 3, which means -2. The lengths are given explicitly because one string
  // contains a zero byte, where a plain literal would end.
  for (const Bad& bad : {Bad{"", "empty"}, Bad{std::string("\x01\x03", 2), "truncated"},
                         Bad{std::string("\x01\x03\x04\x00", 4), "trailing"},
                         Bad{std::string("\x01\x03\x03", 3), "negative"},
                         Bad{std::string("\x02\x03\x04\x03\x04", 5), "repeated peer"},
                         Bad{std::string("\x01\x03\xff\xff\xff\xff\x7f", 7), "too large"}}) {
    EXPECT_FALSE(VersionVector::decode(bad.bytes)) << bad.why;
  }
}

// Cuts one author's history at every possible counter, including places inside a single insert,
// and imports the halves in the wrong order.
TEST(CrdtExport, RangeSplitsImportAtAnyPoint) {
  Document src(5);
  auto t = src.get_text("t");
  auto m = src.get_map("m");
  ASSERT_TRUE(t.insert(0, "hello world"));
  ASSERT_TRUE(m.insert("k", Value(1)));
  src.commit();
  ASSERT_TRUE(t.remove(2, 5));
  ASSERT_TRUE(t.insert(2, "y"));
  src.commit();
  const Counter end = src.next_counter();
  // After a commit the next counter and the version's entry for the local peer are the same
  // number.
  ASSERT_EQ(end, src.version().get(5));
  for (Counter split = 1; split < end; ++split) {
    Document dst(9);
    auto first = src.export_updates(5, 0, split);
    auto second = src.export_updates(5, split, end);
    ASSERT_TRUE(first && second);
    auto meta = decode_blob_meta(*second);
    ASSERT_TRUE(meta);
    // The metadata can be read without importing and names exactly the range asked for.
    EXPECT_EQ(meta->start.get(5), split);
    EXPECT_EQ(meta->end.get(5), end);
    // Second half first: it waits for the first, then both apply.
    auto st = dst.import(*second);
    ASSERT_TRUE(st);
    // The second half depends on counter split - 1 of the same peer, which dst does not have yet.
    EXPECT_TRUE(st->has_pending()) << split;
    st = dst.import(*first);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->has_pending());
    // The status of the second import covers both halves: its own range and the waiting changes it
    // made applicable, joined to one span from 0 to end.
    EXPECT_EQ((st->applied.at(5)), (CounterSpan{0, end}));
    EXPECT_EQ(json_of(dst), json_of(src)) << "split at " << split;
    EXPECT_TRUE(dst.pending().empty());
  }
  // One range is empty and the other reaches one counter past what is held.
  EXPECT_EQ(src.export_updates(5, 3, 3).error().code, CrdtErrorCode::invalid_range);
  EXPECT_FALSE(src.export_updates(5, 0, end + 1));
}

// The log keeps text ops pointing into their text's arena; a replica's log is written back
// from its own arenas, so a wrong place would change the bytes it exports.
TEST(CrdtExport, AReplicaExportsTheSameBytesItImported) {
  Document a(1), b(2);
  auto t = a.get_text("t");
  auto other = a.get_text("other");
  ASSERT_TRUE(t.insert(0, "héllo wörld"));
  ASSERT_TRUE(other.insert(0, "abc"));
  a.commit();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(t.append("🌍" + std::to_string(i)));  // appends merge into one op across commits
    ASSERT_TRUE(other.insert(1, "x"));
    // True for i = 0, 3, ..., 18, so seven of the twenty rounds also delete inside the text and
    // break up what the appends would merge.
    if (i % 3 == 0) {
      ASSERT_TRUE(t.remove(2, 2));
    }
    a.commit();
  }
  ASSERT_TRUE(b.get_text("t").insert(0, "b's"));
  b.commit();
  // Brings a second author's text into the log, so that it no longer consists of a's edits alone.
  exchange(b, a);
  ASSERT_TRUE(t.insert(3, "same"));
  ASSERT_TRUE(other.insert(0, "same"));  // the same bytes in two arenas
  a.commit();
  const std::string snapshot = *a.export_snapshot();
  Document c(3);
  ASSERT_TRUE(c.import(snapshot));
  // Compares bytes, which is stricter than comparing values: a differently split or ordered log
  // could still produce the same JSON.
  EXPECT_EQ(*c.export_snapshot(), snapshot);
  const Counter end = a.next_counter();
  // Starts at the beginning, in the middle and at the very last counter; 5 falls within the first
  // insert, which has eleven characters and uses one counter for each.
  for (Counter from : {0, 5, end / 2, end - 1})
    EXPECT_EQ(*c.export_updates(1, from, end), *a.export_updates(1, from, end)) << from;
  EXPECT_EQ(json_of(c), json_of(a));
}

TEST(CrdtExport, SnapshotRoundTripAndMeta) {
  Document a(1), b(2);
  ASSERT_TRUE(a.get_text("t").insert(0, "abc"));
  a.commit();
  exchange(a, b);
  ASSERT_TRUE(b.get_list("l").push(Value("x")));
  b.commit();
  // Taken from b, which by now holds its own edit and a's, so the snapshot covers two peers.
  auto snap = exchange(b, a);
  auto meta = decode_blob_meta(snap);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kind, BlobKind::snapshot);
  // A snapshot reaches back to the beginning, so it has no start version, and its end is the
  // exporter's full version.
  EXPECT_TRUE(meta->start.empty());
  EXPECT_EQ(meta->end, b.version());
  EXPECT_EQ(a.version(), b.version());
  EXPECT_EQ(json_of(a), json_of(b));
  // Importing again changes nothing and applies nothing.
  auto again = a.import(snap);
  ASSERT_TRUE(again);
  // An empty span set is how a caller can tell that a blob brought nothing new.
  EXPECT_TRUE(again->applied.empty());

  Document fresh(3);
  ASSERT_TRUE(fresh.import(snap));
  EXPECT_EQ(json_of(fresh), json_of(b));
  EXPECT_EQ(fresh.export_snapshot()->size(), snap.size());
}

TEST(CrdtExport, BodiesPackedPastTheInflationBoundAreStoredRawAndStayImportable) {
  // A body that deflates far better than importers accept is written raw; an ordinary one is
  // written deflated.
  struct Case {
    std::string text;
    bool deflated;
  };
  std::string varied;
  // 7919 shares no factor with 1000, so the 400 numbers differ: 0, 919, 838, 757 and so on. That
  // leaves the text compressible, but far less than one repeated letter.
  for (int i = 0; i < 400; ++i) varied += "line " + std::to_string(i * 7919 % 1000) + "\n";
  for (const Case& c : {Case{std::string(200000, 'a'), false}, Case{varied, true}}) {
    Document doc(1);
    ASSERT_TRUE(doc.get_text("t").insert(0, c.text));
    auto snap = *doc.export_snapshot();
    auto parts = testing::open_blob(snap);
    ASSERT_TRUE(parts);
    // Looks at the flag in the blob itself, since importing gives the same text either way.
    EXPECT_EQ((parts->flags & testing::kCompressedFlag) != 0, c.deflated);
    Document copy(2);
    auto st = copy.import(snap);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(copy.get_text("t").to_string(), c.text);
  }
}

TEST(CrdtExport, ChecksumAndCorruptionAreErrors) {
  Document a(1);
  ASSERT_TRUE(a.get_text("t").insert(0, "abc"));
  auto snap = *a.export_snapshot();
  std::string flipped = snap;
  // Flips a single bit in the last byte and leaves the rest of the blob as it was.
  flipped.back() ^= 0x01;
  auto st = Document(2).import(flipped);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, CrdtErrorCode::checksum_mismatch);
  // The metadata is still readable when the checksum is skipped, and refused when it is verified.
  EXPECT_TRUE(decode_blob_meta(flipped, ChecksumCheck::skip));
  EXPECT_FALSE(decode_blob_meta(flipped, ChecksumCheck::verify));
  std::string future = snap;
  // A changed version byte must be reported as an unsupported version, and not as corruption or
  // malformed input.
  future[4] = 9;
  EXPECT_EQ(Document(2).import(future).error().code, CrdtErrorCode::unsupported_version);
  EXPECT_EQ(Document(2).import("nonsense").error().code, CrdtErrorCode::malformed);
}

TEST(CrdtPeer, PeerIdChangeStartsAtThatPeersCounter) {
  Document doc(1);
  ASSERT_TRUE(doc.get_text("t").insert(0, "ab"));
  doc.set_peer_id(2);
  EXPECT_EQ(doc.peer_id(), 2u);
  // The switch has committed "ab" under peer 1. Peer 2 has written nothing yet, so its counters
  // begin at 0.
  EXPECT_EQ(doc.next_counter(), 0);
  ASSERT_TRUE(doc.get_text("t").insert(2, "c"));
  auto v = doc.version();
  EXPECT_EQ(v.get(1), 2);
  EXPECT_EQ(v.get(2), 1);
  Document copy(3);
  ASSERT_TRUE(copy.import(*doc.export_snapshot()));
  EXPECT_EQ(copy.get_text("t").to_string(), "abc");
  copy.set_peer_id(1);
  // Taking on peer 1 continues after its two known counters; starting again at 0 would give new
  // edits the ids of old ones.
  EXPECT_EQ(copy.next_counter(), 2);
}

TEST(CrdtEvents, LocalUpdatesAndEventsWithPaths) {
  Document a(1), b(2);
  std::vector<std::string> updates;
  auto sub_updates = a.subscribe_local_update([&](std::string_view u) {
    // Copies the bytes, because a string_view does not own what it points at.
    updates.emplace_back(u);
    return true;
  });
  std::vector<DocEvent> events;
  auto sub_events = b.subscribe([&](const DocEvent& e) { events.push_back(e); });

  // Builds a chain of list, map, list, map and text, so that the last diff has a path through both
  // kinds of parent.
  auto messages = a.get_list("messages");
  auto msg = messages.insert_container<MapHandle>(0);
  ASSERT_TRUE(msg);
  auto parts = msg->insert_container<ListHandle>("parts");
  ASSERT_TRUE(parts);
  auto part = parts->insert_container<MapHandle>(0);
  ASSERT_TRUE(part);
  auto text = part->insert_container<TextHandle>("text");
  ASSERT_TRUE(text && text->append("hi"));
  a.commit("first");
  // There is nothing to commit, so despite its origin label no second update arrives.
  a.commit("empty commit sends nothing");
  ASSERT_EQ(updates.size(), 1u);
  // The update's metadata names the counters of this commit: [0, next counter) of peer 1.
  auto meta = decode_blob_meta(updates[0], ChecksumCheck::skip);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kind, BlobKind::update);
  EXPECT_EQ(meta->start.get(1), 0);
  EXPECT_EQ(meta->end.get(1), a.next_counter());
  EXPECT_EQ(meta->end.entries().size(), 1u);

  ASSERT_TRUE(b.import(updates[0], "rovedizi:transcript-replay"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].trigger, EventTrigger::import);
  EXPECT_EQ(events[0].origin, "rovedizi:transcript-replay");
  const ContainerDiff* text_diff = nullptr;
  // Searches by target, so the test does not depend on the order of the diffs.
  for (auto& d : events[0].diffs)
    if (d.target == text->id()) text_diff = &d;
  ASSERT_NE(text_diff, nullptr);
  // Five steps: the root, the message, its parts, the one part and the text. The first step's
  // index is the root's name; the others give the key or the position in the parent.
  ASSERT_EQ(text_diff->path.size(), 5u);
  EXPECT_EQ(text_diff->path[0].container, ContainerId::make_root("messages", ContainerType::list));
  EXPECT_EQ(std::get<std::string>(text_diff->path[0].index), "messages");
  EXPECT_EQ(text_diff->path[1].container, msg->id());
  EXPECT_EQ(std::get<std::size_t>(text_diff->path[1].index), 0u);
  EXPECT_EQ(std::get<std::string>(text_diff->path[2].index), "parts");
  EXPECT_EQ(text_diff->path[3].container, part->id());
  EXPECT_EQ(std::get<std::string>(text_diff->path[4].index), "text");

  std::vector<DocEvent> local_events;
  auto sub_local = a.subscribe([&](const DocEvent& e) { local_events.push_back(e); });
  ASSERT_TRUE(text->append("!"));
  a.commit("typing");
  ASSERT_EQ(local_events.size(), 1u);
  EXPECT_EQ(local_events[0].trigger, EventTrigger::local);
  EXPECT_EQ(local_events[0].origin, "typing");
  // The next commit must leave the count at one, although the Subscription object still exists.
  sub_local.unsubscribe();
  ASSERT_TRUE(text->append("?"));
  a.commit();
  EXPECT_EQ(local_events.size(), 1u);

  // A callback returning false ends its subscription.
  int calls = 0;
  // The first call raises calls to 1, and 1 < 1 is false, so the subscription ends at once and the
  // second commit does not reach it.
  auto once = a.subscribe_local_update([&](std::string_view) { return ++calls < 1; });
  ASSERT_TRUE(text->append("x"));
  a.commit();
  ASSERT_TRUE(text->append("y"));
  a.commit();
  EXPECT_EQ(calls, 1);
}

// A list's diff says how many of its first elements an edit left in place, on the editing
// document and on a replica importing the edit, for every kind of list edit; other containers'
// diffs say nothing of it.
TEST(CrdtEvents, AListDiffKeepsThePrefixItsEditsLeftInPlace) {
  // Each case sets one of the two edit functions and leaves the other empty; `kept` is the prefix
  // length expected on both documents.
  struct Case {
    const char* name;
    ContainerType type;
    std::function<void(ListHandle&)> list_edit;
    std::function<void(MovableListHandle&)> movable_edit;
    std::size_t kept;
  };
  using L = ListHandle;
  using M = MovableListHandle;
  // The lists start with ten elements. An edit at index i keeps the i before it, several edits
  // keep up to the lowest index touched (8 and 4 give 4), and a move keeps up to the lower of its
  // two ends (7 to 2 gives 2, 3 to 9 gives 3).
  const std::vector<Case> cases = {
      {"an append", ContainerType::list, [](L& l) { ASSERT_TRUE(l.insert(10, Value(1))); }, {}, 10},
      {"an insert", ContainerType::list, [](L& l) { ASSERT_TRUE(l.insert(3, Value(1))); }, {}, 3},
      {"a removal", ContainerType::list, [](L& l) { ASSERT_TRUE(l.remove(5)); }, {}, 5},
      {"a removal of several",
       ContainerType::list,
       [](L& l) { ASSERT_TRUE(l.remove(6, 3)); },
       {},
       6},
      {"two edits in one commit",
       ContainerType::list,
       [](L& l) {
         ASSERT_TRUE(l.insert(8, Value(1)));
         ASSERT_TRUE(l.remove(4));
       },
       {},
       4},
      {"a child container appended",
       ContainerType::list,
       [](L& l) { ASSERT_TRUE(l.insert_container<MapHandle>(10)); },
       {},
       10},
      {"a move down", ContainerType::movable_list, {}, [](M& l) { ASSERT_TRUE(l.move(7, 2)); }, 2},
      {"a move up", ContainerType::movable_list, {}, [](M& l) { ASSERT_TRUE(l.move(3, 9)); }, 3},
      {"a removal from a movable list",
       ContainerType::movable_list,
       {},
       [](M& l) { ASSERT_TRUE(l.remove(6)); },
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document a(1), b(2);
    std::vector<std::string> updates;
    auto sub_updates = a.subscribe_local_update([&](std::string_view u) {
      updates.emplace_back(u);
      return true;
    });
    auto list = a.get_list("l");
    auto movable = a.get_movable_list("m");
    auto note = a.get_map("note");
    for (std::int64_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(c.type == ContainerType::list ? list.insert(list.size(), Value(i))
                                                : movable.insert(movable.size(), Value(i)));
    }
    // Commits and transfers the filling before the event subscriptions exist, so that each side
    // later records the tested edit alone.
    a.commit();
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_TRUE(b.import(updates[0]));
    std::vector<DocEvent> local, imported;
    auto on_a = a.subscribe([&](const DocEvent& e) { local.push_back(e); });
    auto on_b = b.subscribe([&](const DocEvent& e) { imported.push_back(e); });
    if (c.list_edit) c.list_edit(list);
    if (c.movable_edit) c.movable_edit(movable);
    // Adds a map edit to the same commit, so there is also a diff of another container whose
    // kept_prefix must be empty.
    ASSERT_TRUE(note.insert("k", Value(1)));
    a.commit();
    ASSERT_EQ(updates.size(), 2u);
    ASSERT_TRUE(b.import(updates[1]));
    const ContainerId edited = c.type == ContainerType::list ? list.id() : movable.id();
    for (const auto* events : {&local, &imported}) {
      ASSERT_EQ(events->size(), 1u);
      bool seen = false;
      for (const auto& d : events->front().diffs) {
        if (d.target == edited) {
          seen = true;
          EXPECT_EQ(d.kept_prefix, std::optional<std::size_t>(c.kept));
        } else {
          EXPECT_EQ(d.kept_prefix, std::nullopt);
        }
      }
      // Without this the loop would pass even if the edited list had no diff at all.
      EXPECT_TRUE(seen);
    }
  }
}

TEST(CrdtEvents, HeldNotificationsRunInOrderWhenTheOutermostHoldEnds) {
  Document doc(1);
  std::vector<std::string> seen;
  auto updates = doc.subscribe_local_update([&](std::string_view) {
    seen.push_back("update");
    return true;
  });
  auto events = doc.subscribe([&](const DocEvent& e) { seen.push_back(e.origin); });
  {
    auto outer = doc.hold_notifications();
    {
      // A second hold on the same thread only raises the depth to 2. Its end at the inner brace
      // brings it back to 1 and delivers nothing.
      auto inner = doc.hold_notifications();
      ASSERT_TRUE(doc.get_map("m").insert("a", Value(1)));
      doc.commit("first");
    }
    ASSERT_TRUE(doc.get_map("m").insert("b", Value(2)));
    doc.commit("second");
    EXPECT_TRUE(seen.empty());
    // This commit belongs to a thread without a hold, so its callbacks run at once, ahead of the
    // two commits made earlier. Joining before `seen` is read keeps the two threads from using it
    // at the same time.
    std::thread other([&] {
      ASSERT_TRUE(doc.get_map("m").insert("c", Value(3)));
      doc.commit("other");
    });
    other.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"update", "other"}));
  }
  // The held calls follow in commit order, and for each commit the update comes before the event.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"update", "other", "update", "first", "update", "second"}));
  // Without a hold, calls run at once again.
  ASSERT_TRUE(doc.get_map("m").insert("d", Value(4)));
  doc.commit("after");
  EXPECT_EQ(seen.back(), "after");
}

// A change is in the version before its event has been through the subscribers: the count says
// which events are still on their way (held back, or being delivered).
TEST(CrdtEvents, UndeliveredEventsCountUntilEverySubscriberRan) {
  Document doc(1);
  std::vector<std::uint64_t> during;
  auto events = doc.subscribe([&](const DocEvent&) { during.push_back(doc.undelivered_events()); });
  {
    auto hold = doc.hold_notifications();
    ASSERT_TRUE(doc.get_map("m").insert("a", Value(1)));
    doc.commit("first");
    // An empty commit produces no event, so it must not raise the count.
    doc.commit("empty");
    ASSERT_TRUE(doc.get_map("m").insert("b", Value(2)));
    EXPECT_EQ(doc.undelivered_events(), 1u);  // the open edit makes no event yet
    (void)doc.version();
    // version() commits the open edit first, which adds the second held event.
    EXPECT_EQ(doc.undelivered_events(), 2u);
  }
  // An event still counts while its own callback runs, so the first callback sees both events and
  // the second sees one; the count reaches zero after that.
  EXPECT_EQ(during, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(doc.undelivered_events(), 0u);
}

TEST(CrdtEvents, SubscribersMayReadTheDocument) {
  Document doc(1);
  std::string seen;
  // Calls back into the same document from inside the subscriber, and finds the text that the
  // commit has just settled.
  auto sub = doc.subscribe([&](const DocEvent&) { seen = doc.get_text("t").to_string(); });
  ASSERT_TRUE(doc.get_text("t").insert(0, "abc"));
  doc.commit();
  EXPECT_EQ(seen, "abc");
}

}  // namespace
}  // namespace rovedizi::crdt
