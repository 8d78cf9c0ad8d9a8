#include "util/json_pick.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "util/json_read.h"

namespace rovedizi::util {
namespace {

// The kind and text the tree holds at `keys`, read the way the picker reports it.
JsonPicked from_tree(const boost::json::value& root, const std::vector<std::string>& keys) {
  const boost::json::value* at = &root;
  for (const auto& key : keys) {
    const auto* object = at->if_object();
    if (!object) return {};
    auto it = object->find(key);
    if (it == object->end()) return {};
    at = &it->value();
  }
  if (at->is_null()) return {JsonKind::null, {}};
  if (const auto* s = at->if_string()) return {JsonKind::string, std::string(*s)};
  if (at->is_object()) return {JsonKind::object, {}};
  if (const auto* i = at->if_int64()) return {JsonKind::int64, {}, *i};
  if (const auto* u = at->if_uint64()) return {JsonKind::uint64, {}, 0, *u};
  return {JsonKind::other, {}};
}

// The tree cut down to `paths` as `json_pick_tree` should give it: none where a member on the
// way is an array, a boolean or a fraction.
std::optional<boost::json::value> cut_tree(const boost::json::value& root,
                                           const std::vector<std::vector<std::string>>& paths) {
  if (!root.is_object()) return std::nullopt;
  boost::json::value cut = boost::json::object();
  for (const auto& path : paths) {
    const boost::json::value* at = &root;
    boost::json::value* into = &cut;
    for (const auto& key : path) {
      const auto* object = at->if_object();
      if (!object) break;
      auto it = object->find(key);
      if (it == object->end()) break;
      at = &it->value();
      boost::json::value& slot = into->as_object()[key];
      if (at->is_object()) {
        if (!slot.is_object()) slot.emplace_object();
        into = &slot;
        continue;
      }
      if (at->is_array() || at->is_bool() || at->is_double()) return std::nullopt;
      slot = *at;
      break;
    }
  }
  return cut;
}

// Every text the picker reads, json_parse reads too, and each path holds what the tree holds
// there; texts json_parse refuses are never picked.
TEST(JsonPick, PicksWhatTheTreeHoldsAndNothingTheReaderRefuses) {
  const std::vector<std::vector<std::string>> paths = {{"kind"}, {"a"}, {"a", "b"}, {"a", "c"}};
  const JsonPickShape shape({{paths[0], "x"},
                             {paths[1], std::nullopt},
                             {paths[2], std::nullopt},
                             {paths[3], std::nullopt}},
                            8);
  struct Case {
    const char* text;
    bool picked;
  };
  const Case cases[] = {
      {R"({"kind":"x","a":{"b":"one","c":null}})", true},
      {R"({"a":{"c":[1,{"b":"no"}],"b":"t\u00e9\"x"},"kind":"x"})", true},
      {R"({"kind":"x","a":"flat"})", true},
      {R"({"kind":"x","a":{"b":true,"c":{"d":1}},"z":[null,-3,"s"]})", true},
      {R"({"kind":"x"})", true},
      {R"({"kind":"x","a":{"b":-7,"c":18446744073709551615,"z":{"b":1}}})", true},
      {R"({"a":{"b":9223372036854775807,"c":-0},"kind":"x"})", true},
      {R"({"kind":"x","a":null})", true},
      {R"({"kind":"x","a":12})", true},
      {R"({"kind":"x","a":[{"b":"in an array"}]})", true},
      {R"({"kind":"x","a":{"b":{"deeper":"kept out"},"c":"\ud83d\ude00"}})", true},
      {R"({"kind":"y","a":{"b":"one"}})", false},              // the required string differs
      {R"({"kind":null})", false},                             // ... or is not a string
      {R"({"a":{"b":"one"}})", false},                         // ... or is absent
      {R"({"kind":"x","a":{"b":"1","b":"2"}})", false},        // repeated key
      {R"({"kind":"x","z":{"q":1,"\u0071":2}})", false},       // repeated key off the paths
      {R"({"kind":"x","z":{"\u0071":1,"q":2}})", false},       // ... escaped first
      {R"({"kind":"x","z":{"\u0071":1,"\u0071":2}})", false},  // ... escaped both times
      {R"({"kind":"x","":1,"":2})", false},                    // ... empty
      {R"({"kind":"x","":1,"z":{"":2}})", true},               // empty, once per object
      {R"({"\u006bind":"x","\u0061":{"\u0062":"by escaped keys","c":1}})", true},
      {R"({"kind":"x","z":{"\u0071":{"\u0072":1},"r":{"\u0071":2}},"\u0072":3})", true},
      {R"({"kind":"x","z":{"q":{"r":1}},"a":{"b":"q","\u0062":"again"}})", false},
      {R"({"kind":"x","z":0.5})", false},                  // a fraction
      {R"({"kind":"x","z":[[[[[[[[[1]]]]]]]]]})", false},  // deeper than 8
      {R"({"kind":"x",})", false},
      {R"({"kind":"x"}{})", false},
      {"{\"kind\":\"x\",\"a\":\"\xC0\xAF\"}", false},
      {R"({"kind":"x","a":"\udc00"})", false},
      // Keys alike in length and at both ends are still told apart.
      {R"({"kand":"y","kind":"x","a":{"c":1,"b":"one"}})", true},
      {R"({"kind":"x","kand":1,"kond":2,"a":{"bb":"no","b":"yes"}})", true},
  };
  for (const auto& c : cases) {
    std::array<JsonPicked, 4> out;
    const bool picked = json_pick(c.text, shape, out);
    EXPECT_EQ(picked, c.picked) << c.text;
    if (!picked) continue;
    JsonReadOptions options;
    options.max_depth = 8;
    auto tree = json_parse(c.text, options);
    ASSERT_TRUE(tree) << c.text;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      JsonPicked want = from_tree(*tree, paths[i]);
      EXPECT_EQ(out[i].kind, want.kind) << c.text << " path " << i;
      EXPECT_EQ(out[i].text, want.text) << c.text << " path " << i;
      EXPECT_EQ(out[i].int64, want.int64) << c.text << " path " << i;
      EXPECT_EQ(out[i].uint64, want.uint64) << c.text << " path " << i;
    }
  }
}

// A shape that reads past fractions off its paths reads what the tree reads, and leaves to the
// full reader those on its paths and those the full reader refuses.
TEST(JsonPick, FractionsOffThePathsAreReadWhereTheShapeSaysSo) {
  const std::vector<std::vector<std::string>> paths = {{"kind"}, {"a", "b"}};
  const JsonPickShape strict({{paths[0], "x"}, {paths[1], std::nullopt}}, 8);
  const JsonPickShape past({{paths[0], "x"}, {paths[1], std::nullopt}}, 8,
                           JsonPickFractions::off_paths);
  struct Case {
    const char* text;
    bool picked_past;
  };
  const Case cases[] = {
      {R"({"kind":"x","z":0.5,"y":[2.5e3,-0.0,1e-400],"a":{"b":"one","c":-1.5E-10}})", true},
      {R"({"usage":{"cost":{"total":0.000375}},"kind":"x"})", true},
      {R"({"kind":"x","a":{"b":0.5}})", false},  // on a path
      {R"({"kind":"x","z":1e400})", false},      // too large for a double
      {R"({"kind":"x","z":-1.8e308})", false},
      {R"({"kind":"x","z":1.5,"z":2})", false},  // repeated key
  };
  for (const auto& c : cases) {
    std::array<JsonPicked, 2> out;
    EXPECT_FALSE(json_pick(c.text, strict, out)) << c.text;
    const bool picked = json_pick(c.text, past, out);
    EXPECT_EQ(picked, c.picked_past) << c.text;
    JsonReadOptions options;
    options.max_depth = 8;
    auto tree = json_parse(c.text, options);
    if (!picked) continue;
    ASSERT_TRUE(tree) << c.text;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      JsonPicked want = from_tree(*tree, paths[i]);
      EXPECT_EQ(out[i].kind, want.kind) << c.text << " path " << i;
      EXPECT_EQ(out[i].text, want.text) << c.text << " path " << i;
    }
  }
}

// The cut tree holds what the whole tree holds on the paths, and nothing else; texts the picker
// gives up on, and members the cut tree cannot show, give none.
TEST(JsonPick, CutTreeHoldsTheTreesMembersOnThePaths) {
  const std::vector<std::vector<std::string>> paths = {{"kind"}, {"a", "b"}, {"a", "c"}, {"n"}};
  const JsonPickShape shape({{paths[0], "x"},
                             {paths[1], std::nullopt},
                             {paths[2], std::nullopt},
                             {paths[3], std::nullopt}},
                            8);
  const char* texts[] = {
      R"({"kind":"x","a":{"b":"one","c":null},"n":3})",
      R"({"n":-1,"kind":"x","a":{"z":[1,2],"c":{"q":"off the paths"},"b":"\u00e9\n"}})",
      R"({"kind":"x","a":"flat","n":18446744073709551615})",
      R"({"kind":"x","a":null})",
      R"({"kind":"x","a":7,"extra":{"kind":"y"}})",
      R"({"kind":"x"})",
      R"({"kind":"x","a":[{"b":"one"}]})",      // an array on the way
      R"({"kind":"x","a":{"b":true}})",         // a boolean on a path
      R"({"kind":"x","n":[]})",                 // an array on a path
      R"({"kind":"x","a":{"b":"1","b":"2"}})",  // given up on
      R"({"kind":"y","a":{"b":"one"}})",
      R"({"kind":"x","n":1.5})",
      R"({"kind":"x","a":{"b":"one","cost":0.25},"usage":[1.5e-3]})",
      "{\"kind\":\"x\",\"a\":{\"b\":\"\xFF\"}}",
      R"(["kind","x"])",
  };
  for (const char* text : texts) {
    auto cut = json_pick_tree(text, shape);
    JsonReadOptions options;
    options.max_depth = 8;
    auto tree = json_parse(text, options);
    std::array<JsonPicked, 4> out;
    const bool picked = json_pick(text, shape, out);
    std::optional<boost::json::value> want;
    if (picked) {
      ASSERT_TRUE(tree) << text;
      want = cut_tree(*tree, paths);
    }
    EXPECT_EQ(cut.has_value(), want.has_value()) << text;
    if (cut && want) {
      EXPECT_EQ(*cut, *want) << text;
    }
  }
}

}  // namespace
}  // namespace rovedizi::util
