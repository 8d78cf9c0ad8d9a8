/*
 * Checks harness kinds against names, error texts and JSON shapes written out in full here, not
 * taken from the code under test. The first test walks the kinds through writing and reading back;
 * the next ones add near-miss names and odd shapes, with the exact message for those that must
 * fail. Because the expected values are fixed, a reordered or renamed kind shows up as a failure.
 */
#include "proto/harness_kind.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace rovedizi::proto {
namespace {

// The list follows table order, so a new or renamed wire name changes this tail of the
// unknown-variant message.
const std::string kExpected =
    ", expected one of `claude-code`, `codex`, `cursor`, `devin`, `grok`, `hermes`, `pi`, "
    "`opencode`, `antigravity`, `mock`";

TEST(HarnessKind, EveryMemberRoundTripsThroughItsWireName) {
  const char* wire[] = {"claude-code", "codex", "cursor",   "devin",       "grok",
                        "hermes",      "pi",    "opencode", "antigravity", "mock"};
  const char* member[] = {"ClaudeCode", "Codex", "Cursor",   "Devin",       "Grok",
                          "Hermes",     "Pi",    "Opencode", "Antigravity", "Mock"};
  for (std::size_t i = 0; i < HarnessKind::kCount; ++i) {
    auto kind = HarnessKind::all()[i];
    // Pins the number as well as the name: index 6 must stay pi, since buffered records may hold
    // the bare index.
    EXPECT_EQ(kind.index(), i);
    EXPECT_EQ(kind.wire_name(), wire[i]);
    EXPECT_EQ(kind.member_name(), member[i]);
    EXPECT_EQ(kind.serialize(), "\"" + std::string(wire[i]) + "\"");
    auto back = HarnessKind::deserialize(boost::json::parse(kind.serialize()));
    ASSERT_TRUE(back.has_value()) << wire[i];
    EXPECT_EQ(*back, kind);
    EXPECT_EQ(HarnessKind::parse(wire[i]).value(), kind);
  }
  EXPECT_EQ(HarnessKind(HarnessKind::ClaudeCode).serialize(), "\"claude-code\"");
  EXPECT_EQ(HarnessKind(HarnessKind::Opencode).member_name(), "Opencode");
}

TEST(HarnessKind, NearMissNamesAreUnknown) {
  // Wrong case, a changed separator and surrounding blanks all fail, since the match is on the
  // whole text. Member names such as "Codex" fail too.
  for (std::string_view text :
       {"Pi", "PI", "claude_code", "claudecode", "open-code", "", "Codex", " codex", "codex\n"}) {
    auto kind = HarnessKind::parse(text);
    ASSERT_FALSE(kind.has_value()) << text;
    EXPECT_EQ(kind.error().code, HarnessKindError::Code::UnknownVariant);
    EXPECT_EQ(kind.error().message, "unknown variant `" + std::string(text) + "`" + kExpected);
    EXPECT_FALSE(HarnessKind::from_wire_name(text).has_value());
  }
  EXPECT_EQ(HarnessKind::from_wire_name("mock"), HarnessKind(HarnessKind::Mock));
}

TEST(HarnessKind, FieldShapes) {
  struct Case {
    const char* json;
    bool buffered;
    std::optional<HarnessKind> kind;
    const char* error;  // exact message when no kind
  };
  // The same text can pass one reader and fail the other: {"codex":{}} and 6 are accepted only
  // when buffered. 10 is the first index past the end, and -1 shows that a negative number gets
  // the range message rather than a type error.
  const Case cases[] = {
      {R"({"codex":null})", false, HarnessKind::Codex, nullptr},
      {R"({"codex":null})", true, HarnessKind::Codex, nullptr},
      {R"({"codex":{}})", true, HarnessKind::Codex, nullptr},
      {R"({"codex":{}})", false, std::nullopt, "invalid type: map, expected unit variant"},
      {R"({"codex":1})", false, std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({"codex":null,"pi":null})", true, std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({})", true, std::nullopt, "invalid value: map, expected map with a single key"},
      {"6", true, HarnessKind::Pi, nullptr},
      {"0", true, HarnessKind::ClaudeCode, nullptr},
      {"10", true, std::nullopt, "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"-1", true, std::nullopt, "invalid value: integer `-1`, expected variant index 0 <= i < 10"},
      {"6", false, std::nullopt, "invalid type: integer `6`, expected string or map"},
      {"true", true, std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {"[]", true, std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto value = boost::json::parse(c.json);
    auto kind = c.buffered ? HarnessKind::read_field(value) : HarnessKind::deserialize(value);
    if (c.kind) {
      // Asserts rather than expects, because the next line reads the kind, which a failed result
      // does not hold.
      ASSERT_TRUE(kind.has_value()) << c.json << ": " << kind.error().message;
      EXPECT_EQ(*kind, *c.kind) << c.json;
    } else {
      ASSERT_FALSE(kind.has_value()) << c.json;
      EXPECT_EQ(kind.error().message, c.error) << c.json;
    }
  }
  // The null value is fine here; the capital letter alone makes the key unknown.
  auto unknown = HarnessKind::deserialize(boost::json::parse(R"({"Codex":null})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, HarnessKindError::Code::UnknownVariant);
}

TEST(HarnessKind, WritesItselfAsAValue) {
  EXPECT_EQ(HarnessKind(HarnessKind::Grok).to_value(), boost::json::value("grok"));
}

}  // namespace
}  // namespace rovedizi::proto
