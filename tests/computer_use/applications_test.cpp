// Computer use of applications in the background on a real engine's private display: their
// listing and accessibility tree, menus, lists and their scrolling, sliders, password fields,
// and the desktop entries that may or may not be opened.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/computer_use/display_engine.h"

namespace rovedizi {
namespace {

using namespace computer_use_testing;

// The numbered line of the first element whose line contains `text`.
std::optional<int> element_number(const std::string& tree, std::string_view text) {
  std::istringstream lines(tree);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(text) != std::string::npos) return std::stoi(line);
  }
  return std::nullopt;
}

// Waits until the application's tree lists `text` (GTK joins the accessibility bus a little
// after its window shows).
std::expected<json::value, rpc::RpcClientError> state_listing(tests::BlockingClient& client,
                                                              const std::string& app,
                                                              std::string_view text) {
  std::expected<json::value, rpc::RpcClientError> state;
  app::testing::eventually(
      [&] {
        state = client.call("ComputerUseAppState",
                            params({{"caller", "a"}, {"app", json::value(app)}}));
        return state && state->at("tree").as_string().find(text) != std::string::npos;
      },
      std::chrono::seconds(30));
  return state;
}

TEST(ComputerUseOverRpc, ApplicationsAreListedReadAndDrivenInTheBackground) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  auto& zenity = f.start({"/usr/bin/zenity", "--entry", "--text", "Name"});
  auto& xterm = f.start({"/usr/bin/xterm", "-geometry", "40x10+1400+700"});
  ASSERT_TRUE(f.window_of(zenity.pid())) << zenity.err();
  ASSERT_TRUE(f.window_of(xterm.pid())) << xterm.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));

  EXPECT_EQ(error_of(f.client->call(
                "ComputerUseAppAction",
                params({{"caller", "a"},
                        {"app", "zenity"},
                        {"action", params({{"action", "click"}, {"element_index", 0}})}}))),
            "Call get_app_state for zenity first: element numbers and image points come from "
            "its latest state.");
  EXPECT_EQ(error_of(f.client->call("ComputerUseAppState",
                                    params({{"caller", "a"}, {"app", "no-such-app"}}))),
            "No running app or installed app is called \"no-such-app\". Use list_apps.");

  auto state = state_listing(*f.client, "zenity", "button \"OK\"");
  ASSERT_TRUE(state) << text_of(state);
  const std::string tree(state->at("tree").as_string());
  EXPECT_NE(tree.find("button \"Cancel\""), std::string::npos) << tree;
  // Containers with nothing to say are left out, their children a level up: every line is at
  // most one level deeper than the one before.
  {
    std::istringstream lines(tree);
    std::string line;
    std::size_t previous = 0;
    bool first = true;
    while (std::getline(lines, line)) {
      const auto space = line.find(' ');
      if (space == std::string::npos || line[0] < '0' || line[0] > '9') continue;
      const auto role_at = line.find_first_not_of(' ', space + 1);
      const std::size_t depth = (role_at - space - 1) / 2;
      EXPECT_TRUE(first ? depth == 0 : depth <= previous + 1) << line << "\n" << tree;
      const std::string rest = line.substr(role_at);
      EXPECT_NE(rest, "filler") << tree;
      EXPECT_NE(rest, "panel") << tree;
      previous = depth;
      first = false;
    }
  }
  EXPECT_TRUE(state->at("note").as_string().starts_with("zenity in the background. "));
  EXPECT_EQ(state->at("app"), json::value("zenity"));
  EXPECT_EQ(state->at("appId"), json::value("zenity"));
  ASSERT_TRUE(state->as_object().contains("image")) << json::serialize(*state);
  EXPECT_TRUE(decode_png(state->at("image").at("data").as_string()));

  auto apps = f.client->call("ComputerUseApps", params({{"caller", "a"}}));
  ASSERT_TRUE(apps) << text_of(apps);
  const std::string listing(apps->at("apps").as_string());
  EXPECT_NE(listing.find("zenity (zenity)"), std::string::npos) << listing;
  EXPECT_NE(listing.find("xterm (xterm) — off limits\n"), std::string::npos) << listing;
  EXPECT_TRUE(listing.ends_with(
      "\n\nOther installed apps can be opened by name with get_app_state; they start in the "
      "background."))
      << listing;
  EXPECT_TRUE(
      error_of(f.client->call("ComputerUseAppState", params({{"caller", "a"}, {"app", "XTerm"}})))
          .starts_with("xterm is off limits to Computer Use: a terminal"));

  const auto entry = element_number(tree, "textField");
  const auto ok = element_number(tree, "button \"OK\"");
  ASSERT_TRUE(entry && ok) << tree;
  auto set = f.client->call("ComputerUseAppAction",
                            params({{"caller", "a"},
                                    {"app", "zenity"},
                                    {"action", params({{"action", "set_value"},
                                                       {"element_index", *entry},
                                                       {"value", "typed by atspi"}})}}));
  ASSERT_TRUE(set) << text_of(set);
  EXPECT_EQ(set->at("action"), json::value("set element " + std::to_string(*entry) + " in zenity"));
  EXPECT_TRUE(set->at("note").as_string().starts_with("Set textField")) << text_of(set);
  EXPECT_NE(set->at("tree").as_string().find("\"typed by atspi\""), std::string::npos);
  const auto ok_now = element_number(std::string(set->at("tree").as_string()), "button \"OK\"");
  ASSERT_TRUE(ok_now);
  // Notes name the element they acted on; a click into a field focuses it, and a middle click
  // has no accessibility equivalent.
  const auto click = [&](std::size_t element, const char* button) {
    return f.client->call(
        "ComputerUseAppAction",
        params({{"caller", "a"},
                {"app", "zenity"},
                {"action",
                 params({{"action", "click"}, {"element_index", element}, {"button", button}})}}));
  };
  auto focused = click(*entry, "left");
  ASSERT_TRUE(focused) << text_of(focused);
  EXPECT_TRUE(focused->at("note").as_string().starts_with("Focused textField")) << text_of(focused);
  EXPECT_EQ(error_of(click(*ok_now, "middle")), "a middle click has no accessibility equivalent");
  EXPECT_EQ(error_of(f.client->call(
                "ComputerUseAppAction",
                params({{"caller", "a"},
                        {"app", "zenity"},
                        {"action", params({{"action", "press_key"}, {"key", "shift"}})}}))),
            "press_key needs a key, not only a modifier");
  auto press = f.client->call(
      "ComputerUseAppAction",
      params({{"caller", "a"},
              {"app", "zenity"},
              {"action", params({{"action", "click"},
                                 {"element_index", json::value(std::to_string(*ok_now))}})}}));
  EXPECT_EQ(zenity.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(tests::trimmed(zenity.out()), "typed by atspi");
}

// A GTK 3 menu bar: each menu is one row, a click lists its items below it without opening it
// on screen, an item is chosen in the background, and a shortcut chooses the item that owns it.
TEST(ComputerUseOverRpc, MenusOfAMenuBarAreListedAndChosenInTheBackground) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  auto& menus = f.start(
      {"/usr/bin/python3", std::string(ROVEDIZI_SOURCE_DIR) + "/tests/computer_use/menu_app.py"});
  ASSERT_TRUE(f.window_of(menus.pid())) << menus.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  const auto act_on = [&](json::value action) {
    return f.client->call("ComputerUseAppAction",
                          params({{"caller", "a"}, {"app", "menus"}, {"action", action}}));
  };

  auto state = state_listing(*f.client, "menus", "menuBarItem \"Edit\"");
  ASSERT_TRUE(state) << text_of(state);
  std::string tree(state->at("tree").as_string());
  const auto file = element_number(tree, "menuBarItem \"File\"");
  ASSERT_TRUE(file) << tree;
  EXPECT_LT(*file, *element_number(tree, "menuBarItem \"Edit\""));
  // Only the rows of the menus: no menu bar, no item of a menu nobody asked for.
  EXPECT_EQ(tree.find("\"Save\""), std::string::npos) << tree;
  EXPECT_EQ(tree.find("menuBar "), std::string::npos) << tree;
  EXPECT_NE(tree.find("staticText \"A window with menus\""), std::string::npos) << tree;
  // Bidirectional controls in a name or a text are not listed.
  EXPECT_NE(tree.find("staticText \"Marked\" = \"Marked\"\n"), std::string::npos) << tree;

  auto listed = act_on(params({{"action", "click"}, {"element_index", *file}}));
  ASSERT_TRUE(listed) << text_of(listed);
  EXPECT_TRUE(listed->at("note").as_string().starts_with(
      "Listed the File menu's items without opening it on screen; click one to choose it"))
      << json::serialize(*listed);
  tree = std::string(listed->at("tree").as_string());
  const auto file_now = element_number(tree, "menuBarItem \"File\"");
  const auto save = element_number(tree, "  menuItem \"Save\"");
  const auto disabled = element_number(tree, "menuItem \"Disabled\" (disabled)");
  ASSERT_TRUE(file_now && save && disabled) << tree;
  EXPECT_EQ(element_number(tree, "menuItem \"New\""), *file_now + 1) << tree;
  EXPECT_LT(*disabled, *element_number(tree, "menuBarItem \"Edit\"")) << tree;
  EXPECT_EQ(tree.find("\"Copy\""), std::string::npos) << tree;

  auto chosen = act_on(params({{"action", "click"}, {"element_index", *save}}));
  ASSERT_TRUE(chosen) << text_of(chosen);
  EXPECT_TRUE(app::testing::eventually(
      [&] { return menus.out().find("Save\n") != std::string::npos; }, std::chrono::seconds(10)))
      << menus.out();

  auto shortcut = act_on(params({{"action", "press_key"}, {"key", "ctrl+n"}}));
  ASSERT_TRUE(shortcut) << text_of(shortcut);
  EXPECT_TRUE(shortcut->at("note").as_string().starts_with(
      "Chose File › New, the menu item for ctrl+n. Commands that act on a selection can do "
      "nothing while the app is in the background; if so, use set_value or the whole-screen "
      "tools"))
      << json::serialize(*shortcut);
  EXPECT_TRUE(app::testing::eventually(
      [&] { return menus.out().find("New\n") != std::string::npos; }, std::chrono::seconds(10)))
      << menus.out();
  // No item owns ctrl+q: the key would have to go to the app in front.
  EXPECT_TRUE(error_of(act_on(params({{"action", "press_key"}, {"key", "ctrl+q"}})))
                  .starts_with("This step needs the app in front: keys are not sent to "
                               "applications in the background here."));

  // Nothing presses the rows of the list below the menus: a click on a row selects it, and a
  // click on its label, which its container cannot select either, has no equivalent.
  tree = std::string(shortcut->at("tree").as_string());
  const auto beta = element_number(tree, "staticText \"Beta\"");
  ASSERT_TRUE(beta) << tree;
  EXPECT_EQ(error_of(act_on(params({{"action", "click"}, {"element_index", *beta}}))),
            "staticText \"Beta\" has no accessibility action for a click");
  auto selected = act_on(params({{"action", "click"}, {"element_index", *beta - 1}}));
  ASSERT_TRUE(selected) << text_of(selected) << "\n" << tree;
  EXPECT_TRUE(selected->at("note").as_string().starts_with("Selected row"))
      << json::serialize(*selected);
  EXPECT_TRUE(app::testing::eventually(
      [&] { return menus.out().find("selected Beta\n") != std::string::npos; },
      std::chrono::seconds(10)))
      << menus.out();

  // A scroll looks for the area around the element among the element and its nine nearest
  // ancestors: "nine" has it as its ninth ancestor, "ten" as its tenth.
  tree = std::string(selected->at("tree").as_string());
  const auto nine = element_number(tree, "staticText \"nine\"");
  const auto ten = element_number(tree, "staticText \"ten\"");
  ASSERT_TRUE(nine && ten) << tree;
  const auto scroll_down = [&](int element) {
    return act_on(params(
        {{"action", "scroll"}, {"element_index", element}, {"direction", "down"}, {"amount", 1}}));
  };
  EXPECT_EQ(error_of(scroll_down(*ten)), "staticText \"ten\" is not inside a scrollable area");
  auto scrolled = scroll_down(*nine);
  ASSERT_TRUE(scrolled) << text_of(scrolled);
  EXPECT_TRUE(scrolled->at("note").as_string().starts_with("Scrolled down from 0% to "))
      << json::serialize(*scrolled);

  // A check box's value is its state; setting it on checks it.
  tree = std::string(scrolled->at("tree").as_string());
  const auto wrap = element_number(tree, "checkBox \"Wrap\" = \"false\"");
  ASSERT_TRUE(wrap) << tree;
  auto checked =
      act_on(params({{"action", "set_value"}, {"element_index", *wrap}, {"value", "on"}}));
  ASSERT_TRUE(checked) << text_of(checked);
  EXPECT_NE(checked->at("tree").as_string().find("checkBox \"Wrap\" = \"true\""), std::string::npos)
      << json::serialize(*checked);
}

// The spaces between an element's number and its role in the tree line that contains `text`.
std::optional<std::size_t> indent_of(const std::string& tree, std::string_view text) {
  std::istringstream lines(tree);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(text) == std::string::npos) continue;
    const auto number_end = line.find(' ');
    if (number_end == std::string::npos) return std::nullopt;
    return line.find_first_not_of(' ', number_end) - number_end - 1;
  }
  return std::nullopt;
}

// The tree of the menus window started with `variant`, once it lists the window's own label;
// empty (with the test failed) when it never does.
std::string menus_tree(DisplayEngine& f, const std::string& variant) {
  auto& menus =
      f.start({"/usr/bin/python3",
               std::string(ROVEDIZI_SOURCE_DIR) + "/tests/computer_use/menu_app.py", variant});
  EXPECT_TRUE(f.window_of(menus.pid())) << menus.err();
  EXPECT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  auto state = state_listing(*f.client, "menus", "staticText \"A window with menus\"");
  EXPECT_TRUE(state) << text_of(state);
  return state ? std::string(state->at("tree").as_string()) : std::string();
}

// Containers the tree leaves out take no room of its element limit and add no depth: after
// 1,250 empty boxes, a label inside 70 nested boxes is listed, one level below the window like
// the window's other labels.
TEST(ComputerUseOverRpc, ALabelInsideManyUnlistedBoxesIsListedAtItsListedDepth) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  const std::string tree = menus_tree(f, "deep");
  const auto deep = indent_of(tree, "staticText \"Deep\"");
  ASSERT_TRUE(deep) << tree;
  EXPECT_EQ(deep, indent_of(tree, "staticText \"A window with menus\"")) << tree;
}

// An application's tree deeper than any walk goes is cut where the walk stops, with the cut
// counted: the label below 400 nested boxes is not listed, and the listing says more were left.
TEST(ComputerUseOverRpc, ATreeDeeperThanTheWalkGoesIsCutAndSaysSo) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  const std::string tree = menus_tree(f, "deeper");
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree.find("Too deep"), std::string::npos) << tree;
  EXPECT_NE(tree.find("more elements not listed"), std::string::npos) << tree;
}

// Scrolling in the background moves the list's scroll bar through the accessibility tree.
TEST(ComputerUseOverRpc, AListScrollsInTheBackground) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  std::vector<std::string> args = {"/usr/bin/zenity", "--list", "--column", "Item"};
  for (int i = 1; i <= 100; ++i) args.push_back("row " + std::to_string(i));
  auto& zenity = f.start(args);
  ASSERT_TRUE(f.window_of(zenity.pid())) << zenity.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  auto state = state_listing(*f.client, "zenity", "row 1\"");
  ASSERT_TRUE(state) << text_of(state);
  const std::string tree(state->at("tree").as_string());
  const auto cell = element_number(tree, "row 1\"");
  ASSERT_TRUE(cell) << tree;
  const auto scroll = [&](const char* direction) {
    return f.client->call("ComputerUseAppAction",
                          params({{"caller", "a"},
                                  {"app", "zenity"},
                                  {"action", params({{"action", "scroll"},
                                                     {"element_index", *cell},
                                                     {"direction", direction},
                                                     {"amount", 1}})}}));
  };
  auto down = scroll("down");
  ASSERT_TRUE(down) << text_of(down);
  const std::string note(down->at("note").as_string());
  EXPECT_TRUE(note.starts_with("Scrolled down from 0% to ")) << note;
  EXPECT_FALSE(note.starts_with("Scrolled down from 0% to 0%")) << note;
  // Its rows fit across: the list has no room to scroll sideways, and the refusal names it.
  EXPECT_EQ(error_of(scroll("left")), "the area around scrollArea cannot scroll sideways");
}

// The highest row number a listing of the long list names ("row 12" → 12), 0 for none.
int highest_row(const std::string& tree) {
  int highest = 0;
  for (auto at = tree.find("\"row "); at != std::string::npos; at = tree.find("\"row ", at + 1)) {
    int number = 0;
    for (auto i = at + 5; i < tree.size() && std::isdigit(static_cast<unsigned char>(tree[i])); ++i)
      number = number * 10 + (tree[i] - '0');
    highest = std::max(highest, number);
  }
  return highest;
}

// A long list: only the rows inside the window are listed, and the rows scrolled out of it
// are left out with nothing counted.
TEST(ComputerUseOverRpc, ALongListListsOnlyTheRowsInsideTheWindow) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  std::vector<std::string> args = {"/usr/bin/zenity", "--list", "--column", "Item"};
  for (int i = 1; i <= 1500; ++i) args.push_back("row " + std::to_string(i));
  auto& zenity = f.start(args);
  ASSERT_TRUE(f.window_of(zenity.pid())) << zenity.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  // The window shows a few dozen rows at most; a listing that names a row past this one has
  // listed rows outside the window (as the element limit would cut a listing of every row).
  constexpr int kRowsInsideTheWindow = 100;
  constexpr std::string_view kCutOff = "more elements not listed";
  // Until the list has been laid out, the toolkit may call every row showing: the listing is
  // read until it names the first row, no row outside the window, and nothing is cut off.
  std::expected<json::value, rpc::RpcClientError> state;
  const auto inside = [&](const std::string& tree) {
    return tree.find("\"row 1\"") != std::string::npos && highest_row(tree) <= kRowsInsideTheWindow;
  };
  const bool whole = app::testing::eventually(
      [&] {
        state = f.client->call("ComputerUseAppState", params({{"caller", "a"}, {"app", "zenity"}}));
        if (!state) return false;
        const std::string tree(state->at("tree").as_string());
        return inside(tree) && tree.find(kCutOff) == std::string::npos;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(state) << text_of(state);
  const std::string tree(state->at("tree").as_string());
  EXPECT_TRUE(inside(tree)) << tree;
  // A walk stops at its time budget and counts what it reached after it, inside the window or
  // not; on a machine too loaded for any walk of the wait to finish in time, the listing is cut
  // off there, and only what it does list can be checked.
  if (whole) {
    EXPECT_EQ(tree.find(kCutOff), std::string::npos) << tree;
  }
}

// A slider shows its value as a plain decimal number.
TEST(ComputerUseOverRpc, ASlidersValueIsItsNumber) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  auto& zenity = f.start({"/usr/bin/zenity", "--scale", "--value", "37"});
  ASSERT_TRUE(f.window_of(zenity.pid())) << zenity.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  auto state = state_listing(*f.client, "zenity", "slider");
  ASSERT_TRUE(state) << text_of(state);
  const std::string tree(state->at("tree").as_string());
  const auto slider = tree.find("slider");
  ASSERT_NE(slider, std::string::npos) << tree;
  const std::string line = tree.substr(slider, tree.find('\n', slider) - slider);
  EXPECT_TRUE(line.ends_with(" = \"37\"")) << line;

  // Setting it takes a number, or on and off as 1 and 0.
  const auto number = element_number(tree, "slider");
  ASSERT_TRUE(number);
  const auto set = [&](const char* value) {
    return f.client->call(
        "ComputerUseAppAction",
        params(
            {{"caller", "a"},
             {"app", "zenity"},
             {"action",
              params({{"action", "set_value"}, {"element_index", *number}, {"value", value}})}}));
  };
  auto on = set("on");
  ASSERT_TRUE(on) << text_of(on);
  const std::string after(on->at("tree").as_string());
  EXPECT_NE(after.find(" = \"1\"\n"), std::string::npos) << after;
  EXPECT_TRUE(on->at("note").as_string().starts_with("Set slider")) << text_of(on);
  for (const char* word : {"plenty", "0x10"})
    EXPECT_TRUE(error_of(set(word)).ends_with(std::string(" takes a number, not \"") + word + "\""))
        << word;
}

TEST(ComputerUseOverRpc, TypingIntoAPasswordFieldIsRefused) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  auto& zenity = f.start({"/usr/bin/zenity", "--password"});
  const auto window = f.window_of(zenity.pid());
  ASSERT_TRUE(window) << zenity.err();
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  // The field is listed as a password once GTK has joined the accessibility bus.
  auto state = state_listing(*f.client, "zenity", "(password)");
  ASSERT_TRUE(state) << text_of(state);
  {
    // Its line names it a secure text field.
    const std::string tree(state->at("tree").as_string());
    const auto at = tree.find("(password)");
    const auto start = tree.rfind('\n', at) + 1;
    EXPECT_NE(tree.substr(start, at - start).find(" secureTextField"), std::string::npos) << tree;
  }
  auto shot = f.client->call("ComputerUseScreenshot", params({{"caller", "a"}}));
  ASSERT_TRUE(shot) << text_of(shot);
  auto image = decode_png(shot->at("image").at("data").as_string());
  ASSERT_TRUE(image);
  const auto field = entry_centre(*image, *window);
  ASSERT_TRUE(field);
  auto click =
      f.client->call("ComputerUseAction",
                     act("a", {{"action", "click"}, {"x", field->first}, {"y", field->second}}));
  ASSERT_TRUE(click) << text_of(click);
  auto typed =
      f.client->call("ComputerUseAction", act("a", {{"action", "type"}, {"text", "secret"}}));
  EXPECT_EQ(error_of(typed),
            "A password field has secure keyboard input on, so nothing was typed. Ask the user to "
            "enter it themselves.");
  // OK makes zenity print what the field holds: nothing was typed into it.
  state = state_listing(*f.client, "zenity", "button \"OK\"");
  ASSERT_TRUE(state) << text_of(state);
  const auto ok = element_number(std::string(state->at("tree").as_string()), "button \"OK\"");
  ASSERT_TRUE(ok);
  auto press =
      f.client->call("ComputerUseAppAction",
                     params({{"caller", "a"},
                             {"app", "zenity"},
                             {"action", params({{"action", "click"}, {"element_index", *ok}})}}));
  EXPECT_EQ(zenity.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(tests::trimmed(zenity.out()), "");
}

TEST(ComputerUseOverRpc, AnInstalledDesktopEntryOpens) {
  DisplayEngine f(true);
  REQUIRE_DISPLAY(f);
  const auto folder = f.dir.path() / ".local/share/applications";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "hello-dialog.desktop")
      << "[Desktop Entry]\nType=Application\nName=Hello Dialog\n"
         "Exec=/usr/bin/zenity --info --text \"Opened here\" %U\n";
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  auto state = state_listing(*f.client, "hello dialog", "button");
  ASSERT_TRUE(state) << text_of(state);
  EXPECT_EQ(state->at("appId"), json::value("zenity"));
  EXPECT_TRUE(state->as_object().contains("image"));
  // It runs in a session of its own and outlives the engine.
  auto x = desktop::X11Desktop::open(f.display.name().c_str());
  ASSERT_TRUE(x);
  std::optional<int> pid;
  for (const auto& w : x->top_levels())
    if (w.pid) pid = w.pid;
  ASSERT_TRUE(pid);
  f.client.reset();
  // The exit status is not checked: libatspi leaves a few bytes that LeakSanitizer may report.
  f.engine->child().signal(SIGTERM);
  f.engine->child().wait();
  EXPECT_EQ(::kill(*pid, 0), 0);
  EXPECT_EQ(::getsid(*pid), *pid);
  ::kill(*pid, SIGKILL);
}

// An installed entry is judged by its own id and by every program its Exec line names before
// anything starts: a terminal or password manager behind a wrapper is refused and never run.
TEST(ComputerUseOverRpc, AnOffLimitsDesktopEntryIsNeverStarted) {
  DisplayEngine f;
  REQUIRE_DISPLAY(f);
  const auto folder = f.dir.path() / ".local/share/applications";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(f.client->call("SetComputerUseEnabled", params({{"enabled", true}})));
  const std::string terminal =
      "a terminal would run commands outside the agent's sandbox and "
      "approvals";
  const std::string passwords = "it holds the user's passwords";
  struct Case {
    std::string id;
    std::string name;
    std::string exec;  // {marker} stands for the file a started entry creates
    std::string reason;
  };
  const Case cases[] = {
      {"org.gnome.Ptyxis", "Shell Window", "/usr/bin/touch {marker}", terminal},
      {"launcher", "Launcher", "/usr/bin/env /usr/bin/xterm -e /usr/bin/touch {marker}", terminal},
      {"vault", "Vault", "/bin/sh -c \"/usr/bin/touch {marker}; exec keepassxc\"", passwords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto marker = f.dir.path() / (c.id + ".started");
    std::string exec = c.exec;
    exec.replace(exec.find("{marker}"), 8, marker.string());
    std::ofstream(folder / (c.id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << c.name << "\nExec=" << exec << "\n";
    auto state = f.client->call("ComputerUseAppState",
                                params({{"caller", "a"}, {"app", json::value(c.name)}}));
    EXPECT_EQ(error_of(state), c.name + " is off limits to Computer Use: " + c.reason +
                                   ". Nothing was sent. Ask the user to do this step themselves, "
                                   "or switch to another app first.");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// A script playing the desktop helper: it records its arguments and its AGENT_DESKTOP_*
// variables, answers per command, and `wait` hangs with a child of its own.
constexpr const char* kHelperScript = R"(#!/bin/sh
printf '%s\n' "$*" >> "$0.log"
env | grep '^AGENT_DESKTOP_' >> "$0.env"
png='iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='
case "$1" in
  status) echo '{"ok":true,"data":{"version":"test"}}' ;;
  list-apps) echo '{"ok":true,"data":{"apps":[{"name":"Calc","bundle_id":"org.calc","pid":100},{"name":"xterm","pid":200}]}}' ;;
  list-windows) echo '{"ok":true,"data":[{"id":"w1","pid":100,"bounds":{"x":0,"y":0,"width":500,"height":500}},{"id":"w2","pid":200,"bounds":{"x":600,"y":0,"width":300,"height":300}}]}' ;;
  snapshot) echo '{"ok":true,"data":{"ref":"@s1:e1","children":[{"ref":"@s1:e2"},{"ref":"@s1:e3"}]}}' ;;
  get) if [ "$2" = "@s1:e3" ]; then echo '{"ok":true,"data":{"states":["secure"]}}'; else echo '{"ok":true,"data":{"states":["focused"]}}'; fi ;;
  screenshot) printf '{"ok":true,"data":{"data":"%s"}}\n' "$png" ;;
  wait) echo $$ > "$0.pid"; sleep 300 & echo $! > "$0.child"; wait ;;
  *) printf '{"ok":true,"data":{"ran":"%s"}}\n' "$1" ;;
esac
)";

}  // namespace
}  // namespace rovedizi
