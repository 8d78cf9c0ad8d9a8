// The tools that pass a call on to the engine, against a stand-in engine: which names reach a
// group, the engine call each tool makes, and how its replies and refusals read.
#include "mcp/tools/call_tool.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "mcp/tools/testing/engine_link_fixture.h"
#include "mcp/tools/testing/stand_in_engine.h"
#include "rpc/rpc_error.h"

namespace rovedizi::mcp::tools {
namespace {
namespace json = boost::json;
using testing::link_to;
using testing::shown;
using testing::StandInEngine;

// A group is its tools' exact names: a name that only looks like one of them, by its prefix or
// its case, is an unknown tool, whatever the group would have asked of the call first.
TEST(CallTool, OnlyExactNamesReachAGroup) {
  // No answer is set up on the engine, because none of these names should get as far as asking it.
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  for (const std::string name :
       {"design_foo", "design_", "Design_open", "simulator_foo", "simulator_", "SIMULATOR_LIST",
        "Whoami", "show_visuals", "list_pull_request", "html_preview "}) {
    // A failed call is shown as "error: " followed by its text, and the name comes back unchanged,
    // even the trailing space of "html_preview ".
    EXPECT_EQ(shown(engine.call_tool(name, json::object())), "error: unknown tool: " + name);
    // A chat id changes nothing: the design and page groups' chat checks come after the name.
    engine.context().chat_id = "chat-1";
    EXPECT_EQ(shown(engine.call_tool(name, json::object())), "error: unknown tool: " + name);
    // Cleared again so that the next name also starts without a chat.
    engine.context().chat_id.reset();
  }
}

// One tool call against a stand-in engine that answers `method` with an empty object: the reply,
// and the one call of `method` it made with `params` (or no call at all).
struct SentCall {
  std::string tool;
  // JSON text, parsed just before the call. Some cases pass an array on purpose, to show what a
  // tool does with arguments that are no object.
  std::string arguments;
  // The calling chat, or none for an agent running outside any chat.
  std::optional<std::string> chat;
  std::string method;
  std::string params;  // empty: no engine call
  // The reply as shown() prints it: serialized JSON for a success, "error: " and the text for a
  // failure.
  std::string reply;
};

// Each case gets an engine of its own, so recorded calls can't leak from one case into the next. A
// failed ASSERT leaves only this helper, and the caller's loop goes on with the following case.
void expect_sent(const SentCall& c) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  // The empty object makes the replies show what a tool fills in by itself when the engine's
  // answer has none of the expected members.
  engine.answer(c.method, json::object());
  engine.context().chat_id = c.chat;
  EXPECT_EQ(shown(engine.call_tool(c.tool, json::parse(c.arguments))), c.reply) << c.tool;
  const auto calls = engine.calls();
  // No call at all is allowed here, not merely none of the named method.
  if (c.params.empty()) {
    EXPECT_TRUE(calls.empty()) << c.tool;
    return;
  }
  // Has to be an ASSERT, because the lines after it index the first call.
  ASSERT_EQ(calls.size(), 1u) << c.tool;
  EXPECT_EQ(calls[0].method, c.method);
  // Compares text, so the order of members counts as well as their values. Boost.JSON keeps
  // insertion order, which makes the result repeatable.
  EXPECT_EQ(json::serialize(calls[0].params), c.params) << c.tool;
}

TEST(ComputerTools, SendTheCallerTheAppAndTheActionAsTheEngineReadsThem) {
  // In the type_text case the agent's own "action" is sent as "secondary_action", because "action"
  // carries the tool's name. App names go out untrimmed, and an array given to computer_action is
  // passed whole with a null frame. Outside a chat the caller is "an external agent" for the
  // computer tools but null for simulator_open. The last case lacks an id and is refused before
  // the engine is asked.
  const std::vector<SentCall> cases = {
      {"type_text", R"({"app":"Notes","text":"hi","action":"x"})", std::nullopt,
       "ComputerUseAppAction",
       R"({"caller":"an external agent","app":"Notes","action":{"text":"hi","secondary_action":"x","action":"type_text"}})",
       R"({"_mcpText":"\n\n"})"},
      {"get_app_state", R"({"app":" Notes "})", "chat-1", "ComputerUseAppState",
       R"({"caller":"chat-1","app":" Notes "})", R"({"_mcpText":"\n\n"})"},
      {"computer_action", R"({"frame":3,"kind":"click"})", std::nullopt, "ComputerUseAction",
       R"({"caller":"an external agent","frame":3,"action":{"kind":"click"}})", "{}"},
      {"computer_action", "[1]", std::nullopt, "ComputerUseAction",
       R"({"caller":"an external agent","frame":null,"action":[1]})", "{}"},
      {"screenshot", "[]", std::nullopt, "ComputerUseScreenshot",
       R"({"caller":"an external agent"})", "{}"},
      {"desktop", R"({"q":1})", "chat-1", "ComputerUseDesktop",
       R"({"caller":"chat-1","request":{"q":1}})", R"({"_mcpText":"\n\n"})"},
      {"list_apps", R"({"x":1})", std::nullopt, "ComputerUseApps",
       R"({"caller":"an external agent"})", R"({"_mcpText":""})"},
      {"simulator_list", R"({"x":1})", std::nullopt, "RefreshSimulators", R"({"agent":true})",
       "{}"},
      {"simulator_open", R"({"platform":"ios","id":"A"})", std::nullopt, "OpenSimulator",
       R"({"platform":"ios","id":"A","agent":true,"caller":null})", "{}"},
      {"simulator_open", R"({"platform":"ios","id":"A"})", "chat-1", "OpenSimulator",
       R"({"platform":"ios","id":"A","agent":true,"caller":"chat-1"})", "{}"},
      {"simulator_close", R"({"platform":"android","id":"B"})", std::nullopt, "ShutdownSimulator",
       R"({"platform":"android","id":"B","agent":true})", R"({"closed":true})"},
      {"simulator_close", R"({"platform":"android"})", std::nullopt, "ShutdownSimulator", "",
       "error: id is required: an id or name from simulator_list"},
  };
  for (const auto& c : cases) expect_sent(c);
}

TEST(PanelTools, PublishVisualsAndPagesAndPreviewPagesForTheCallingChat) {
  // The engine's empty answer appears under "visual", next to a fixed message telling the agent
  // how to word its reply.
  const std::string shown_visual =
      R"({"visual":{},"message":"Shown to the reader above your reply. Don't mention or describe )"
      R"(the visual; reply with only what it doesn't already say."})";
  const std::string shown_page =
      R"({"page":{},"message":"Shown as a picture to readers on macOS with a tested WebKit; )"
      R"(anywhere else the reader sees only its title. Don't repeat the page, but say its main )"
      R"(point in your reply."})";
  // The page markup "<p>x</p>" is sent with a doctype in front, and a null width is left out of
  // the call. The final case has both no chat and an array for arguments; the chat error is the
  // one that shows, so the chat is checked first.
  const std::vector<SentCall> cases = {
      {"show_visual", R"({"script":"s","title":"t"})", "chat-1", "PublishVisual",
       R"({"chatId":"chat-1","title":"t","script":"s","assets":{}})", shown_visual},
      {"show_visual", R"({"script":"s","title":"t"})", std::nullopt, "PublishVisual", "",
       "error: show_visual only works from an agent Rovedizi launched in a chat"},
      {"show_html", R"({"title":"T","html":"<p>x</p>"})", "chat-1", "PublishHtml",
       R"({"chatId":"chat-1","title":"T","html":"<!doctype html><p>x</p>"})", shown_page},
      {"html_preview", R"({"html":"<p>x</p>","width":800,"appearance":"dark"})", "chat-1",
       "PreviewHtml",
       R"({"chatId":"chat-1","html":"<!doctype html><p>x</p>","width":800,"appearance":"dark"})",
       R"({"_mcpImage":{"mimeType":"image/png","data":""},"contentHeight":null,"console":null})"},
      {"html_preview", R"({"html":"<p>x</p>","width":null})", "chat-1", "PreviewHtml",
       R"({"chatId":"chat-1","html":"<!doctype html><p>x</p>"})",
       R"({"_mcpImage":{"mimeType":"image/png","data":""},"contentHeight":null,"console":null})"},
      {"html_preview", "[]", std::nullopt, "PreviewHtml", "",
       "error: html_preview only works from an agent Rovedizi launched in a chat"},
  };
  for (const auto& c : cases) expect_sent(c);
}

TEST(DesignTools, SendTheChatAndTheCopiedArgumentsAndShapeTheReplies) {
  // The reply for the whole canvas. Unlike the one for a single design it has no path member, even
  // when the call named a path.
  const std::string canvas =
      R"({"_mcpText":"Opened the project canvas in the Design pane. It shows every design under )"
      R"(designs/, arranged by designs/canvas.json, and follows changes to both."})";
  // Canvas counts only as a boolean: the text "true" is dropped, so the path is opened instead,
  // and without a path the call is refused. Null members are left out, unknown ones such as "x"
  // aren't sent, and the order sent is the tool's own, whatever order the agent used. A screenshot
  // answer without sizes reads as 0×0.
  const std::vector<SentCall> cases = {
      {"design_open", R"({"canvas":true,"path":"designs/a.html","viewport":null})", "chat-1",
       "DesignOpen", R"({"chatId":"chat-1","canvas":true,"path":"designs/a.html"})", canvas},
      {"design_open", R"({"canvas":"true","path":" designs/a.html","viewport":"mobile"})", "chat-1",
       "DesignOpen", R"({"chatId":"chat-1","path":" designs/a.html","viewport":"mobile"})",
       R"({"_mcpText":"Opened  designs/a.html in the Design pane. It reloads when the file )"
       R"(changes; check it with design_screenshot and design_console.","path":" designs/a.html"})"},
      {"design_open", R"({"canvas":"true"})", "chat-1", "DesignOpen", "",
       "error: design_open needs a path, e.g. designs/home.html (or canvas: true)"},
      {"design_screenshot", R"({"fullPage":true,"viewport":"desktop","path":"designs/a.html"})",
       "chat-1", "DesignScreenshot",
       R"({"chatId":"chat-1","path":"designs/a.html","viewport":"desktop","fullPage":true})",
       R"({"_mcpText":"Screenshot of designs/a.html, 0×0 px.","_mcpImage":{"mimeType":"image/png",)"
       R"("data":""},"path":"designs/a.html","width":0,"height":0})"},
      {"design_screenshot", "{}", "chat-1", "DesignScreenshot", R"({"chatId":"chat-1"})",
       R"({"_mcpText":"Screenshot of the open design, 0×0 px.","_mcpImage":{"mimeType":"image/png",)"
       R"("data":""},"path":null,"width":0,"height":0})"},
      {"design_console", R"({"clear":true})", "chat-1", "DesignConsole",
       R"({"chatId":"chat-1","clear":true})",
       R"({"_mcpText":"Console since the design loaded: no messages or errors.","entries":[]})"},
      {"design_selection", R"({"x":1})", "chat-1", "DesignSelection", R"({"chatId":"chat-1"})",
       R"({"_mcpText":"The user has not picked an element in this chat's design yet."})"},
  };
  for (const auto& c : cases) expect_sent(c);
}

// The engine's refusals reach the design tools over the connection and are worded by their kind;
// an engine that is gone is said as the link words it.
TEST(DesignTools, WordTheEnginesRefusalsByTheirKind) {
  // One refusal set on the engine and the text the agent should read for it.
  struct Case {
    rpc::RpcClientError refusal;
    std::string shown;
  };
  // Bad parameters and plain messages are passed on word for word. A transport failure gets a
  // sentence about reaching Rovedizi in front, and an unknown method is named as such.
  const Case cases[] = {
      {rpc::RpcClientError::bad_params("missing field `clear`"), "error: missing field `clear`"},
      {rpc::RpcClientError::message("The Design surface did not answer in time"),
       "error: The Design surface did not answer in time"},
      {rpc::RpcClientError::transport("broken pipe"),
       "error: Couldn’t reach Rovedizi: broken pipe"},
      {rpc::RpcClientError::unknown_method("DesignConsole"),
       "error: unknown method: DesignConsole"},
  };
  // One engine serves all the refusals, each replacing the one before it under the same method.
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  engine.context().chat_id = "chat-1";
  for (const Case& c : cases) {
    engine.refuse("DesignConsole", c.refusal);
    EXPECT_EQ(shown(engine.call_tool("design_console", json::object())), c.shown) << c.shown;
  }
  // An answer set after the refusals takes their place, which shows that the tool works again once
  // the engine stops refusing.
  engine.answer("DesignConsole", json::object{{"entries", json::array()}});
  EXPECT_EQ(
      shown(engine.call_tool("design_console", json::object())),
      R"({"_mcpText":"Console since the design loaded: no messages or errors.","entries":[]})");
}

TEST(DesignTools, SayWhenNoEngineListens) {
  // Borrows a port from an engine that is destroyed at the end of the inner block, so that the
  // call below meets a port where that engine no longer listens.
  std::uint16_t port = 0;
  {
    StandInEngine gone;
    ASSERT_TRUE(gone.listening());
    port = gone.port();
  }
  auto context = std::make_shared<McpContext>();
  boost::asio::io_context io;
  context->link = link_to(io, port);
  context->chat_id = "chat-1";
  // The coroutine makes progress only while io runs, so waiting on the future alone would block
  // for good. run_until drives it and polls the future with a zero timeout.
  auto future = boost::asio::co_spawn(
      io, tools::call_tool(context, "design_console", json::object()), boost::asio::use_future);
  ASSERT_TRUE(rpc::testing::run_until(
      io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // Doesn't block, since the assertion above has already seen the future ready.
  auto outcome = future.get();
  ASSERT_FALSE(outcome);
  // The reason inside the parentheses comes from the transport and can differ between systems, so
  // only the text before and after it is compared.
  EXPECT_TRUE(outcome.error().text().starts_with(
      "no Rovedizi engine reachable at ws://127.0.0.1:" + std::to_string(port) + " (transport: "))
      << outcome.error().text();
  EXPECT_TRUE(outcome.error().text().ends_with(") — is Rovedizi running?"))
      << outcome.error().text();
}

TEST(PullRequestTools, LinkAndUnlinkTheCallingChatsUrlThroughMutate) {
  const std::string url = "https://github.com/o/r/pull/1";
  // The linking case has a space before the URL, and it stays in both the call and the reply, so
  // the URL isn't trimmed. Only linking adds byAgent. A number for the URL counts as missing, and
  // with no chat either, the chat error comes first.
  const std::vector<SentCall> cases = {
      {"link_pull_request", R"({"url":" )" + url + R"("})", "chat-1", "Mutate",
       R"({"op":"linkChatPullRequest","chatId":"chat-1","url":" )" + url + R"(","byAgent":true})",
       R"({"url":" )" + url + R"("})"},
      {"unlink_pull_request", R"({"url":")" + url + R"("})", "chat-1", "Mutate",
       R"({"op":"unlinkChatPullRequest","chatId":"chat-1","url":")" + url + R"("})",
       R"({"url":")" + url + R"("})"},
      {"link_pull_request", R"({"url":5})", "chat-1", "Mutate", "", "error: url is required"},
      {"unlink_pull_request", R"({"url":5})", std::nullopt, "Mutate", "",
       "error: this tool works only for an agent Rovedizi launched in a chat"},
  };
  for (const auto& c : cases) expect_sent(c);
}

TEST(AutomationTools, SendWhatTheEngineNeedsAndShapeItsReplies) {
  StandInEngine engine;
  ASSERT_TRUE(engine.listening());
  // The listing mixes a full entry with the number 7, which is no object, and has two pending
  // changes. In the summary the harness is lifted out of "action", the memory flag is left out,
  // and the pending changes become a count.
  engine.answer("ListAutomations", json::parse(R"({"automations":[
    {"automation":{"id":"aut_1","name":"Nightly","enabled":true,"projectId":"p","triggers":[],
     "action":{"harness":"codex"},"memory":true},"projectName":"App","running":1,"queued":0},
    7],"pending":[{},{}]})"));
  // Every entry has its summary, in listing order; one that is no object sums up to nulls.
  EXPECT_EQ(shown(engine.call_tool("list_automations", json::object())),
            R"({"automations":[{"id":"aut_1","name":"Nightly","enabled":true,"projectId":"p",)"
            R"("project":"App","triggers":[],"harness":"codex","nextRunAt":null,"lastRun":null,)"
            R"("error":null,"running":1,"queued":0},{"id":null,"name":null,"enabled":null,)"
            R"("projectId":null,"project":null,"triggers":null,"harness":null,"nextRunAt":null,)"
            R"("lastRun":null,"error":null,"running":null,"queued":null}],"pendingApproval":2})");

  // Reads only the newest call. A tool that takes an automation by name asks for the listing
  // first, and that earlier call is passed over this way.
  auto last_params = [&] { return json::serialize(engine.calls().back().params); };
  engine.answer("ListAutomationRuns", json::parse(R"({"runs":[]})"));
  // Each limit beside what should be sent for it. 0 goes through as it is and 250 is cut to 100,
  // while a negative number, a fraction, a text and null all fall back to 20.
  const std::pair<json::value, std::string> limits[] = {
      {json::value(0), "0"},    {json::value(250), "100"}, {json::value(-1), "20"},
      {json::value(2.5), "20"}, {json::value("5"), "20"},  {json::value(nullptr), "20"},
  };
  for (const auto& [limit, sent] : limits) {
    // "nightly" differs in case from the listed name and still resolves to aut_1, the id expected
    // in the call. The entry that is no object doesn't disturb the match.
    json::object arguments{{"automation", "nightly"}, {"limit", limit}};
    EXPECT_EQ(shown(engine.call_tool("list_automation_runs", arguments)), R"({"runs":[]})");
    EXPECT_EQ(last_params(), R"({"id":"aut_1","limit":)" + sent + "}") << json::serialize(limit);
  }

  // Memory that cannot be read is none, and the tool still answers.
  engine.fail("GetAutomationMemory", "Memory is off for this automation");
  auto got = engine.call_tool("get_automation", json::object{{"automation", "aut_1"}});
  // Stops the test on a failure, because the next line reads through the result.
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->at("memory").is_null());
  // Shows that the null came from asking for the memory and being refused, not from skipping the
  // question.
  EXPECT_EQ(engine.calls().back().method, "GetAutomationMemory");

  engine.answer("ProposeAutomationChange", json::parse(R"({"id":"chg_1","proposed":{"a":1}})"));
  // A null automation and a missing one are told apart: the first has the wrong type, the second
  // is required.
  EXPECT_EQ(shown(engine.call_tool("create_automation", json::object{{"automation", nullptr}})),
            "error: automation must be an object");
  EXPECT_EQ(shown(engine.call_tool("create_automation", json::object())),
            "error: automation is required");
  // A null patch isn't refused but sent on as null. The engine's "id" comes back as
  // pendingChangeId and its "proposed" as automation, with a status saying that the user has yet
  // to approve.
  EXPECT_EQ(shown(engine.call_tool("update_automation",
                                   json::object{{"automation", "aut_1"}, {"patch", nullptr}})),
            R"({"pendingChangeId":"chg_1","status":"waiting for the user's approval in )"
            R"(Rovedizi","automation":{"a":1}})");
  // Proposing a change works without a chat: chatId is sent as null, and so is the note that
  // wasn't given.
  EXPECT_EQ(last_params(), R"({"chatId":null,"note":null,"automationId":"aut_1","patch":null})");

  // The run's own tools need the chat; without it nothing reaches the engine.
  const auto before = engine.calls().size();
  EXPECT_EQ(shown(engine.call_tool("report_result", json::object{{"status", "done"}})),
            "error: report_result is only for automation runs");
  EXPECT_EQ(shown(engine.call_tool("reschedule_automation", json::object{{"at", "x"}})),
            "error: only an automation run can reschedule its automation");
  // Without a chat there is no run to take the automation from, so the refusal asks for it by
  // name.
  EXPECT_EQ(shown(engine.call_tool("update_automation_memory", json::object{{"content", "n"}})),
            "error: name the automation");
  EXPECT_EQ(engine.calls().size(), before);
  engine.context().chat_id = "chat-1";
  engine.answer("ReportAutomationResult", json::parse(R"({"outcome":"done"})"));
  // The status is missing and the summary is a number. The call still goes out, with a null status
  // and an empty summary, and the outcome shown is the engine's.
  EXPECT_EQ(shown(engine.call_tool("report_result", json::object{{"summary", 5}})),
            R"({"recorded":true,"outcome":"done"})");
  EXPECT_EQ(last_params(), R"({"chatId":"chat-1","status":null,"summary":""})");
}

}  // namespace
}  // namespace rovedizi::mcp::tools
