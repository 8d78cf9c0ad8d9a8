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
  return {JsonKind::other, {}};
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
      {R"({"kind":"y","a":{"b":"one"}})", false},          // the required string differs
      {R"({"kind":null})", false},                         // ... or is not a string
      {R"({"a":{"b":"one"}})", false},                     // ... or is absent
      {R"({"kind":"x","a":{"b":"1","b":"2"}})", false},    // repeated key
      {R"({"kind":"x","z":{"q":1,"\u0071":2}})", false},   // repeated key off the paths
      {R"({"kind":"x","z":0.5})", false},                  // a fraction
      {R"({"kind":"x","z":[[[[[[[[[1]]]]]]]]]})", false},  // deeper than 8
      {R"({"kind":"x",})", false},
      {R"({"kind":"x"}{})", false},
      {"{\"kind\":\"x\",\"a\":\"\xC0\xAF\"}", false},
      {R"({"kind":"x","a":"\udc00"})", false},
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
    }
  }
}

}  // namespace
}  // namespace rovedizi::util
