/*
 * Pins down how JSON text becomes automation params, and the exact error text when it does not.
 * Accepted input goes through read_ok, which yields the struct for field checks; read_message
 * yields the error text, or "ok" when the read succeeds. Tables pair a params text with its
 * expected message and print the text on failure. The cases cover null, object, array and scalar
 * params, integer limits, nested definitions and times. Messages are compared whole, so rewording
 * a reader error breaks these tests.
 */
#include "engine/automations/automation_params.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::automations {
namespace {

using namespace std::chrono;
using rpc_types::testing::read_message;
using rpc_types::testing::read_ok;
using rpc_types::testing::ReadCase;

// Null is accepted just for the structs that set null_reads_as_empty, and then leaves their fields
// unset; the two others here report a type error naming the struct.
TEST(AutomationParamsRead, NullParams) {
  auto runs = read_ok<RunsParams>("null");
  EXPECT_FALSE(runs.id);
  EXPECT_FALSE(runs.status);
  EXPECT_FALSE(runs.limit);
  EXPECT_FALSE(read_ok<ConfigureParams>("null").maxConcurrentRuns);
  EXPECT_EQ(read_message<RunIdParams>("null"), "invalid type: null, expected struct RunIdParams");
  EXPECT_EQ(read_message<SaveParams>("null"), "invalid type: null, expected struct SaveParams");
}

TEST(AutomationParamsRead, Values) {
  // The accepted rows cover an explicit null, positional params, a status written as a one-key
  // object, and the largest 64-bit unsigned limit. The refused rows show that a floating-point 5.0
  // is not converted to an integer.
  const ReadCase runs[] = {
      {R"({"status":"Queued"})",
       "unknown variant `Queued`, expected one of `queued`, `skipped`, `running`, "
       "`awaitingInput`, `settled`, `failed`, `cancelled`, `timedOut`"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"limit":5.0})", "invalid type: floating point `5.0`, expected usize"},
      {R"({"limit":null})", "ok"},
      {R"(["a","timedOut",3])", "ok"},
      {R"({"status":{"settled":null}})", "ok"},
      {R"({"limit":18446744073709551615})", "ok"},
  };
  for (const auto& c : runs) EXPECT_EQ(read_message<RunsParams>(c.params), c.message) << c.params;
  // The two values sit on either side of the 32-bit edge: 4294967296 is one too large, 4294967295
  // just fits.
  EXPECT_EQ(read_message<ConfigureParams>(R"({"maxConcurrentRuns":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*read_ok<ConfigureParams>(R"({"maxConcurrentRuns":4294967295})").maxConcurrentRuns,
            4294967295u);
  // A word may also arrive as an object whose key is the word and whose value is null; it must
  // give the same enumerator as the plain string.
  EXPECT_EQ(*read_ok<RunsParams>(R"({"status":{"settled":null}})").status, RunStatus::Settled);
  EXPECT_EQ(read_message<ConfigureParams>(R"({"maxConcurrentRuns":-1})"),
            "invalid value: integer `-1`, expected u32");

  auto report = read_ok<ReportParams>(R"({"chatId":"c","status":"no_action"})");
  EXPECT_EQ(report.status, RunOutcome::NoAction);
  // An absent Defaulted string still holds a value, the empty string, so dereferencing it is fine.
  EXPECT_EQ(*report.summary, "");
  EXPECT_EQ(read_message<ReportParams>(R"({"chatId":"c"})"), "missing field `status`");

  EXPECT_EQ(read_ok<EnabledParams>(R"(["a",true])").enabled, true);
  // The length reported is the index of the first required element not supplied: "a" fills index
  // 0, and enabled is missing at index 1.
  EXPECT_EQ(read_message<EnabledParams>(R"(["a"])"),
            "invalid length 1, expected struct EnabledParams with 2 elements");
  // An empty array reports length 2, not 0, because the optional id and chatId at indexes 0 and 1
  // are passed over as unset and the read stops at the required content. Supplying just the id
  // ends at the same place.
  EXPECT_EQ(read_message<MemoryParams>("[]"),
            "invalid length 2, expected struct MemoryParams with 3 elements");
  EXPECT_EQ(read_message<MemoryParams>(R"(["a"])"),
            "invalid length 2, expected struct MemoryParams with 3 elements");

  // The patch is kept as raw JSON, so an array gets through although a definition is an object.
  auto propose = read_ok<ProposeParams>(R"({"patch":[1,{"a":null}]})");
  ASSERT_TRUE(propose.patch);
  EXPECT_TRUE(propose.patch->is_array());
  EXPECT_EQ(read_message<ProposeParams>("{}"), "ok");

  // An explicit null for read and the absent runId and archived must be indistinguishable
  // afterwards.
  auto update = read_ok<UpdateRunParams>(R"({"allRead":true,"read":null})");
  EXPECT_TRUE(*update.allRead);
  EXPECT_FALSE(update.runId);
  EXPECT_FALSE(update.read);
  EXPECT_FALSE(update.archived);
  EXPECT_FALSE(read_ok<RunParams>(R"({"id":"a","source":null})").source);
}

TEST(AutomationParamsRead, RunsAndConfigureShapes) {
  // An unknown key such as "extra" is ignored in an object, but a surplus array element is
  // refused: RunsParams has three fields, so four elements fail with length 4. Scalars fail on
  // type, since null is the sole non-container value accepted here.
  const ReadCase runs[] = {
      {"[]", "ok"},
      {R"({"status":null,"limit":null,"extra":{"a":1}})", "ok"},
      {R"({"limit":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"(["a",null,3,4])", "invalid length 4, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct RunsParams"},
      {"7", "invalid type: integer `7`, expected struct RunsParams"},
  };
  for (const auto& c : runs) EXPECT_EQ(read_message<RunsParams>(c.params), c.message) << c.params;
  auto empty = read_ok<RunsParams>(R"({"status":null,"limit":null})");
  EXPECT_FALSE(empty.status);
  EXPECT_FALSE(empty.limit);

  // The same rules with a single field, where the second element is already one too many; an empty
  // array leaves the field unset.
  const ReadCase configure[] = {
      {"[]", "ok"},
      {R"({"maxConcurrentRuns":null})", "ok"},
      {"[1,2]", "invalid length 2, expected fewer elements in array"},
      {R"("3")", "invalid type: string \"3\", expected struct ConfigureParams"},
      {"false", "invalid type: boolean `false`, expected struct ConfigureParams"},
  };
  for (const auto& c : configure)
    EXPECT_EQ(read_message<ConfigureParams>(c.params), c.message) << c.params;
}

TEST(AutomationParamsRead, DefinitionsAndTimes) {
  // This is a small definition that passes: name, projectId and an action with a harness.
  auto save = read_ok<SaveParams>(
      R"({"automation":{"name":"n","projectId":"p","action":{"harness":"codex"}}})");
  EXPECT_FALSE(*save.confirmFullAccess);
  EXPECT_EQ(save.automation.automation.name, "n");
  // The message comes from the nested definition reader and carries no path to the automation
  // field.
  EXPECT_EQ(read_message<SaveParams>(R"({"automation":{}})"), "missing field `name`");
  // The definition is valid here, so the failure comes from the null flag: a Defaulted field may
  // be left out but not set to null.
  EXPECT_EQ(read_message<SaveParams>(
                R"({"automation":{"name":"n","projectId":"p","action":{"harness":"codex"}},)"
                R"("confirmFullAccess":null})"),
            "invalid type: null, expected a boolean");
  // The error names struct Automation, not the wrapper, because the definition reader itself
  // rejects the string.
  EXPECT_EQ(read_message<PreflightParams>(R"({"automation":"x"})"),
            "invalid type: string \"x\", expected struct Automation");

  // The one-hour offset is subtracted, so 09:00+01:00 is compared with 08:00 UTC.
  auto moved = read_ok<RescheduleParams>(R"({"chatId":"c","at":"2026-11-02T09:00:00+01:00"})");
  EXPECT_EQ(moved.at, sys_days{2026y / 11 / 2} + 8h);
  // Array form works for times too, and the fraction .250 must survive as 250 milliseconds.
  EXPECT_EQ(read_ok<RescheduleParams>(R"(["c","2026-11-02T08:00:00.250Z"])").at,
            sys_days{2026y / 11 / 2} + 8h + 250ms);
  // A wrong JSON type and an unparsable string give different messages: the number fails before
  // any date parsing, "tomorrow" fails in it.
  EXPECT_EQ(read_message<RescheduleParams>(R"({"chatId":"c","at":5})"),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
  EXPECT_EQ(read_message<RescheduleParams>(R"({"chatId":"c","at":"tomorrow"})"),
            "invalid date and time: expected RFC 3339 form");
}

}  // namespace
}  // namespace rovedizi::automations
