/*
 * Pins the JSON text of automation definitions, triggers, the definitions file, secrets and run
 * records by reading literals and writing them back. Definition and trigger cases go through a
 * parsed JSON value, while the definitions file, secrets and runs are handed to their readers as
 * text. Many refusal tables compare the whole error message, so its wording, and which of several
 * faults is told first, are part of what callers may rely on. Written text is mostly compared as a
 * whole too, which fixes member order and which defaults are spelled out. The cases share no state
 * and can run in any order.
 */
#include "engine/automations/automation.h"

#include <gtest/gtest.h>

#include "engine/automations/defs_file.h"
#include "engine/automations/run_record.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/time.h"

namespace rovedizi::automations {
namespace {

// The result is dereferenced unchecked, so the text must be well-formed JSON. Only faults in the
// shape of a record can be tried through this helper, not broken syntax.
boost::json::value parse(std::string_view text) {
  return *util::json_parse(text);
}

// A successful read gives "ok" rather than touching an error that isn't there, so a case that
// should have been refused shows up as an ordinary mismatch of strings.
std::string read_error(std::string_view text) {
  auto read = read_automation(parse(text));
  return read ? std::string("ok") : to_string(read.error());
}

TEST(AutomationRecord, MinimalDefinitionReadsDefaultsAndWritesInOrder) {
  // Only the name, the project and the harness are given. Every other value checked below has to
  // come from a default.
  auto a = read_automation(parse(R"({"name":"n","projectId":"p","action":{"harness":"codex"}})"));
  ASSERT_TRUE(a) << to_string(a.error());
  EXPECT_TRUE(a->enabled);
  EXPECT_EQ(a->policy.maxConcurrent, 1u);
  EXPECT_EQ(a->policy.queueDepth, 5u);
  EXPECT_TRUE(a->delivery.autoArchiveNoAction);
  // Comparing the whole text also proves what is absent: the unset preflight and model and the
  // empty tools are not written, while the empty triggers list is. A missing id becomes an empty
  // string and missing times become the epoch.
  EXPECT_EQ(util::json_compact(to_value(*a)),
            R"({"id":"","name":"n","enabled":true,"projectId":"p","triggers":[],)"
            R"("action":{"kind":"new_chat","harness":"codex","prompt":"","checkout":"worktree"},)"
            R"("policy":{"maxConcurrent":1,"queueDepth":5,"maxRunsPerHour":20,"timeoutMinutes":60,)"
            R"("catchUp":"latest"},"delivery":{"notify":"findings","autoArchiveNoAction":true},)"
            R"("memory":false,"allowSelfReschedule":false,"createdAt":"1970-01-01T00:00:00Z",)"
            R"("updatedAt":"1970-01-01T00:00:00Z"})");
}

TEST(AutomationRecord, ReaderErrors) {
  // The fragment has neither braces nor a trailing comma. Each case puts "{" before it and starts
  // its own part with a comma, so the name and project are present and cannot be the fault
  // reported.
  const std::string base = R"("name":"n","projectId":"p")";
  // A definition paired with the full message expected for it; "ok" would mean that it was read.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", "missing field `name`"},
      {R"({"name":"n"})", "missing field `projectId`"},
      {"{" + base + R"(,"action":{}})", "missing field `harness`"},
      {"{" + base + R"(,"action":{"harness":"codex","reasoning":"turbo"}})",
       "unknown variant `turbo`, expected one of `minimal`, `low`, `medium`, `high`, `xhigh`, "
       "`max`, `ultra`, `ultracode`, `ultrathink`"},
      {"{" + base + R"(,"action":{"harness":"codex","checkout":"Local"}})",
       "unknown variant `Local`, expected `worktree` or `local`"},
      {"{" + base + R"(,"action":{"harness":"codex"},"policy":{"maxConcurrent":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"action":{"harness":"codex"},"policy":{"queueDepth":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"action":{"harness":"codex"},"policy":null})",
       "invalid type: null, expected struct Policy"},
      {"{" + base + R"(,"action":{"harness":"codex"},"triggers":[{"kind":"weekly"}]})",
       "unknown variant `weekly`, expected one of `schedule`, `git`, `pr`, `linear`, `manual`"},
      {"{" + base + R"(,"action":{"harness":"codex"},"triggers":[{"kind":"git"}]})",
       "missing field `events`"},
      {"{" + base + R"(,"action":{"harness":"codex"},"preflight":{"kind":"script"}})",
       "missing field `command`"},
      {"{" + base +
           R"(,"action":{"harness":"codex"},"preflight":{"kind":"no_open_prs_matching",)"
           R"("filters":[{"field":"title","op":"equals","value":5}]}})",
       "data did not match any variant of untagged enum FilterValue"},
      {"{" + base + R"(,"action":{"harness":"codex"},"triggers":["x"]})",
       "invalid type: string \"x\", expected internally tagged enum Trigger"},
      // Of several faults, the one the input shows first: a bad member in the object's order
      // before any missing field.
      {R"({"projectId":"p","action":{"harness":"codex"},"enabled":"yes","id":5})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"action":5,"projectId":"p"})", "invalid type: integer `5`, expected struct Action"},
      {"{" + base + R"(,"action":{"prompt":7,"harness":"x"}})",
       "invalid type: integer `7`, expected a string"},
      {"{" + base + R"(,"action":{"harness":"codex"},"triggers":[{"tz":1,"kind":"schedule"}]})",
       "invalid type: integer `1`, expected a string"},
      // Null stands for "not set" only where a field may be left unset.
      {"{" + base + R"(,"action":{"harness":"codex"},"delivery":null})",
       "invalid type: null, expected struct Delivery"},
      {"{" + base + R"(,"action":{"harness":"codex"},"triggers":null})",
       "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"action":{"harness":"codex"},"tools":null})",
       "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"action":{"harness":"codex"},"enabled":null})",
       "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"action":{"harness":"codex","prompt":null}})",
       "invalid type: null, expected a string"},
      {"{" + base + R"(,"action":null})", "invalid type: null, expected struct Action"},
      {"{" + base + R"(,"action":{"harness":"codex"},"preflight":"script"})",
       "invalid type: string \"script\", expected internally tagged enum Preflight"},
      {"{" + base + R"(,"action":{"harness":"codex"},"preflight":{"kind":"NoNewCommits"}})",
       "unknown variant `NoNewCommits`, expected one of `no_new_commits`, "
       "`no_open_prs_matching`, `script`"},
      {"{" + base +
           R"(,"action":{"harness":"codex"},"triggers":[{"kind":"pr","events":[],)"
           R"("filters":[{"field":"title","value":"x"}]}]})",
       "missing field `op`"},
      {"{" + base +
           R"(,"action":{"harness":"codex"},"triggers":[{"kind":"schedule",)"
           R"("preset":"hourly","minute":256}]})",
       "invalid value: integer `256`, expected u8"},
      {"{" + base +
           R"(,"action":{"harness":"codex"},"triggers":[{"kind":"git","events":[],)"
           R"("fetchIntervalMinutes":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + base +
           R"(,"action":{"harness":"codex"},"triggers":[{"kind":"schedule",)"
           R"("preset":"Weekly"}]})",
       "unknown variant `Weekly`, expected one of `once`, `hourly`, `daily`, `weekdays`, "
       "`weekly`, `monthly`, `cron`"},
      {"{" + base + R"(,"action":{"harness":"codex"},"tools":[{"name":"t","command":"c"}]})",
       "missing field `kind`"},
  };
  // The input is streamed after the check because all cases share this one line, and a failure
  // would otherwise not say which of them it was.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(AutomationRecord, RoundTripsTriggersPreflightAndTools) {
  // The input is uneven on purpose: a null model, an unknown "color", "kind" after other members,
  // times with an offset and an unsorted environment. Each of these is looked for in the written
  // form below.
  auto a = read_automation(parse(R"({"name":"n","projectId":"p","action":{"harness":"codex",
    "model":null,"sandbox":"read-only"},"color":"red",
    "triggers":[{"tz":"Europe/Berlin","kind":"schedule","preset":"weekly","days":["sun","mon"],
      "at":"2024-05-01T12:00:01.5+02:00"},{"kind":"pr","events":["opened"]},
      {"kind":"pr","events":["merged"],"filters":[]},{"kind":"manual"}],
    "preflight":{"command":"make check","kind":"script"},
    "tools":[{"kind":"custom","name":"t","command":"c","args":[],"env":{"b":"1","a":"2"}}],
    "createdAt":"2024-05-01T12:00:00+02:00"})"));
  // This has to stop the test on failure, because everything after it dereferences the automation.
  ASSERT_TRUE(a) << to_string(a.error());
  // The time is converted to UTC, so 12:00:01.5 at +02:00 becomes 10:00:01.500Z with the fraction
  // padded to three digits. The days keep the order they were given in, Sunday before Monday, and
  // are not sorted.
  EXPECT_EQ(util::json_compact(to_value(a->triggers[0])),
            R"({"kind":"schedule","preset":"weekly","days":["sun","mon"],)"
            R"("at":"2024-05-01T10:00:01.500Z","tz":"Europe/Berlin"})");
  // A pull request trigger without a "filters" member gets a default filter on the author's
  // association. Together with the next check this shows that a missing list and an empty one mean
  // different things.
  EXPECT_EQ(util::json_compact(to_value(a->triggers[1])),
            R"({"kind":"pr","events":["opened"],"filters":[{"field":"authorAssociation",)"
            R"("op":"one_of","value":["OWNER","MEMBER","COLLABORATOR"]}]})");
  // An empty list that was given stays empty. If the reader treated it as missing, the default
  // filter would come back and narrow a trigger that was meant to accept everybody.
  EXPECT_EQ(util::json_compact(to_value(a->triggers[2])),
            R"({"kind":"pr","events":["merged"],"filters":[]})");
  EXPECT_EQ(util::json_compact(to_value(a->triggers[3])), R"({"kind":"manual"})");
  // The timeout of 60 and the limit of 10 items were not in the input; the writer spells out the
  // defaults the reader filled in.
  EXPECT_EQ(util::json_compact(to_value(*a->preflight)),
            R"({"kind":"script","command":"make check","timeoutSecs":60,"maxItems":10})");
  // The object is taken by value because the JSON value it comes from is a temporary that ends
  // with this statement. A reference here would dangle in the checks below.
  auto written = to_value(*a).as_object();
  // Unknown members are accepted but not carried along, so a round trip loses them.
  EXPECT_FALSE(written.contains("color"));
  // The environment is written in key order, "a" before "b", whatever order it was read in. The
  // empty argument list is left out, whereas "ready" is written even though it is false and was
  // not given.
  EXPECT_EQ(
      util::json_compact(written.at("tools")),
      R"([{"kind":"custom","name":"t","command":"c","env":{"a":"2","b":"1"},"ready":false}])");
  // A whole second is written with no fraction at all, unlike the half second in the trigger
  // above.
  EXPECT_EQ(written.at("createdAt").as_string(), "2024-05-01T10:00:00Z");
  // A null model counts as unset, and an unset model is left out rather than written back as null.
  EXPECT_FALSE(written.at("action").as_object().contains("model"));
}

// Preflights and filters are written back in the form they were read, with their defaults
// filled in and unknown keys gone; words are matched exactly.
TEST(AutomationRecord, PreflightAndFilterForms) {
  // The text ends after a comma with the outer object still open, so whatever is appended must
  // supply one member and the closing brace.
  const std::string head = R"({"name":"n","projectId":"p","action":{"harness":"codex"},)";
  // The two filters with false and "false" show that a value keeps its JSON type: the boolean
  // stays bare and the string stays quoted. The "note" member is unknown and disappears.
  const struct {
    std::string member;
    std::string written;
  } forms[] = {
      {R"("preflight":{"kind":"no_new_commits"})", R"({"kind":"no_new_commits"})"},
      {R"("preflight":{"kind":"no_open_prs_matching"})",
       R"({"kind":"no_open_prs_matching","filters":[]})"},
      {R"("preflight":{"command":"make check","kind":"script"})",
       R"({"kind":"script","command":"make check","timeoutSecs":60,"maxItems":10})"},
      {R"("preflight":{"kind":"no_open_prs_matching","filters":[)"
       R"({"field":"draft","op":"equals","value":false,"note":"x"},)"
       R"({"field":"title","op":"contains","value":"false"},)"
       R"({"field":"labels","op":"one_of","value":["a","b"]}]})",
       R"({"kind":"no_open_prs_matching","filters":[{"field":"draft","op":"equals","value":false},)"
       R"({"field":"title","op":"contains","value":"false"},)"
       R"({"field":"labels","op":"one_of","value":["a","b"]}]})"},
  };
  for (const auto& f : forms) {
    auto a = read_automation(parse(head + f.member + "}"));
    ASSERT_TRUE(a) << f.member << ": " << to_string(a.error());
    // A preflight is optional, so it is checked before being dereferenced; a reader that dropped
    // it silently would fail here with the member named.
    ASSERT_TRUE(a->preflight) << f.member;
    EXPECT_EQ(util::json_compact(to_value(*a->preflight)), f.written);
  }
  // Wraps one filter body in a complete definition. The closing "]}}" ends the filter list, the
  // preflight and the definition in that order, so the body must be balanced by itself.
  const auto filter = [&](std::string_view body) {
    return head + R"("preflight":{"kind":"no_open_prs_matching","filters":[)" + std::string(body) +
           "]}}";
  };
  // The same message serves null, an object and a list with a number in it, since the value is
  // tried against each accepted form and none fits. It does not tell which element was at fault.
  const std::string no_variant = "data did not match any variant of untagged enum FilterValue";
  // Near misses in spelling are refused, not corrected: "startsWith" is not "starts_with" and
  // "SCRIPT" is not "script". A fraction such as 1.5 is not rounded to fit an integer member.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {filter(R"({"field":"title","op":"equals","value":null})"), no_variant},
      {filter(R"({"field":"title","op":"equals","value":{}})"), no_variant},
      {filter(R"({"field":"title","op":"equals","value":["a",1]})"), no_variant},
      {filter(R"({"field":"title","op":"startsWith","value":"a"})"),
       "unknown variant `startsWith`, expected one of `equals`, `contains`, `starts_with`, "
       "`one_of`, `not_one_of`, `matches`"},
      {filter(R"({"field":"AuthorAssociation","op":"equals","value":"a"})"),
       "unknown variant `AuthorAssociation`, expected one of `author`, `title`, `body`, `base`, "
       "`head`, `labels`, `draft`, `merged`, `authorAssociation`"},
      {filter(R"(5)"), "invalid type: integer `5`, expected struct Filter"},
      {head + R"("preflight":{"kind":"SCRIPT","command":"x"}})",
       "unknown variant `SCRIPT`, expected one of `no_new_commits`, `no_open_prs_matching`, "
       "`script`"},
      {head + R"("preflight":{"command":"x"}})", "missing field `kind`"},
      {head + R"("preflight":{"kind":"script","command":"x","maxItems":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : refused) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// A trigger is written back with "kind" first, its defaults spelled out where the table writes
// them always and left out where it skips them.
TEST(AutomationRecord, TriggerForms) {
  // The reader checks that a number fits its type and no more: minute 75 is kept, although 256 is
  // refused as too large for a u8. Zero is a given value and is written back, while an unset
  // interval is left out. Empty "days", "branches" and "labels" vanish, but empty "events" and
  // "filters" stay.
  const struct {
    std::string trigger;
    std::string written;
  } forms[] = {
      {R"({"kind":"manual","color":"red"})", R"({"kind":"manual"})"},
      {R"({"preset":"hourly","minute":75,"days":[],"kind":"schedule"})",
       R"({"kind":"schedule","preset":"hourly","minute":75,"tz":"UTC"})"},
      {R"({"kind":"git","events":[],"branches":[],"note":1})", R"({"kind":"git","events":[]})"},
      {R"({"kind":"git","events":["tag_created"],"tags":["v*"],"fetchIntervalMinutes":0})",
       R"({"kind":"git","events":["tag_created"],"tags":["v*"],"fetchIntervalMinutes":0})"},
      {R"({"kind":"linear","labels":[],"project":"P","team":"T"})",
       R"({"kind":"linear","team":"T","project":"P"})"},
      {R"({"kind":"pr","events":["comment_command"],"commandPrefix":"/x","coalesceSeconds":0,)"
       R"("intervalMinutes":4294967295,"filters":[]})",
       R"({"kind":"pr","events":["comment_command"],"filters":[],"intervalMinutes":4294967295,)"
       R"("coalesceSeconds":0,"commandPrefix":"/x"})"},
  };
  for (const auto& f : forms) {
    // The trigger is read on its own here, with no definition around it, so a failure cannot come
    // from another member.
    auto t = read_trigger(parse(f.trigger));
    ASSERT_TRUE(t) << f.trigger << ": " << to_string(t.error());
    EXPECT_EQ(util::json_compact(to_value(*t)), f.written);
  }
  // A "kind" that is not a string is reported as a wrong type with the accepted words listed,
  // whereas a missing one is a missing field. Both are found before any member that depends on the
  // kind.
  const struct {
    std::string trigger;
    std::string error;
  } refused[] = {
      {R"({"kind":"schedule","preset":"weekly","days":["Mon"]})",
       "unknown variant `Mon`, expected one of `mon`, `tue`, `wed`, `thu`, `fri`, `sat`, `sun`"},
      {R"({"kind":"schedule","preset":"monthly","dayOfMonth":-1})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"git","events":["pushed"]})",
       "unknown variant `pushed`, expected `branch_updated` or `tag_created`"},
      {R"({"preset":"daily"})", "missing field `kind`"},
      {R"({"kind":5})",
       "invalid type: integer `5`, expected one of `schedule`, `git`, `pr`, `linear`, `manual`"},
      {R"({"kind":"schedule"})", "missing field `preset`"},
      {"null", "invalid type: null, expected internally tagged enum Trigger"},
  };
  for (const auto& c : refused) {
    auto t = read_trigger(parse(c.trigger));
    // The error may only be asked for when the read failed, so success has to end the test here.
    ASSERT_FALSE(t) << c.trigger;
    EXPECT_EQ(to_string(t.error()), c.error) << c.trigger;
  }
}

TEST(DefsFileRecord, WritesTheFileAndReadsItBack) {
  DefsFile defs;
  AutomationState state;
  // A state with nothing set still yields an entry in the file, holding just the failure count;
  // the members that are unset or empty are left out of it.
  defs.state["aut_1"] = state;
  // A new definitions file is written as version 1 and ends with a line feed. Empty lists stay on
  // one line as "[]", while objects with members are indented by two spaces a level.
  EXPECT_EQ(write_defs_file(defs),
            "{\n  \"version\": 1,\n  \"automations\": [],\n  \"state\": {\n    \"aut_1\": {\n"
            "      \"consecutiveFailures\": 0\n    }\n  },\n  \"pending\": [],\n"
            "  \"settings\": {\n    \"maxConcurrentRuns\": 2\n  }\n}\n");
  // Equality of the whole structure catches a member that is written but not read, or read into
  // the wrong place, without naming each one.
  auto back = read_defs_file(write_defs_file(defs));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, defs);
  // A file that states no version reads as 0, not as the 1 a new file is given, so the two can be
  // told apart after reading. The empty settings object still yields the default limit of 2.
  auto versionless = read_defs_file(R"({"settings":{}})");
  ASSERT_TRUE(versionless);
  EXPECT_EQ(versionless->version, 0u);
  EXPECT_EQ(versionless->settings.maxConcurrentRuns, 2u);
  // One unreadable pending entry fails the whole read. It is not skipped, which would lose the
  // change without a word.
  EXPECT_FALSE(read_defs_file(R"({"version":1,"pending":[{"id":"c","proposed":{}}]})"));
}

// Records given as the arrays of their values in field order read like their objects.
TEST(DefsFileRecord, RecordsReadFromTheArraysOfTheirValues) {
  const std::string proposed = R"({"name":"n","projectId":"p","action":{"harness":"codex"}})";
  // The outer values stand for version, automations, state, pending and settings, the order in
  // which the file is written. The forms can be mixed: the proposed automation inside the pending
  // array is still an object, and the states remain a map whose values are arrays.
  auto defs = read_defs_file(
      R"([1, [], {"a": ["2025-06-02T08:00:00Z", 3, null, null, {"refs/heads/main": "abc"}],)"
      R"( "b": [null, 1]}, [["chg_1", null, )" +
      proposed + R"(, "c1", null, "2025-06-02T08:00:00Z"]], [4]])");
  ASSERT_TRUE(defs) << to_string(defs.error());
  EXPECT_EQ(defs->version, 1u);
  EXPECT_EQ(defs->settings.maxConcurrentRuns, 4u);
  // The reference points into the definitions read above and is valid only as long as they are.
  const AutomationState& a = defs->state.at("a");
  EXPECT_EQ(a.lastCheck, util::parse_rfc3339("2025-06-02T08:00:00Z"));
  EXPECT_EQ(a.consecutiveFailures, 3u);
  // Null holds a place in the array form: it leaves its own member unset and keeps the values
  // after it in their positions, so the commit map is still found fifth.
  EXPECT_FALSE(a.pausedError);
  EXPECT_EQ(a.seenShas.at("refs/heads/main"), "abc");
  EXPECT_EQ(defs->state.at("b").consecutiveFailures, 1u);
  // The array for "b" ends after two values, so the map that would be its fifth is left at its
  // default, empty.
  EXPECT_TRUE(defs->state.at("b").seenShas.empty());
  ASSERT_EQ(defs->pending.size(), 1u);
  EXPECT_EQ(defs->pending[0].id, "chg_1");
  EXPECT_EQ(defs->pending[0].requestedByChat, "c1");

  // Values left off at the end take their defaults; a required one left off, or one value too
  // many, makes the file unreadable.
  auto shorter = read_defs_file(R"([1])");
  ASSERT_TRUE(shorter) << to_string(shorter.error());
  EXPECT_EQ(shorter->settings.maxConcurrentRuns, 2u);
  // A value missing from an array is still reported by its member's name, here "proposed" as the
  // third of the pending record. Too many values are reported by count, as in 6 for a record of 5.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {R"({"version": 1, "pending": [["chg_1", null]]})", "missing field `proposed`"},
      {R"({"version": 1, "settings": [2, 3]})",
       "invalid length 2, expected struct Settings with 1 elements"},
      {R"([1, [], {}, [], {}, 6])", "invalid length 6, expected struct DefsFile with 5 elements"},
  };
  for (const auto& c : refused) {
    auto read = read_defs_file(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(to_string(read.error()), c.error);
  }
}

// The states are a map by automation id: an id given twice is read as its later value. Any
// other key given twice, a state record's own members included, makes the file unreadable.
TEST(DefsFileRecord, AStateIdGivenTwiceIsReadAsItsLaterValue) {
  // The second text uses the array form and puts another id between the two, so the rule holds in
  // both forms and for repeats that are not next to each other.
  for (const std::string text : {
           R"({"version":1,"state":{"a":{"consecutiveFailures":1},"a":{"consecutiveFailures":4}}})",
           R"([1,[],{"a":{"consecutiveFailures":1},"b":{},"a":{"consecutiveFailures":4}}])",
       }) {
    auto defs = read_defs_file(text);
    ASSERT_TRUE(defs) << text << ": " << to_string(defs.error());
    // The counts are 1 and then 4, so 4 proves that the later value replaced the earlier one;
    // keeping the first would give 1 and adding them 5.
    EXPECT_EQ(defs->state.at("a").consecutiveFailures, 4u) << text;
  }
  // The last text has both a repeated id, which is allowed, and a repeated setting, which is not.
  // Tolerating the first must not switch off the check for the second.
  for (const std::string text : {
           R"({"version":1,"version":1,"state":{}})",
           R"({"version":1,"state":{"a":{"consecutiveFailures":1,"consecutiveFailures":2}}})",
           R"({"state":{"a":{},"a":{}},"settings":{"maxConcurrentRuns":1,"maxConcurrentRuns":2}})",
       }) {
    auto defs = read_defs_file(text);
    ASSERT_FALSE(defs) << text;
    // Only the phrase is looked for, which leaves the rest of the message free to change.
    EXPECT_NE(to_string(defs.error()).find("duplicate key"), std::string::npos)
        << to_string(defs.error());
  }
}

TEST(DefsFileRecord, SecretsAreSortedWithoutFinalLineFeed) {
  // Both levels are given out of order, "b" before "a" and "Y" before "X", so the sorted text
  // below cannot be a mere echo of the input.
  auto secrets = read_secrets(R"({"b":{"t":{"Y":"1","X":"2"}},"a":{}})");
  ASSERT_TRUE(secrets);
  // Unlike the definitions file, this text ends at the closing brace. An entry without secrets is
  // kept and written as "{}".
  EXPECT_EQ(write_secrets(*secrets),
            "{\n  \"a\": {},\n  \"b\": {\n    \"t\": {\n      \"X\": \"2\",\n      \"Y\": \"1\"\n"
            "    }\n  }\n}");
  // The outermost value must be an object, and a secret must be a string: the number 5 is refused
  // rather than turned into "5".
  EXPECT_FALSE(read_secrets("[1]"));
  EXPECT_FALSE(read_secrets(R"({"a":{"t":{"X":5}}})"));
}

TEST(RunRecordCodec, RoundTripAndRefusals) {
  RunTrigger trigger;
  trigger.label = "Run now";
  auto run = new_run("aut_1", trigger, proto::AutomationRunStatus::Queued, Instant{});
  // The id is the four characters of "run_" followed by 32 more.
  EXPECT_EQ(run.id.size(), 36u);
  EXPECT_TRUE(run.id.starts_with("run_"));
  auto text = encode_run(run);
  auto back = decode_run(text);
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_EQ(*back, run);
  // Notes that are empty are left out of the text altogether, and the comparison above shows that
  // their absence reads back as empty.
  EXPECT_EQ(text.find("notes"), std::string::npos);
  // Holds the members every record here needs except the status. It ends in a comma, so each tail
  // must bring the status and the closing brace.
  const std::string head = R"({"id":"r","automationId":"a","trigger":{"kind":"manual",)"
                           R"("firedAt":"2025-01-01T00:00:00Z","label":"x"},"createdAt":)"
                           R"("2025-01-01T00:00:00Z",)";
  // Leaving the notes out is fine, but giving them as null is not; the two are not treated alike.
  EXPECT_FALSE(decode_run(head + R"("status":"queued","notes":null})"));
  EXPECT_FALSE(decode_run(head + R"("status":"paused"})"));
  // The "preflight" reason is refused without its detail, while "queue_full" below is read with a
  // null one. Which members a skip reason needs depends on its code.
  EXPECT_FALSE(decode_run(head + R"("status":"skipped","skipReason":{"code":"preflight"}})"));
  auto skipped = decode_run(head + R"("status":"skipped","skipReason":{"code":"queue_full",)"
                                   R"("detail":null}})");
  ASSERT_TRUE(skipped);
  // The label is built from the skip reason, so this also shows that the code was read as the
  // intended kind.
  EXPECT_EQ(run_label(*skipped), "Skipped: the queue was full");
  // A member the record reads, given twice, is a duplicate field; one it skips may repeat.
  for (const auto& [tail, key] : std::initializer_list<std::pair<std::string, std::string>>{
           {R"("status":"queued","status":"queued"})", "status"},
           {R"("status":"skipped","skipReason":{"code":"missed","code":"missed"}})", "code"},
           {R"("status":"settled","diffStat":{"files":1,"files":1,"insertions":0,"deletions":0}})",
            "files"},
       }) {
    auto read = decode_run(head + tail);
    ASSERT_FALSE(read) << tail;
    // The message names just the innermost key, "code" or "files", and not the object that holds
    // it.
    EXPECT_EQ(to_string(read.error()), "duplicate field `" + key + "`");
  }
  // The fault told is the first the record shows: a member that cannot be read, in the
  // record's own order, before a member that is missing.
  for (const auto& [record, fault] : std::initializer_list<std::pair<std::string, std::string>>{
           {R"({"createdAt":"x","automationId":5})", "input contains invalid characters"},
           {R"({"automationId":5,"trigger":{"label":1}})", "expected a string"},
           {R"({"automationId":"a"})", "missing field `id`"},
           {R"({"id":"r","trigger":{"label":1}})", "expected a string"},
           {head + R"("status":"settled","diffStat":{"deletions":-1}})", "expected u32"},
       }) {
    // Some of these records are incomplete as well as malformed, such as the first, which lacks an
    // id. With an automation id alone, nothing is malformed and the missing "id" is reported.
    auto read = decode_run(record);
    ASSERT_FALSE(read) << record;
    EXPECT_NE(to_string(read.error()).find(fault), std::string::npos)
        << record << " -> " << to_string(read.error());
  }
  // The unknown "x" appears twice, and its second value repeats "y" inside. Skipped values are
  // therefore not checked for duplicates at any depth shown, and the status before them is still
  // read.
  auto skipping = decode_run(head + R"("status":"queued","x":1,"x":{"y":1,"y":2}})");
  ASSERT_TRUE(skipping) << to_string(skipping.error());
  EXPECT_EQ(skipping->status, proto::AutomationRunStatus::Queued);
}

// The status, outcome and skip-reason words a record is read from are the words it is written
// with, matched exactly.
TEST(RunRecordCodec, WordsReadAsTheyAreWritten) {
  const std::string head = R"({"id":"r","automationId":"a","trigger":{"kind":"manual",)"
                           R"("firedAt":"2025-01-01T00:00:00Z","label":"x"},"createdAt":)"
                           R"("2025-01-01T00:00:00Z",)";
  // Each word is used twice over, for reading and for comparing with the written form, so a reader
  // and writer that disagreed on any of them would be caught.
  for (std::string word : {"queued", "skipped", "running", "awaitingInput", "settled", "failed",
                           "cancelled", "timedOut"}) {
    // Failures inside the loop carry the current word, since the checks themselves are the same
    // for each round.
    SCOPED_TRACE(word);
    auto read = decode_run(head + R"("status":")" + word + R"("})");
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(proto::run_status_word(read->status), word);
    // The closing quote is part of what is searched for; without it a longer word that begins the
    // same way would pass.
    EXPECT_NE(encode_run(*read).find(R"("status":")" + word + '"'), std::string::npos);
  }
  // The first letter alone makes the difference here: "timedOut" was accepted above.
  EXPECT_FALSE(decode_run(head + R"("status":"TimedOut"})"));
  // Outcomes and skip codes are spelled with underscores, unlike the status words, so one spelling
  // rule cannot serve them all.
  auto settled = decode_run(head + R"("status":"settled","outcome":"no_action"})");
  ASSERT_TRUE(settled) << to_string(settled.error());
  EXPECT_EQ(settled->outcome, proto::AutomationOutcome::NoAction);
  // This reason has no "detail" member at all, and it is read just as the null one is for a full
  // queue.
  auto skipped = decode_run(head + R"("status":"skipped","skipReason":{"code":"engine_offline"}})");
  ASSERT_TRUE(skipped) << to_string(skipped.error());
  ASSERT_TRUE(skipped->skipReason);
  EXPECT_EQ(skipped->skipReason->kind, proto::SkipReason::Kind::EngineOffline);
}

// The recent runs a preflight script reads: pretty JSON, keys in the record's order, unset
// optional keys left out, nested objects and the notes one level deeper.
TEST(RunRecordCodec, LastRunsArePrettyJsonInRecordOrder) {
  // No runs give a bare "[]" with no line break inside, so a script always receives a JSON array.
  EXPECT_EQ(encode_last_runs({}), "[]");
  RunTrigger trigger;
  trigger.kind = "schedule";
  // The event id is plain text and keeps its "+00:00" ending, although the time members beside it
  // are written with "Z".
  trigger.eventId = "schedule:2025-03-04T05:00:00+00:00";
  trigger.scheduledFor = *util::parse_rfc3339("2025-03-04T05:00:00Z");
  trigger.firedAt = *util::parse_rfc3339("2025-03-04T05:00:01.250Z");
  // The quotes in the label must come out escaped in both the indented and the compact text.
  trigger.label = "Daily \"at\" 05:00";
  // This time has microseconds where the firing time has milliseconds. The expected text shows
  // .250999 and .250, so the number of fraction digits follows the value and nothing is rounded
  // away.
  AutomationRun run = new_run("aut_1", trigger, proto::AutomationRunStatus::Skipped,
                              *util::parse_rfc3339("2025-03-04T05:00:01.250999Z"));
  // Replaces the id that new_run supplied with a fixed one, so the whole text can be compared
  // literally.
  run.id = "run_1";
  run.skipReason = proto::SkipReason{proto::SkipReason::Kind::Preflight, "nothing new"};
  // The three different numbers would reveal swapped members: files 1, insertions 2, deletions 3.
  run.diffStat = DiffStat{1, 2, 3};
  run.notes = {"a", "b"};
  run.read = true;
  // Flags are written even when false, as "catchUp" and "archived" show, while an unset member
  // such as the outcome is missing. There is no line feed after the closing bracket.
  EXPECT_EQ(encode_last_runs({run}),
            "[\n"
            "  {\n"
            "    \"id\": \"run_1\",\n"
            "    \"automationId\": \"aut_1\",\n"
            "    \"trigger\": {\n"
            "      \"kind\": \"schedule\",\n"
            "      \"eventId\": \"schedule:2025-03-04T05:00:00+00:00\",\n"
            "      \"scheduledFor\": \"2025-03-04T05:00:00Z\",\n"
            "      \"firedAt\": \"2025-03-04T05:00:01.250Z\",\n"
            "      \"catchUp\": false,\n"
            "      \"label\": \"Daily \\\"at\\\" 05:00\"\n"
            "    },\n"
            "    \"status\": \"skipped\",\n"
            "    \"skipReason\": {\n"
            "      \"code\": \"preflight\",\n"
            "      \"detail\": \"nothing new\"\n"
            "    },\n"
            "    \"diffStat\": {\n"
            "      \"files\": 1,\n"
            "      \"insertions\": 2,\n"
            "      \"deletions\": 3\n"
            "    },\n"
            "    \"notes\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ],\n"
            "    \"read\": true,\n"
            "    \"archived\": false,\n"
            "    \"createdAt\": \"2025-03-04T05:00:01.250999Z\"\n"
            "  }\n"
            "]");
  // The same run through the compact encoder has the same members in the same order, so the two
  // forms differ only in white space and the surrounding array.
  EXPECT_EQ(
      encode_run(run),
      R"({"id":"run_1","automationId":"aut_1","trigger":{"kind":"schedule",)"
      R"("eventId":"schedule:2025-03-04T05:00:00+00:00","scheduledFor":"2025-03-04T05:00:00Z",)"
      R"("firedAt":"2025-03-04T05:00:01.250Z","catchUp":false,"label":"Daily \"at\" 05:00"},)"
      R"("status":"skipped","skipReason":{"code":"preflight","detail":"nothing new"},)"
      R"("diffStat":{"files":1,"insertions":2,"deletions":3},"notes":["a","b"],"read":true,)"
      R"("archived":false,"createdAt":"2025-03-04T05:00:01.250999Z"})");
}

}  // namespace
}  // namespace rovedizi::automations
