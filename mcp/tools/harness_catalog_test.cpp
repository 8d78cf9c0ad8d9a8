// list_harnesses and list_models against a stand-in engine: the catalogue replies are read
// whole, and a reply of a shape this side does not know fails the tool instead of being shown.
#include "mcp/tools/harness_catalog.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "mcp/tools/testing/stand_in_engine.h"

namespace rovedizi::mcp::tools {
namespace {
namespace json = boost::json;
using testing::shown;
using testing::StandInEngine;

// The smallest entry that reads: `id` and `name` are the required members, and the rest come from
// defaults.
const std::string kCodex = R"({"id":"codex","name":"Codex"})";
// What those defaults give: installed true and enabled none make it available, and an unknown
// login keeps it connected. The comparison is on text, so the order of the members counts as well.
const std::string kCodexRow =
    R"({"id":"codex","name":"Codex","available":true,"connected":true,"signedIn":null,)"
    R"("installed":true,"steersMidTurn":false,"reasoningLevels":[]})";

// Runs the whole path from tool call to shown text. Each failing reply has one fault, so the
// expected message shows which check refused it.
TEST(ListHarnesses, ReadsEveryEntryWholeAndFailsOnOneThatDoesNotRead) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  // The tests below pass no device, so the label in this prefix is "local".
  const std::string unexpected = "error: ListHarnesses: unexpected catalog on device local: ";
  struct Case {
    std::string reply;
    std::string shown;
  };
  // The good replies also cover an unknown member (`canInstall`), which is ignored, and
  // `"enabled":null`, which reads as unknown and leaves the program available. Note the contrast
  // with `"reasoningLevels":null`, which is refused as a wrong type.
  const std::vector<Case> cases = {
      // Absent members take their defaults; the accounts list is unknown on this engine.
      {"[" + kCodex + "]", R"({"harnesses":[)" + kCodexRow + "]}"},
      {R"([{"id":"claude-code","name":"Claude","supportsSteering":true,"steeringMode":"step-boundary",)"
       R"("reasoningLevels":["low","high"],"installed":true,"enabled":null,"canInstall":true}])",
       R"({"harnesses":[{"id":"claude-code","name":"Claude","available":true,"connected":true,)"
       R"("signedIn":null,"installed":true,"steersMidTurn":true,"reasoningLevels":["low","high"]}]})"},
      {R"([{"id":"pi","name":"Pi","supportsSteering":true,"steeringMode":"turn-boundary","enabled":false}])",
       R"({"harnesses":[{"id":"pi","name":"Pi","available":false,"connected":false,)"
       R"("signedIn":null,"installed":true,"steersMidTurn":false,"reasoningLevels":[]}]})"},
      {R"([{"id":"codex","name":"Codex","installed":"yes"}])",
       unexpected + "invalid type: string \"yes\", expected a boolean"},
      {R"([{"id":"codex","name":"Codex","reasoningLevels":["bogus"]}])",
       unexpected + "unknown variant `bogus`, expected one of `minimal`, `low`, `medium`, "
                    "`high`, `xhigh`, `max`, `ultra`, `ultracode`, `ultrathink`"},
      {R"([{"id":"codex","name":"Codex","steeringMode":"sideways"}])",
       unexpected + "unknown variant `sideways`, expected one of `step-boundary`, `turn-boundary`"},
      {R"([{"id":"codex","name":"Codex","reasoningLevels":null}])",
       unexpected + "invalid type: null, expected a sequence"},
      {R"([{"id":"codex","name":"Codex","enabled":"no"}])",
       unexpected + "invalid type: string \"no\", expected a boolean"},
      {"[" + kCodex + R"(,{"name":"Nameless"}])", unexpected + "missing field `id`"},
      {R"([{"id":"codex"}])", unexpected + "missing field `name`"},
      {R"({"harnesses":[]})", unexpected + "invalid type: map, expected a sequence"},
  };
  // One engine serves all the cases, and each round sets a new answer for the same method before
  // it calls the tool.
  for (const auto& c : cases) {
    engine.answer("ListHarnesses", json::parse(c.reply));
    EXPECT_EQ(shown(engine.call_tool("list_harnesses", json::object())), c.shown) << c.reply;
  }
  // A family this build does not know fails the whole list.
  engine.answer("ListHarnesses", json::parse(R"([{"id":"gemini","name":"Gemini"}])"));
  // Only the start is compared, because the rest is the kind reader's own text, which lists the
  // known families and would change with them.
  EXPECT_TRUE(shown(engine.call_tool("list_harnesses", json::object())).starts_with(unexpected))
      << shown(engine.call_tool("list_harnesses", json::object()));
  // A call that fails outright takes the other error path: the text names the method and the
  // engine's message, without "unexpected catalog".
  engine.fail("ListHarnesses", "device unreachable");
  EXPECT_EQ(shown(engine.call_tool("list_harnesses", json::object())),
            "error: harness catalog on device local: ListHarnesses: device unreachable");
}

// A reply that does not read keeps its reader's error whole: the harness kind reader's for a
// family this side does not know, the JSON reader's otherwise, each shown by its own text.
TEST(ListHarnesses, AReplyThatDoesNotReadKeepsItsReadersError) {
  using Code = proto::HarnessKindError::Code;
  // `harness` says which alternative of the error's variant must be held: a code for the kind
  // reader, none for the JSON reader.
  struct Case {
    std::string reply;
    bool accounts;                // a ListAgentAccounts reply, else ListHarnesses
    std::optional<Code> harness;  // the harness kind reader's refusal, else the JSON reader's
    std::string text;
  };
  // The account is complete apart from its family, so the refusal can only come from the kind
  // reader.
  const std::string account = R"({"id":"a1","harness":"gemini","active":true})";
  // An unknown family appears both as a harness id and inside an account, to show that the kind
  // reader's error survives each route. The id 7 fails in the kind reader too, with another code,
  // because the wrong type of an id is its own refusal.
  const std::vector<Case> cases = {
      {R"([{"id":"gemini","name":"Gemini"}])", false, Code::UnknownVariant,
       "unknown variant `gemini`, expected one of "},
      {R"([{"id":7,"name":"Seven"}])", false, Code::InvalidType, "invalid type: integer `7`"},
      {R"([{"id":"codex"}])", false, std::nullopt, "missing field `name`"},
      {R"({"accounts":[)" + account + R"(],"warnings":[]})", true, Code::UnknownVariant,
       "unknown variant `gemini`, expected one of "},
      {R"({"accounts":[],"warnings":[{"harness":"pi"}]})", true, std::nullopt,
       "missing field `message`"},
      {R"({"accounts":[]})", true, std::nullopt, "missing field `warnings`"},
  };
  for (const auto& c : cases) {
    const auto reply = json::parse(c.reply);
    // Calling `error()` on a result that holds a value is undefined, so each reply in the table
    // has to be one that fails. Both readers share one error type, which lets a single expression
    // pick between them.
    const auto error =
        c.accounts ? read_active_logins(reply).error() : read_harness_list(reply).error();
    EXPECT_TRUE(to_string(error).starts_with(c.text)) << c.reply << ": " << to_string(error);
    const auto* harness = std::get_if<proto::HarnessKindError>(&error.cause);
    // An assertion rather than an expectation, because the next lines dereference `c.harness` and
    // would have nothing to read if the two disagreed.
    ASSERT_EQ(harness != nullptr, c.harness.has_value()) << c.reply;
    if (harness) {
      EXPECT_EQ(harness->code, *c.harness) << c.reply;
      EXPECT_EQ(to_string(error), harness->message);
    } else {
      // Here the JSON reader's alternative must be held, and `std::get` throws if it is not. The
      // shown text has to be exactly its message, with nothing added.
      EXPECT_EQ(to_string(error), std::get<util::JsonError>(error.cause).message);
    }
  }
  // The family the list does not know reaches the agent with the kind reader's own text.
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.answer("ListHarnesses", json::parse(cases[0].reply));
  // The expected text is built by running the reader on the same reply, so the test checks that
  // the tool adds only its prefix, whatever the families are.
  EXPECT_EQ(shown(engine.call_tool("list_harnesses", json::object())),
            "error: ListHarnesses: unexpected catalog on device local: " +
                to_string(read_harness_list(json::parse(cases[0].reply)).error()));
}

// Covers the join in `fetch_harness_catalog`: true and false may appear only after the accounts
// reply has read in full, and any refusal must leave null for both programs.
TEST(ListHarnesses, SignedInComesOnlyFromAnAccountsListThatReadsWhole) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  // The order matters, since the checks below take row 0 as codex and row 1 as claude-code.
  engine.answer("ListHarnesses", json::parse(R"([{"id":"codex","name":"Codex"},)"
                                             R"({"id":"claude-code","name":"Claude"}])"));
  // A live login with a full usage window, so the good cases also pass through the window check
  // and its date-time.
  const std::string active_codex =
      R"({"id":"a1","harness":"codex","active":true,"authKind":"oauth","usageWindows":[)"
      R"({"label":"5h","usedFraction":0.5,"resetsAt":"2026-01-01T00:00:00Z"}]})";
  struct Case {
    std::string accounts;
    std::string signed_in;  // codex, claude-code
  };
  // Each bad reply breaks one check: missing `warnings`, an unknown `authKind`, an unknown family,
  // a non-boolean `active`, a window without `usedFraction`, a text in `savedAt`, and a warning
  // without `message`. Several of these hold an otherwise live codex login, which must not show as
  // true.
  const std::vector<Case> cases = {
      {R"({"accounts":[)" + active_codex + R"(],"warnings":[]})", "true,false"},
      // A saved login that is not the live one is no sign-in.
      {R"({"accounts":[{"id":"a2","harness":"codex","active":false,"switchable":true}],"warnings":[]})",
       "false,false"},
      {R"({"accounts":[{"id":"a2","harness":"codex","active":false},)" + active_codex +
           R"(],"warnings":[{"harness":"claude-code","message":"expired"}]})",
       "true,false"},
      // Replies that do not read leave every login unknown.
      {R"({"accounts":[)" + active_codex + "]}", "null,null"},
      {R"({"accounts":[{"id":"a1","harness":"codex","active":true,"authKind":"weird"}],"warnings":[]})",
       "null,null"},
      {R"({"accounts":[{"id":"a1","harness":"gemini","active":true}],"warnings":[]})", "null,null"},
      {R"({"accounts":[{"id":"a1","harness":"codex","active":"yes"}],"warnings":[]})", "null,null"},
      {R"({"accounts":[{"id":"a1","harness":"codex","active":true,"usageWindows":[{"label":"5h"}]}],"warnings":[]})",
       "null,null"},
      {R"({"accounts":[{"id":"a1","harness":"codex","active":true,"savedAt":"today"}],"warnings":[]})",
       "null,null"},
      {R"({"accounts":[],"warnings":[{"harness":"codex"}]})", "null,null"},
  };
  for (const auto& c : cases) {
    engine.answer("ListAgentAccounts", json::parse(c.accounts));
    auto listed = engine.call_tool("list_harnesses", json::object());
    // The tool has to succeed even when the accounts reply is refused; only the login state is
    // lost.
    ASSERT_TRUE(listed) << listed.error();
    const auto& rows = listed->at("harnesses").as_array();
    const auto shown =
        json::serialize(rows[0].at("signedIn")) + "," + json::serialize(rows[1].at("signedIn"));
    EXPECT_EQ(shown, c.signed_in) << c.accounts;
    // Neither program is disabled or uninstalled, so `connected` depends on the login alone: null
    // and true both count as connected, false does not.
    for (const auto& row : rows)
      EXPECT_EQ(row.at("connected").as_bool(), row.at("signedIn") != json::value(false));
  }
}

// The name must be resolved first, and the id found must then reach both catalogue calls.
TEST(ListHarnesses, ADeviceArgumentTargetsBothCalls) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  // Supplies the device list from which the name "desk" is resolved to "dev-1234"; the names
  // differ in case.
  engine.answer("WatchDevices",
                json::parse(R"([{"id":"dev-1234","name":"Desk","platform":"linux"}])"));
  engine.answer("ListHarnesses", json::parse("[" + kCodex + "]"));
  engine.answer("ListAgentAccounts", json::parse(R"({"accounts":[],"warnings":[]})"));
  auto listed = engine.call_tool("list_harnesses", json::object{{"device", "desk"}});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> sent;
  for (const auto& call : engine.calls()) {
    // Keeps only the catalogue calls, so the lookup of the device does not appear in the
    // comparison.
    if (call.method.starts_with("List"))
      sent.push_back(call.method + " " + json::serialize(call.params));
  }
  // Compares the order too: the harnesses are asked first and the accounts second, with the same
  // target.
  EXPECT_EQ(sent, (std::vector<std::string>{R"(ListHarnesses {"targetDeviceId":"dev-1234"})",
                                            R"(ListAgentAccounts {"targetDeviceId":"dev-1234"})"}));
  // Now the id itself is given as the device, and the error must name it in place of "local".
  engine.answer("ListHarnesses", json::parse(R"([{"id":"codex"}])"));
  EXPECT_EQ(shown(engine.call_tool("list_harnesses", json::object{{"device", "dev-1234"}})),
            "error: ListHarnesses: unexpected catalog on device dev-1234: missing field `name`");
}

// Checks the model reader through the tool, including the options, which are validated but must
// not appear in the rows.
TEST(ListModels, ReadsModelsAndTheirOptionsWhole) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  const std::string unexpected = "error: ListModels: unexpected catalog on device local: ";
  // A complete option, with every member `check_option` asks for. The bad cases below leave
  // members out to reach its separate checks.
  const std::string option =
      R"({"id":"speed","label":"Speed","choices":[{"id":"fast","label":"Fast"}],"defaultChoice":"fast"})";
  struct Case {
    std::string reply;
    std::string shown;
  };
  // The first reply holds one model with an option and one with a description, levels and an
  // unknown member, so a single row list shows the null description, the empty levels and the
  // dropped members. The word `High` is refused since the match is case-sensitive.
  const std::vector<Case> cases = {
      {R"([{"id":"m1","label":"One","options":[)" + option +
           R"(]},{"id":"m2","label":"Two","description":"d","reasoningLevels":["max"],"extra":1}])",
       R"({"harness":"codex","models":[{"id":"m1","label":"One","description":null,"reasoningLevels":[]},)"
       R"({"id":"m2","label":"Two","description":"d","reasoningLevels":["max"]}]})"},
      {R"([{"id":"m1","label":"One","description":5}])",
       unexpected + "invalid type: integer `5`, expected a string"},
      {R"([{"id":"m1","label":"One","options":[{"id":"speed","label":"Speed","choices":[]}]}])",
       unexpected + "missing field `defaultChoice`"},
      {R"([{"id":"m1","label":"One","options":[{"id":"speed","label":"Speed","defaultChoice":"f"}]}])",
       unexpected + "missing field `choices`"},
      {R"([{"id":"m1","label":"One","options":[{"id":"s","label":"S","defaultChoice":"f","choices":[{"id":"f"}]}]}])",
       unexpected + "missing field `label`"},
      {R"([{"id":"m1","label":"One","options":null}])",
       unexpected + "invalid type: null, expected a sequence"},
      {R"([{"id":"m1","label":"One","reasoningLevels":["High"]}])",
       unexpected + "unknown variant `High`, expected one of `minimal`, `low`, `medium`, "
                    "`high`, `xhigh`, `max`, `ultra`, `ultracode`, `ultrathink`"},
      {R"([{"label":"One"}])", unexpected + "missing field `id`"},
      {"null", unexpected + "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    engine.answer("ListModels", json::parse(c.reply));
    // The harness is passed with spaces around it, so every case also proves that the argument is
    // trimmed before the lookup.
    EXPECT_EQ(shown(engine.call_tool("list_models", json::object{{"harness", " codex "}})), c.shown)
        << c.reply;
  }
  // Kept as the count to compare with at the end, so it must be taken before the calls with
  // unknown harnesses.
  const auto calls = engine.calls();
  // Stops the test here if nothing was recorded, because `back()` on an empty sequence is
  // undefined.
  ASSERT_FALSE(calls.empty());
  // The engine gets the trimmed wire name, and no `targetDeviceId` since no device was given.
  EXPECT_EQ(json::serialize(calls.back().params), R"({"harness":"codex"})");
  // An unknown harness fails before the engine is asked.
  // The argument is quoted as given, untrimmed and with its quotes and controls escaped.
  const std::vector<std::pair<std::string, std::string>> unknown = {
      {"Codex", R"("Codex")"}, {" gpt", R"(" gpt")"}, {"co\"dex\n", R"("co\"dex\n")"}};
  for (const auto& [word, quoted] : unknown) {
    EXPECT_EQ(shown(engine.call_tool("list_models", json::object{{"harness", word}})),
              "error: unknown harness: " + quoted);
  }
  // An equal count shows that the refused arguments led to no engine call at all, neither for
  // models nor for devices.
  EXPECT_EQ(engine.calls().size(), calls.size());
}

}  // namespace
}  // namespace rovedizi::mcp::tools
