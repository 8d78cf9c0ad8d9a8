// The writer's shared rules: absent-value styles, numbers, times, bytes, maps, tags and the
// failure text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include "engine/wire/rpc_types/testing/support.h"
#include "engine/wire/rpc_types/writer_impl.h"

namespace rovedizi::rpc_types {
namespace {

using namespace std::chrono;
using testing::written;

// Holds one field per absent-value style, with the plain `id` in front so that a key is written
// even when the rest are absent.
struct Styles {
  std::string id;
  Omitted<std::string> omitted;
  OrNull<std::string> orNull;
  OmittedIfEmpty<std::vector<std::string>> capabilities;
  TrueOnly uncaught;
  Omitted<double> ratio;
};
// This list decides what is written and in which order; a member missing from it would be silently
// left out of the JSON.
BOOST_DESCRIBE_STRUCT(Styles, (), (id, omitted, orNull, capabilities, uncaught, ratio))

struct Written {
  // Static constants are not among the described members; the writer finds them by name and puts
  // the pair ahead of the fields.
  static constexpr std::string_view tag_key = "status";
  static constexpr std::string_view tag = "written";
  // Declared in reverse alphabetical order, so a writer that sorted its keys would fail the test.
  std::string zebra;
  std::string apple;
};
struct Conflict {
  static constexpr std::string_view tag_key = "status";
  static constexpr std::string_view tag = "conflict";
};
// `Conflict` has an empty member list but still has to be described, since the writer accepts a
// plain struct only through its description.
BOOST_DESCRIBE_STRUCT(Written, (), (zebra, apple))
BOOST_DESCRIBE_STRUCT(Conflict, (), ())

struct Values {
  std::int64_t negative = 0;
  std::uint64_t big = 0;
  float narrow = 0;
  double wide = 0;
  // Has no initializer because a default time_point is already the epoch, which gives
  // 1970-01-01T00:00:00Z below.
  system_clock::time_point at;
  Bytes png;
};
BOOST_DESCRIBE_STRUCT(Values, (), (negative, big, narrow, wide, at, png))

TEST(ResultWriter, AbsentValueStyles) {
  EXPECT_EQ(written(Styles{}), R"({"id":"","orNull":null})");
  Styles all;
  all.id = "x";
  all.omitted = "o";
  all.orNull = "n";
  all.capabilities.push_back("c");
  all.uncaught = true;
  all.ratio = 0.5;
  EXPECT_EQ(
      written(all),
      R"({"id":"x","omitted":"o","orNull":"n","capabilities":["c"],"uncaught":true,"ratio":0.5})");
  // Presence and value are separate: the optional holds a NaN, so the key is kept and the number
  // becomes null, whereas an empty `ratio` drops the key.
  Styles nan;
  nan.ratio = std::nan("");
  EXPECT_EQ(written(nan), R"({"id":"","orNull":null,"ratio":null})");
}

TEST(ResultWriter, TagFirstAndDeclarationOrder) {
  using Union = std::variant<Written, Conflict>;
  EXPECT_EQ(written(Union{Written{"z", "a"}}), R"({"status":"written","zebra":"z","apple":"a"})");
  EXPECT_EQ(written(Union{Conflict{}}), R"({"status":"conflict"})");
}

TEST(ResultWriter, NumbersTimesAndBytes) {
  // The fraction grows in groups of three digits: 120ms gives .120 with its zero kept, 1ns needs
  // all nine digits, and whole seconds have no fraction. The 1ns case needs a clock that counts in
  // nanoseconds, as a finer duration does not convert implicitly to a coarser one.
  struct Case {
    system_clock::time_point at;
    std::string_view text;
  } times[] = {
      {sys_days{2026y / 3 / 4} + 5h + 6min + 7s, "2026-03-04T05:06:07Z"},
      {sys_days{2026y / 3 / 4} + 500ms, "2026-03-04T00:00:00.500Z"},
      {sys_days{2026y / 3 / 4} + 123456us, "2026-03-04T00:00:00.123456Z"},
      {sys_days{2026y / 3 / 4} + 1ns, "2026-03-04T00:00:00.000000001Z"},
      {sys_days{2026y / 3 / 4} + 120ms, "2026-03-04T00:00:00.120Z"},
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : times) {
    Values v;
    v.at = c.at;
    auto text = written(v);
    // Searches for the `at` member alone, so the other fields' defaults do not matter here.
    EXPECT_NE(text.find("\"at\":\"" + std::string(c.text) + "\""), std::string::npos) << text;
  }
  Values v;
  v.negative = -42;
  // The largest value has 20 digits, which fits the writer's 24-character buffer.
  v.big = std::numeric_limits<std::uint64_t>::max();
  // The float is widened to double before printing, so 0.1f shows the digits of its nearest float,
  // 0.10000000149011612.
  v.narrow = 0.1f;
  v.wide = std::numeric_limits<double>::infinity();
  // The explicit length takes exactly four bytes; Base64 turns three into `iVBO` and the remaining
  // one into `Rw==`.
  v.png.data = std::string("\x89PNG", 4);
  EXPECT_EQ(written(v),
            R"({"negative":-42,"big":18446744073709551615,"narrow":0.10000000149011612,)"
            R"("wide":null,"at":"1970-01-01T00:00:00Z","png":"iVBORw=="})");
}

TEST(ResultWriter, BareValuesMapsAndFailure) {
  EXPECT_EQ(written(std::optional<std::string>{}), "null");
  EXPECT_EQ(written(std::optional<std::string>{"o/r"}), R"("o/r")");
  EXPECT_EQ(written(std::vector<std::string>{}), "[]");
  EXPECT_EQ(written(std::unordered_map<std::string, std::string>{}), "{}");
  // A list of pairs is written as an object in list order, so "b" stays ahead of "a", unlike in a
  // sorted std::map.
  std::vector<std::pair<std::string, std::string>> ordered{{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(written(ordered), R"({"b":"2","a":"1"})");

  // The map needs an entry: the key type is rejected inside the loop over elements, so an empty
  // map with int keys would be written as `{}`.
  auto failed = write_result(std::map<int, std::string>{{1, "x"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(serialize_error_text(failed.error()), "serialize response: key must be a string");

  auto reply = write_result(testing::json(R"({"ok":true,"n":[1,2.5,"a/b"]})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"ok":true,"n":[1,2.5,"a/b"]})");
  EXPECT_EQ(result_value(*reply).at("ok").as_bool(), true);
}

TEST(ResultWriter, MalformedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The expected counts differ by kind: the cut E2 82 becomes one U+FFFD for both bytes, while C0
  // AF gives two and the surrogate ED A0 80 gives three. The literal after \xFF is split because
  // the hex escape would otherwise take in the "b". Well-formed text, including a U+FFFD already
  // present, stays unchanged.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a" + fffd + "b\""},
      {"cut \xE2\x82", "\"cut " + fffd + "\""},
      {"\xC0\xAF overlong", "\"" + fffd + fffd + " overlong\""},
      {"\xED\xA0\x80 surrogate", "\"" + fffd + fffd + fffd + " surrogate\""},
      {"kept " + fffd, "\"kept " + fffd + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.text), c.written) << c.text;
  }
  // Keys, nested values and a reply built as JSON are written the same way.
  std::vector<std::pair<std::string, std::vector<std::string>>> nested{{"k\x80", {"v\xFE"}}};
  // Replacement runs once over the finished text, so a key and a nested value are both covered.
  EXPECT_EQ(written(nested), "{\"k" + fffd + "\":[\"v" + fffd + "\"]}");
  boost::json::object built;
  built["name"] = "x\xF5y";
  auto reply = write_result(boost::json::value(std::move(built)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{\"name\":\"x" + fffd + "y\"}");
  // Parsing back works because the raw F5 byte is gone; boost::json::parse rejects malformed UTF-8
  // by default.
  EXPECT_EQ(result_value(*reply).at("name").as_string(), "x" + fffd + "y");
}

}  // namespace
}  // namespace rovedizi::rpc_types
