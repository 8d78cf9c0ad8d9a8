// The desktop tool's requests: field rules, refusal texts, time limits and the helper's command
// lines, one table row per case.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "engine/devices/computer_use/desktop_tool.h"

namespace rovedizi::computer_use {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::expected<DesktopCommand, CommandError> build(std::string_view request) {
  return build_helper_args(json::parse(request));
}

std::string refusal(std::string_view request) {
  auto built = build(request);
  return built ? "accepted" : to_string(built.error());
}

TEST(DesktopRequest, RefusalsNameTheField) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([1])", "the request is an object with a `command`"},
      {R"("status")", "the request is an object with a `command`"},
      {R"(null)", "the request is an object with a `command`"},
      {R"({})", "needs `command`"},
      {R"({"command":""})", "`command` is empty"},
      {R"({"command":7})", "`7` is not a desktop command"},
      {R"({"command":"batch"})", "`batch` is not a desktop command"},
      {R"({"command":"status","app":"x"})", "`status` does not take `app`"},
      // Reading a field moves the last one into its place: `command` gives its place to `c`.
      {R"({"command":"status","a":1,"b":2,"c":3})", "`status` does not take `c`"},
      {R"({"command":"snapshot","app":"a","timeout_ms":2500.0})",
       "`timeout_ms` is a whole number up to 30000"},
      {R"({"command":"snapshot","app":"a","timeout_ms":-1})",
       "`timeout_ms` is a whole number up to 30000"},
      {R"({"command":"snapshot","app":"a","timeout_ms":30001})",
       "`timeout_ms` is a whole number up to 30000"},
      {R"({"command":"mouse-move","x":"10","y":1})", "needs `x`, a number"},
      {R"({"command":"click","ref":"@s1:e1","physical":"true"})",
       R"(`physical` is true or false, not "true")"},
      {R"({"command":"click","ref":"s1:e1"})",
       "`ref` is an element ref from a snapshot, such as @s8f3k2p9:e1, not `s1:e1`"},
      {R"({"command":"click","ref":"@s1"})",
       "`ref` is an element ref from a snapshot, such as @s8f3k2p9:e1, not `@s1`"},
      {R"({"command":"click","ref":"@ s1:e1"})",
       "`ref` is an element ref from a snapshot, such as @s8f3k2p9:e1, not `@ s1:e1`"},
      {R"({"command":"click"})", "`click` needs `ref`"},
      {R"({"command":"snapshot","root":"@s1:e1","app":null})",
       "`snapshot` with `root` takes no `app` or `window_id`: the ref says where"},
      {R"({"command":"snapshot"})",
       "`snapshot` needs `app` or `window_id`: it never falls back to whichever app is focused"},
      {R"({"command":"snapshot","app":"a","window_id":"1"})",
       "`snapshot` takes `app` or `window_id`, not both"},
      {R"({"command":"screenshot","screen":65})", "`screen` is a whole number up to 64"},
      {R"({"command":"screenshot","screen":1,"window_id":"3"})",
       "`screenshot` takes `screen`, or `app` or `window_id`"},
      {R"({"command":"launch","app":"/usr/bin/x"})",
       "`launch` takes an app's name or bundle id, not a path: `/usr/bin/x`"},
      {R"({"command":"launch","app":"~x"})",
       "`launch` takes an app's name or bundle id, not a path: `~x`"},
      {R"({"command":"launch","app":"-x"})",
       "`launch` takes an app's name or bundle id, not a path: `-x`"},
      {R"({"command":"wait","ms":10,"timeout_ms":5})", "`wait` does not take `timeout_ms`"},
      {R"({"command":"wait","app":"a","text":"t","menu":true})",
       "`wait` on an app needs one of `text`, `window_title`, `menu`, `menu_closed`, `event`"},
      {R"({"command":"wait","app":"a","text":"t","window_id":"4"})",
       "`wait` does not take `window_id`"},
      {R"({"command":"wait"})",
       "`wait` needs `ms`, `ref`, or `app` with `text`, `window_title`, `menu`, `menu_closed` or "
       "`event`"},
      {R"({"command":"dismiss-notification","index":0})", "needs `index`, from list-notifications"},
      {R"({"command":"dismiss-notification","index":3})", "needs `expected_app`"},
      {R"({"command":"mouse-click","x":1,"y":2,"modifiers":["shift",1]})",
       "`modifiers` holds shift, meta, cmd, ctrl, alt"},
      {R"({"command":"find","app":"a","state":["x",2]})", "`state` is a list of strings"},
      {R"({"command":"find","app":"a","exact":true})",
       "`find` needs at least one of `role`, `name`, `value`, `text`, `description`, `native_id`, "
       "`state`"},
      {R"({"command":"snapshot","app":"a","wait_timeout_ms":5})",
       "`wait_timeout_ms` needs `wait_for` or `wait_for_gone`"},
      {R"({"command":"hover","x":1})", "`hover` needs `ref`, or `x` and `y`"},
      {R"({"command":"drag","from":"@s1:e1"})",
       "`drag` needs `to`, a ref, or `to_x` and `to_y`, a point on the screen"},
      {R"({"command":"drag","from":"@s1:e1","from_x":3,"to":"@s1:e2"})",
       "`drag` does not take `from_x`"},
      {R"({"command":"skills","skill":"../x"})", "`skill` is a guide's name, not `../x`"},
      {R"({"command":"type","ref":"@s1:e1","text":["a"]})", "needs `text`"},
      {R"({"command":"get","ref":"@s1:e1","property":"size"})",
       "`property` is one of text, value, title, bounds, role, states"},
      {R"({"command":"snapshot","app":{"a":1}})", R"(`app` is a string, not {"a":1})"},
      {R"({"command":"snapshot","app":"  "})", "`app` is empty"},
  };
  for (const auto& [request, text] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(refusal(request), text);
  }
}

TEST(DesktopRequest, CommandLines) {
  using Args = std::vector<std::string>;
  const std::pair<const char*, Args> cases[] = {
      {R"({"command":"type","ref":"@s1:e1","text":"-n"})", {"type", "@s1:e1", "--", "-n"}},
      {R"({"command":"mouse-click","x":100,"y":200.5,"modifiers":["shift","cmd"]})",
       {"mouse-click", "--headed", "--xy=100,200.5", "--modifiers=shift", "--modifiers=cmd"}},
      {R"({"command":"mouse-click","x":1,"y":2,"modifiers":"shift"})",
       {"mouse-click", "--headed", "--xy=1,2", "--modifiers=shift"}},
      {R"({"command":"move-window","app":"Calc","x":-12.25,"y":0})",
       {"move-window", "--app=Calc", "--x=-12.25", "--y=0"}},
      {R"({"command":"snapshot","app":"Calc","all":true})",
       {"snapshot", "--app=Calc", "--compact"}},
      {R"({"command":"snapshot","app":"Calc"})",
       {"snapshot", "--app=Calc", "--interactive-only", "--compact"}},
      {R"({"command":"wait","app":"Calc","text":"Done"})",
       {"wait", "--text=Done", "--app=Calc", "--timeout=10000"}},
      {R"({"command":"press","window_id":42,"key":"ctrl+s"})",
       {"press", "--window-id=42", "--", "ctrl+s"}},
      {R"({"command":"dismiss-notification","index":3,"expected_app":"Mail"})",
       {"dismiss-notification", "--headed", "3", "--expected-app=Mail"}},
      {R"({"command":"clipboard-set","text":"a \"b\" c"})", {"clipboard-set", "--", "a \"b\" c"}},
      {R"({"command":"screenshot","screen":64})", {"screenshot", "--screen=64"}},
      {R"({"command":"launch","app":"TextEdit","activate":true,"timeout_ms":"+2500"})",
       {"launch", "--activate", "--timeout=2500", "--", "TextEdit"}},
      {R"({"command":"drag","from_x":1,"from_y":2,"to":"@s1:e2","duration_ms":5})",
       {"drag", "--headed", "--from-xy=1,2", "--to=@s1:e2", "--duration=5"}},
      {R"({"command":"wait","ref":"@a-b_c:e1","predicate":"visible"})",
       {"wait", "--element=@a-b_c:e1", "--predicate=visible", "--timeout=10000"}},
      {R"({"command":"wait","app":"A","event":"window-opened","window_title":"T","window_id":"9"})",
       {"wait", "--event=window-opened", "--window=T", "--window-id=9", "--app=A",
        "--timeout=10000"}},
      {R"({"command":"find","root":"@s1:e1","role":"button","state":"focused","count_only":true})",
       {"find", "--root=@s1:e1", "--role=button", "--state=focused", "--count"}},
      {R"({"command":"click","ref":"@s1:e1","physical":true,"wait_for":"button:OK"})",
       {"click", "@s1:e1", "--headed", "--wait-for=button:OK", "--wait-timeout=10000"}},
      {R"({"command":"mouse-wheel","x":5,"y":6,"dy":-3})",
       {"mouse-wheel", "--headed", "--x=5", "--y=6", "--dy=-3"}},
      {R"({"command":"skills","skill":"excel","reference":"charts"})",
       {"skills", "get", "excel", "charts"}},
      {R"({"command":"list-windows","app":"xterm"})", {"list-windows"}},
  };
  for (const auto& [request, args] : cases) {
    SCOPED_TRACE(request);
    auto built = build(request);
    ASSERT_TRUE(built) << to_string(built.error());
    EXPECT_EQ(built->args, args);
  }
}

TEST(DesktopRequest, TimeLimitsTargetsAndFlags) {
  EXPECT_EQ(build(R"({"command":"snapshot","app":"a"})")->time_limit, seconds(45));
  EXPECT_EQ(build(R"({"command":"snapshot","app":"a","timeout_ms":0})")->time_limit, seconds(10));
  EXPECT_EQ(
      build(R"({"command":"snapshot","app":"a","timeout_ms":1500,"wait_for":"x"})")->time_limit,
      milliseconds(21500));
  EXPECT_EQ(build(R"({"command":"wait","ms":250})")->time_limit, milliseconds(10250));

  auto drag = build(R"({"command":"drag","from":"@s1:e1","to":"@s2:e2"})");
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->target.kind, DesktopTarget::Kind::Ref);
  EXPECT_EQ(drag->target.value, "@s1:e1");
  EXPECT_EQ(drag->second_ref, "@s2:e2");
  auto to_only = build(R"({"command":"drag","from_x":1,"from_y":2,"to":"@s2:e2"})");
  EXPECT_EQ(to_only->target.value, "@s2:e2");
  EXPECT_FALSE(to_only->second_ref);
  EXPECT_EQ(to_only->points, (std::vector<std::pair<double, double>>{{1, 2}}));

  auto get = build(R"({"command":"get","ref":"@s1:e1"})");
  EXPECT_TRUE(get->checks_password_field);
  EXPECT_FALSE(get->is_action);
  EXPECT_FALSE(
      build(R"({"command":"get","ref":"@s1:e1","property":"title"})")->checks_password_field);
  EXPECT_TRUE(build(R"({"command":"clipboard-get"})")->needs_personal_data);
  EXPECT_EQ(build(R"({"command":"dismiss-all-notifications","app":"Mail"})")->notification_app,
            "Mail");
  EXPECT_EQ(build(R"({"command":"press","app":"a","key":"cmd+tab"})")->key, "cmd+tab");
}

TEST(DesktopRequest, RefusalsAreCasesNamingTheFieldAndCommand) {
  using Case = CommandError::Case;
  struct Row {
    const char* request;
    Case which;
    std::string field;
    std::string command;
  };
  const Row rows[] = {
      {R"([1])", Case::NotObject, "", ""},
      {R"({"command":"nope"})", Case::UnknownCommand, "", ""},
      {R"({"command":"status","app":"x"})", Case::ExtraField, "app", "status"},
      {R"({"command":"snapshot","app":"a","timeout_ms":-1})", Case::NotWholeNumber, "timeout_ms",
       ""},
      {R"({"command":"mouse-move","x":"10","y":1})", Case::NeedsNumber, "x", ""},
      {R"({"command":"click","ref":"s1:e1"})", Case::NotRef, "ref", ""},
      {R"({"command":"click"})", Case::NeedsRef, "", "click"},
      {R"({"command":"snapshot","app":"a","window_id":"1"})", Case::AppAndWindow, "", "snapshot"},
      {R"({"command":"drag","from":"@s1:e1"})", Case::DragNeeds, "to", ""},
      {R"({"command":"launch","app":"/bin/sh"})", Case::LaunchPath, "", ""},
  };
  for (const auto& row : rows) {
    auto built = build(row.request);
    ASSERT_FALSE(built) << row.request;
    EXPECT_EQ(built.error().which, row.which) << to_string(built.error());
    EXPECT_EQ(built.error().field, row.field) << to_string(built.error());
    EXPECT_EQ(built.error().command, row.command) << to_string(built.error());
    EXPECT_EQ(built.error().step, 0U) << row.request;
  }
  auto steps = json::parse(R"([{"command":"status"},{"command":"click"}])").as_array();
  auto batch = prepare_batch_steps(steps);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().which, Case::NeedsRef);
  EXPECT_EQ(batch.error().step, 2U);
}

TEST(DesktopRequest, BatchStepsAreNumbered) {
  auto steps =
      json::parse(R"([{"command":"list-apps"},{"command":"screenshot","app":"Calc"}])").as_array();
  EXPECT_EQ(to_string(prepare_batch_steps(steps).error()),
            "step 2: `screenshot` returns an image, so it runs on its own");
  steps = json::parse(R"([{"command":"click"}])").as_array();
  EXPECT_EQ(to_string(prepare_batch_steps(steps).error()), "step 1: `click` needs `ref`");
  steps = json::parse(R"([{"command":"list-apps"},{"command":"status"}])").as_array();
  EXPECT_EQ(prepare_batch_steps(steps)->size(), 2U);
}

}  // namespace
}  // namespace rovedizi::computer_use
