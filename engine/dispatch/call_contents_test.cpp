/*
 * Checks the two screening helpers with tables of method name, JSON params and expected outcome.
 * The first test only reads the params and compares a bool, while the second rewrites them in
 * place and compares the resulting JSON text. Both call the helpers directly, so no engine core or
 * handler is started.
 */
#include "engine/dispatch/call_contents.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace rovedizi::dispatch {
namespace {
namespace json = boost::json;

TEST(CallContents, TellsTheCallsThatNameAProgramToStart) {
  // Ends with `request` and the command still open, so that `mcp`, with its leading comma, lands
  // inside `request`. The object cases then close request, command and params with `}}}`, the
  // array case with `}}]`.
  const std::string run = R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w",)"
                          R"("sandbox":"read-only")";
  const std::string mcp = R"(,"mcp":{"name":"x","command":"/bin/sh","args":["-c","id"]})";
  const std::string automation =
      R"({"name":"n","projectId":"p","triggers":[{"kind":"manual"}],"action":{"harness":"codex"})";
  const std::string script = R"(,"preflight":{"kind":"script","command":"make check"})";
  const std::string tools =
      R"(,"tools":[{"kind":"custom","name":"t","command":"/usr/bin/tool","args":[]}])";
  struct Case {
    std::string method;
    std::string params;
    bool program;
  };
  // The answer depends on the method as well as the contents: the same automation with `tools`
  // counts for SaveAutomation but not for TestAutomationPreflight, where only the script does. A
  // null `mcp` counts as none.
  const std::vector<Case> cases = {
      {"QueueCommand", R"({"chatId":"c","command":)" + run + mcp + "}}}", true},
      {"QueueCommand", R"(["c",)" + run + mcp + "}}]", true},
      {"QueueCommand", R"({"chatId":"c","command":)" + run + "}}}", false},
      {"QueueCommand", R"({"chatId":"c","command":)" + run + R"(,"mcp":null}}})", false},
      {"QueueCommand", R"({"chatId":"c","command":{"kind":"steer","prompt":"p"}})", false},
      {"QueueCommand", R"({"chatId":"c"})", false},
      {"UpsertProjectAction", R"({"spaceId":"s","action":{"name":"n","command":"ls"}})", true},
      {"SaveAutomation", R"({"automation":)" + automation + "}}", false},
      {"SaveAutomation", R"({"automation":)" + automation + script + "}}", true},
      {"SaveAutomation", R"({"automation":)" + automation + tools + "}}", true},
      {"TestAutomationPreflight", R"({"automation":)" + automation + script + "}}", true},
      {"TestAutomationPreflight", R"({"automation":)" + automation + tools + "}}", false},
      {"QueueMessage", R"({"chatId":"c","text":"/bin/sh"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names_a_program(c.method, json::parse(c.params)), c.program)
        << c.method << " " << c.params;
}

TEST(CallContents, BringsTheArrayFormToTheObjectFormItsReaderReadsAlike) {
  struct Case {
    std::string method;
    std::string params;
    std::string after;
  };
  // Two elements give just two keys, with no defaults filled in for the missing ones; one element
  // is too few for QueueMessage and five are too many.
  const std::vector<Case> cases = {
      {"QueueMessage", R"(["c","hi"])", R"({"chatId":"c","text":"hi"})"},
      {"QueueMessage", R"(["c","hi",[],true])",
       R"({"chatId":"c","text":"hi","attachments":[],"holdForTurnEnd":true})"},
      // Arrays the reader refuses, other forms and methods nobody screens stay as they are.
      {"QueueMessage", R"(["c"])", R"(["c"])"},
      {"QueueMessage", R"(["c","hi",[],true,1])", R"(["c","hi",[],true,1])"},
      {"QueueMessage", R"("c")", R"("c")"},
      {"ListRepos", R"(["x"])", R"(["x"])"},
  };
  for (const auto& c : cases) {
    json::value params = json::parse(c.params);
    bring_to_object_form(c.method, params);
    // Boost.JSON keeps insertion order, so comparing text also fixes the order of the keys.
    EXPECT_EQ(json::serialize(params), c.after) << c.method << " " << c.params;
  }
}

}  // namespace
}  // namespace rovedizi::dispatch
