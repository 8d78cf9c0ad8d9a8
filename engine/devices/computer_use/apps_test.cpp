// The application tools' pure parts: the list, the numbered tree and the action validation.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "engine/devices/computer_use/apps.h"
#include "engine/devices/computer_use/errors.h"

namespace rovedizi::computer_use {
namespace {

// render_app_list is called without order_apps, so the rows keep the order written here. The third
// application has no id, which leaves its line without parentheses.
TEST(AppList, ActiveOffLimitsAndTheSentence) {
  std::vector<RunningApp> apps = {
      {{"zenity", "zenity", false, 1}, 1, true},
      {{"xterm", "xterm", false, 2}, 1, false},
      {{"process 9", std::nullopt, false, 9}, 1, false},
  };
  EXPECT_EQ(render_app_list(apps),
            "zenity (zenity) — active\nxterm (xterm) — off limits\nprocess 9\n\nOther installed "
            "apps can be opened by name with get_app_state; they start in the background.");
  // With no rows, the text begins with the line feed that otherwise makes the blank line before
  // the sentence.
  EXPECT_EQ(render_app_list({}),
            "\nOther installed apps can be opened by name with get_app_state; they start in the "
            "background.");
}

// The table compares inactive applications, so the name alone decides there; the active flag is
// tested separately at the end.
TEST(AppList, ActiveFirstThenByTheLowerCaseName) {
  const auto app = [](std::string name, bool active = false) {
    return RunningApp{{std::move(name), std::nullopt, false, 1}, 1, active};
  };
  // Keys compare as UTF-8 bytes. The combining dot starts with 0xCC, above the 0x62 of b, so "ib"
  // comes before "İa". Folding ASCII alone would leave Á (C3 81) ahead of á (C3 A1) and put "Ábd"
  // first.
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> ordered;
  } cases[] = {
      // Case is folded beyond ASCII too: "ábc" comes before "Ábd".
      {{"Ábd", "ábc"}, {"ábc", "Ábd"}},
      // The full mapping: İ becomes i and a combining dot above, which sorts after b.
      {{"İa", "ib"}, {"ib", "İa"}},
      {{"zed", "Alpha", "beta"}, {"Alpha", "beta", "zed"}},
      // A name that begins another comes first; equal names keep their order.
      {{"Notes2", "notes", "Notes"}, {"notes", "Notes", "Notes2"}},
  };
  // order_apps works in place, so every case fills a fresh vector, and only the names are compared
  // afterwards.
  for (const auto& c : cases) {
    std::vector<RunningApp> apps;
    for (const auto& name : c.names) apps.push_back(app(name));
    order_apps(apps);
    std::vector<std::string> ordered;
    for (const auto& a : apps) ordered.push_back(a.identity.name);
    EXPECT_EQ(ordered, c.ordered);
  }
  // By name alpha would lead; the active flag outranks it and brings zed to the front.
  std::vector<RunningApp> apps = {app("alpha"), app("zed", true)};
  order_apps(apps);
  EXPECT_EQ(apps.front().identity.name, "zed");
}

TEST(AppTree, LinesValuesAndStates) {
  // The positional initialisers follow the field order of AppElement: role, label, actions, value,
  // depth, enabled, focused, selected, secure. Reordering the struct would change what these rows
  // mean.
  std::vector<AppElement> elements(4);
  elements[0] = {"window", "Dialog", {}, std::nullopt, 0, true, false, false, false};
  // One character over the limit of 300, the shortest value that gets cut and counted.
  elements[1] = {"textField", "", {}, std::string(301, 'v'), 1, true, false, false, false};
  // Secure with a value present: the word "hidden" must not turn up in the output, only the
  // password mark.
  elements[2] = {"textField", "Password", {}, std::string("hidden"), 1, true, true, false, true};
  // Disabled and focused, with two actions and a line feed in the value, so one row shows both
  // joined lists and the escape.
  elements[3] = {"button", "Go",  {"a", "b"}, std::string("line\nnext"), 2, false,
                 true,     false, false};
  const std::string tree = render_tree(elements, 2);
  EXPECT_EQ(tree,
            "0 window \"Dialog\"\n"
            "1   textField = \"" +
                std::string(300, 'v') +
                "\" …(+1 chars)\n"
                "2   textField \"Password\" (password) (focused)\n"
                "3     button \"Go\" = \"line\\nnext\" (disabled, focused) [a, b]\n"
                "… 2 more elements not listed; scroll or use a more specific part of the window\n");
}

TEST(AppAction, ValidationTexts) {
  // Builds a request from JSON, expects validation to refuse it and compares the whole message.
  // Fields absent from the JSON stay unset, which is how missing arguments are tested.
  const auto check = [](const char* json, const std::string& text) {
    const auto v = boost::json::parse(json).as_object();
    AppActionRequest r;
    r.action = std::string(v.at("action").as_string());
    // Handed over as the raw JSON value, so negative, fractional and boolean indices reach the
    // validator unconverted.
    if (auto* e = v.if_contains("element_index")) r.element_index = *e;
    // to_number also converts integers, so a plain 3 in the JSON becomes 3.0.
    if (auto* x = v.if_contains("x")) r.x = x->to_number<double>();
    if (auto* y = v.if_contains("y")) r.y = y->to_number<double>();
    if (auto* c = v.if_contains("clicks"))
      r.clicks = static_cast<std::uint8_t>(c->to_number<int>());
    if (auto* a = v.if_contains("amount")) r.amount = a->to_number<std::uint32_t>();
    if (auto* d = v.if_contains("direction")) r.direction = std::string(d->as_string());
    if (auto* val = v.if_contains("value")) r.value = *val;
    auto result = validate_app_action(r);
    SCOPED_TRACE(json);
    // Leaves the lambda on failure, so error() is not read from a successful result; the remaining
    // checks still run.
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), text);
  };
  check(R"({"action":"tap"})",
        "Unknown app action `tap`. Use click, perform_secondary_action, "
        "set_value, type_text, press_key or scroll.");
  const std::string target =
      "a `click` needs either `element_index` or both `x` and `y` (pixels "
      "of the app's latest image)";
  // Two ways to miss a target: an index mixed with a coordinate, and an x without its y. Both give
  // the same message.
  check(R"({"action":"click","element_index":1,"x":3})", target);
  check(R"({"action":"click","x":3})", target);
  check(R"({"action":"click","element_index":-1})", "`element_index` is an element number, not -1");
  check(R"({"action":"click","element_index":1.5})",
        "`element_index` is an element number, not 1.5");
  check(R"({"action":"click","element_index":true})",
        "`element_index` is an element number, not true");
  check(R"({"action":"click","element_index":1,"clicks":3})",
        "`clicks` is 1 (single) or 2 (double)");
  // 21 is the first amount above the limit, and the target and direction are valid, so only the
  // amount can be refused.
  check(R"({"action":"scroll","element_index":1,"direction":"up","amount":21})",
        "`amount` is 1 to 20 pages");
  // Each of these two requests lacks just one of the required fields, so the message must name
  // that one.
  check(R"({"action":"set_value","element_index":1})", "`set_value` needs `value`");
  check(R"({"action":"set_value","value":"x"})", "`set_value` needs `element_index`");
  // The action's name is checked before any of its fields.
  check(R"({"action":"tap","element_index":true})",
        "Unknown app action `tap`. Use click, perform_secondary_action, "
        "set_value, type_text, press_key or scroll.");

  // The accepted side: the action's name has spaces and a capital, and the index arrives as text
  // with a leading space, yet both are understood.
  AppActionRequest ok;
  ok.action = " Click ";
  ok.element_index = boost::json::value(" 12");
  auto click = validate_app_action(ok);
  ASSERT_TRUE(click);
  EXPECT_EQ(*click->element, 12U);
  EXPECT_EQ(app_action_label(*click, "zenity"), "click element 12 in zenity");
  AppActionRequest scroll;
  scroll.action = "scroll";
  scroll.element_index = boost::json::value(7);
  scroll.direction = "Down";
  scroll.amount = 2;
  EXPECT_EQ(app_action_label(*validate_app_action(scroll), "Notes"),
            "scroll down 2 at element 7 in notes");
  // The whole label is in lower case, letters beyond ASCII included.
  EXPECT_EQ(app_action_label(*validate_app_action(scroll), "Éditeur ΑΒΓ"),
            "scroll down 2 at element 7 in éditeur αβγ");
  // Typing and keys address no element, so a stray `element_index` is not read.
  AppActionRequest typing;
  typing.action = "type_text";
  typing.text = "hi";
  typing.element_index = boost::json::value(true);
  EXPECT_TRUE(validate_app_action(typing));
}

// Checks each failure's text and the kind the service gives it. Only a missing focus and keys that
// need the foreground become NeedsForeground; the other rows become Platform.
TEST(AppAction, FailuresAreCasesAndTheServiceSortsThemByCase) {
  using Case = AppActionError::Case;
  using Kind = ComputerUseError::Kind;
  using Ax = desktop::AxError::Kind;
  struct Row {
    AppActionError error;
    std::string text;
    Kind kind;  // what the service makes of it
  };
  // The layer() rows show two forms: without a step name the lower error's text stands alone, and
  // with one it is wrapped, as in "Pressing failed (accessibility error: no reply)".
  const std::vector<Row> rows = {
      {AppActionError::of(Case::NoFocusedField), "no text field has the focus",
       Kind::NeedsForeground},
      {AppActionError::of(Case::KeysNeedForeground),
       "keys are not sent to applications in the background here", Kind::NeedsForeground},
      {AppActionError::of(Case::NoBus), "there is no accessibility bus", Kind::Platform},
      {AppActionError::of(Case::NoClickAction, "button \"Go\""),
       "button \"Go\" has no accessibility action for a click", Kind::Platform},
      {AppActionError::of(Case::NoDoubleClick, "the element"),
       "a double-click on the element has no accessibility equivalent", Kind::Platform},
      {AppActionError::of(Case::NoSuchAction, "row \"a\"", "Open", "none"),
       "row \"a\" has no action \"Open\"; it offers: none", Kind::Platform},
      {AppActionError::of(Case::NotANumber, "slider", "loud"),
       "slider takes a number, not \"loud\"", Kind::Platform},
      {AppActionError::of(Case::CannotScroll, "list", "sideways"),
       "the area around list cannot scroll sideways", Kind::Platform},
      {AppActionError::of(Case::MenuItemDisabled, {}, "File › Save", "ctrl+s"),
       "File › Save (ctrl+s) is disabled right now", Kind::Platform},
      {AppActionError::item_failed("File › Save",
                                   desktop::AxError::refused(Ax::ActionRefused, "no reply")),
       "Choosing File › Save failed (accessibility error: no reply)", Kind::Platform},
      {AppActionError::layer(desktop::AxError::refused(Ax::ActionRefused, "the element went away")),
       "the element went away", Kind::Platform},
      {AppActionError::layer(desktop::AxError::no_such_action("press")),
       "the element has no action press", Kind::Platform},
      {AppActionError::layer(desktop::AxError::refused(Ax::ActionRefused, "no reply"), "Pressing"),
       "Pressing failed (accessibility error: no reply)", Kind::Platform},
      {AppActionError::layer(desktop::AxError::of(Ax::NoValue), "Setting slider \"Volume\""),
       "Setting slider \"Volume\" failed (accessibility error: the element has no value to set)",
       Kind::Platform},
      {AppActionError::layer(desktop::AxError::of(Ax::CannotSelect), "Selecting"),
       "Selecting failed (accessibility error: the element cannot be selected)", Kind::Platform},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_string(row.error), row.text);
    // The converted error must still carry the original failure as its cause, with the same case,
    // besides getting the right kind.
    const auto service = ComputerUseError::app_action(row.error);
    EXPECT_EQ(service.kind, row.kind) << row.text;
    // The next line dereferences this pointer, so a null one has to end the test here.
    ASSERT_NE(service.cause_as<AppActionError>(), nullptr) << row.text;
    EXPECT_EQ(service.cause_as<AppActionError>()->which, row.error.which) << row.text;
  }
  // The service sets the bare reason inside advice on what to do next, so the first row's text
  // reappears in the middle of this message.
  EXPECT_EQ(to_string(ComputerUseError::app_action(AppActionError::of(Case::NoFocusedField))),
            "This step needs the app in front: no text field has the focus. Use the whole-screen "
            "tools (screenshot, then computer_action), which move the user's pointer, or ask the "
            "user.");
}

}  // namespace
}  // namespace rovedizi::computer_use
