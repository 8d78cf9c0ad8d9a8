#include "engine/devices/computer_use/linux_apps.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "engine/devices/computer_use/desktop_tool.h"
#include "engine/devices/computer_use/keys.h"
#include "engine/devices/computer_use/linux_screen.h"
#include "platform/desktop/atspi_tree.h"
#include "platform/desktop/x11_desktop.h"
#include "process/child_ledger.h"
#include "process/proc_stat.h"
#include "process/spawn.h"
#include "util/ascii.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::computer_use {

namespace {

namespace fs = std::filesystem;

// The words of `ScrollDirection`, in its order.
constexpr std::string_view kDirectionWords[] = {"up", "down", "left", "right"};
using std::chrono::milliseconds;

// The most elements one state lists, and how long its walk may take.
constexpr std::size_t kElementLimit = 1200;
constexpr auto kWalkBudget = std::chrono::seconds(4);
// Elements a menu shortcut search examines at most.
constexpr std::size_t kShortcutBudget = 3000;
constexpr std::uint32_t kMinimumWindow = 40;
constexpr auto kOpenWait = std::chrono::seconds(10);

// AT-SPI role names as the accessibility words the rules and trees use.
std::string ax_role(const desktop::AxNode& node) {
  const std::string& r = node.role;
  if (r == "push button" || r == "toggle button" || r == "button") return "button";
  if (r == "text" || r == "entry") return node.multi_line ? "textArea" : "textField";
  if (r == "password text") return "secureTextField";
  if (r == "spin button") return "incrementor";
  if (r == "page tab") return "tab";
  if (r == "table row" || r == "list item") return "row";
  if (r == "table cell") return "cell";
  if (r == "tree") return "outline";
  if (r == "document web") return "webArea";
  if (r == "frame" || r == "dialog" || r == "window" || r == "alert") return "window";
  if (r == "scroll pane") return "scrollArea";
  if (r == "split pane") return "splitter";
  if (r == "label") return "staticText";
  // Others camel-cased: "check box" is checkBox, "filler" stays filler.
  std::string out;
  bool upper = false;
  for (char c : r) {
    if (c == ' ' || c == '_' || c == '-') {
      upper = !out.empty();
      continue;
    }
    out += upper ? util::ascii_upper(c) : c;
    upper = false;
  }
  return out.empty() ? "unknown" : out;
}

// The action that presses an element: the first of these it offers.
const std::vector<std::string> kPressActions = {"click", "press", "activate", "toggle"};
const std::vector<std::string> kMenuActions = {"showMenu", "popup"};

std::vector<std::string> secondary_actions(const std::vector<std::string>& actions) {
  std::optional<std::string> press;
  for (const auto& name : kPressActions) {
    if (std::ranges::find(actions, name) != actions.end()) {
      press = name;
      break;
    }
  }
  std::vector<std::string> out;
  for (const auto& a : actions)
    if (!press || a != *press) out.push_back(a);
  return out;
}

// An element as notes name it: its role, then its name in double quotes, else its description.
std::string describe(const desktop::AxNode& node) {
  std::string out = ax_role(node);
  if (!node.name.empty())
    out += " \"" + node.name + "\"";
  else if (!node.description.empty())
    out += " \"" + node.description + "\"";
  return out;
}

// Roles listed even without a label, a value or a press action.
constexpr std::string_view kAlwaysListed[] = {"button",
                                              "checkBox",
                                              "radioButton",
                                              "popUpButton",
                                              "menuButton",
                                              "comboBox",
                                              "textField",
                                              "textArea",
                                              "slider",
                                              "incrementor",
                                              "link",
                                              "menuItem",
                                              "menuBarItem",
                                              "tab",
                                              "row",
                                              "cell",
                                              "disclosureTriangle",
                                              "colorWell",
                                              "dateField",
                                              "webArea",
                                              "sheet",
                                              "window",
                                              "table",
                                              "outline",
                                              "list"};

// A check box, a toggle or radio button or a switch: an element whose value is its state.
bool is_switch(const desktop::AxNode& node) {
  const std::string& r = node.role;
  return r == "check box" || r == "toggle button" || r == "radio button" ||
         r == "check menu item" || r == "radio menu item" || r == "switch";
}

AppElement app_element(const desktop::AxNode& node) {
  AppElement e;
  e.role = ax_role(node);
  const std::string_view name = util::trim(node.name);
  e.label = std::string(!name.empty() ? name : util::trim(node.description));
  e.actions = secondary_actions(node.actions);
  e.secure = node.role == "password text";
  // A password field's text is never kept; areas, bars and windows have no value to show.
  if (!e.secure && e.role != "scrollArea" && e.role != "scrollBar" && e.role != "splitter" &&
      e.role != "window") {
    e.value = node.value;
    // A number in its shortest decimal form: 50, 0.1, 12.25.
    if (!e.value && node.number && std::isfinite(*node.number))
      e.value = helper_number(*node.number);
    // A switch outside a menu has its state as its value, as a flag.
    if (!e.value && is_switch(node) && !node.role.ends_with("menu item"))
      e.value = node.checked ? "true" : "false";
    if (!e.value && node.placeholder) e.value = "placeholder: " + *node.placeholder;
  }
  e.depth = node.depth;
  e.enabled = node.enabled;
  e.focused = node.focused;
  e.selected = node.selected;
  return e;
}

// Whether a tree lists the element: a role of its own (a password field is a text field), a
// label, a value or a press action.
bool is_listed(const AppElement& e, const desktop::AxNode& node) {
  if (e.secure || std::ranges::find(kAlwaysListed, e.role) != std::end(kAlwaysListed)) return true;
  if (!e.label.empty() || (e.value && !e.value->empty())) return true;
  return std::ranges::any_of(kPressActions, [&](const std::string& press) {
    return std::ranges::find(node.actions, press) != node.actions.end();
  });
}

struct WindowInfo {
  std::uint64_t window = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::vector<desktop::AxNode> nodes;  // extents and handles of the tree read with it
};

// The parent of `pid` from /proc; 0 when unknown.
int parent_of(int pid) {
  auto stat = process::read_proc_stat(pid);
  return stat ? static_cast<int>(stat->ppid) : 0;
}

bool descends_from(int pid, int ancestor) {
  for (int i = 0; i < 64 && pid > 1; ++i) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  return false;
}

// An Exec line split into words without a shell: quotes group, backslash escapes inside them,
// field codes (%f, %U, ...) dropped, "%%" a percent sign.
std::vector<std::string> exec_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"')
        quoted = false;
      else if (c == '\\' && i + 1 < line.size())
        word += line[++i];
      else
        word += c;
      continue;
    }
    if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '%' && i + 1 < line.size()) {
      if (line[++i] == '%') {
        word += '%';
        in_word = true;
      }
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

struct DesktopEntry {
  std::string id;
  std::string name;
  std::vector<std::string> exec;
};

std::optional<DesktopEntry> read_entry(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  entry.id = file.stem().string();
  std::string line;
  bool main_group = false, hidden = false;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!main_group) continue;
    if (line.starts_with("Name="))
      entry.name = line.substr(5);
    else if (line.starts_with("Exec="))
      entry.exec = exec_words(line.substr(5));
    else if (line == "Hidden=true" || line == "NoDisplay=true")
      hidden = true;
    else if (line.starts_with("Type=") && line != "Type=Application")
      hidden = true;
  }
  if (hidden || entry.exec.empty()) return std::nullopt;
  return entry;
}

// The XDG application folders, most personal first.
std::vector<fs::path> application_folders() {
  std::vector<fs::path> out;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home)
    out.emplace_back(fs::path(data_home) / "applications");
  else if (home && *home)
    out.emplace_back(fs::path(home) / ".local/share/applications");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const auto part = list.substr(0, colon);
    if (!part.empty()) out.emplace_back(fs::path(part) / "applications");
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// The identities an entry could start as, its program first: the file name of its first Exec
// word, the entry's own id, then each name inside the other words (split at blanks and shell
// punctuation), so a wrapper such as env, flatpak run or sh -c hides no program behind it.
std::vector<AppIdentity> launch_identities(const DesktopEntry& entry) {
  std::vector<AppIdentity> out;
  const auto add = [&](std::string_view word) {
    std::string id = fs::path(word).filename().string();
    if (id.empty()) return;
    AppIdentity identity;
    identity.name = entry.name.empty() ? entry.id : entry.name;
    identity.is_self = is_self_identifier(id, id);
    identity.bundle_id = std::move(id);
    out.push_back(std::move(identity));
  };
  add(entry.exec[0]);
  add(entry.id);
  constexpr std::string_view kSeparators = " \t\n;&|()<>`'\"=";
  for (std::size_t i = 1; i < entry.exec.size(); ++i) {
    std::string_view rest = entry.exec[i];
    while (!rest.empty()) {
      const auto end = rest.find_first_of(kSeparators);
      add(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return out;
}

std::optional<DesktopEntry> find_entry(std::string_view wanted) {
  for (const auto& folder : application_folders()) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() != ".desktop") continue;
      auto entry = read_entry(it->path());
      if (entry &&
          (util::ascii_iequals(entry->id, wanted) || util::ascii_iequals(entry->name, wanted)))
        return entry;
    }
  }
  return std::nullopt;
}

// Starts the words in a session of their own, with the null device for its standard streams
// and no other descriptor, and returns its pid. It is the engine's own child, released to
// outlive the engine (no sweep at exit ends it); a thread of its own reaps it whenever it exits.
std::expected<int, BackendError> start_detached(const std::vector<std::string>& words) {
  process::ChildCommand command(words[0]);
  command.args.assign(words.begin() + 1, words.end());
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  command.new_session = true;
  auto spawned = process::spawn_process(command);
  if (!spawned) {
    auto error = BackendError::of(BackendError::Case::NotRun, words[0]);
    error.os = spawned.error();
    return std::unexpected(std::move(error));
  }
  const pid_t started = spawned->pid;
  process::release_child(started);
  std::thread([started] {
    int status = 0;
    while (::waitpid(started, &status, 0) < 0 && errno == EINTR) {
    }
    process::note_reaped(started);
  }).detach();
  return started;
}

class LinuxApps final : public AppsBackend {
 public:
  LinuxApps(std::shared_ptr<desktop::X11Desktop> x, std::shared_ptr<desktop::Accessibility> a)
      : x_(std::move(x)), a11y_(std::move(a)) {}

  std::expected<std::vector<RunningApp>, BackendError> list_apps() override {
    const auto focus = x_->focus_window();
    const int active = focus && focus->pid ? *focus->pid : 0;
    std::vector<RunningApp> apps;
    std::map<int, std::size_t> index;
    for (const auto& w : windowed()) {
      auto [it, added] = index.try_emplace(*w.pid, apps.size());
      if (added) apps.push_back({process_identity(*w.pid, a11y_.get()), 0, *w.pid == active});
      ++apps[it->second].window_count;
    }
    order_apps(apps);
    return apps;
  }

  std::expected<OpenedApp, BackendError> open_app(const std::string& name,
                                                  const LaunchFilter& may_start) override {
    std::string_view wanted = util::trim(name);
    for (const auto& w : windowed()) {
      auto identity = process_identity(*w.pid, a11y_.get());
      if (util::ascii_iequals(identity.name, wanted) ||
          (identity.bundle_id && util::ascii_iequals(*identity.bundle_id, wanted)))
        return OpenedApp{std::move(identity), *w.pid};
    }
    // The agent's text is only compared with the entries' ids and names; the Exec line is run
    // as words, never through a shell.
    auto entry = find_entry(wanted);
    if (!entry) return std::unexpected(BackendError::of(BackendError::Case::NoSuchApp, name));
    // Nothing starts when any name the entry could run as is refused.
    auto identities = launch_identities(*entry);
    for (auto& candidate : identities)
      if (!may_start(candidate)) return OpenedApp{std::move(candidate), 0};
    AppIdentity identity = std::move(identities.front());
    // An entry whose program already shows a window is that program, not a second copy.
    for (const auto& w : windowed()) {
      auto running = process_identity(*w.pid, a11y_.get());
      if (running.bundle_id == identity.bundle_id) return OpenedApp{std::move(running), *w.pid};
    }
    auto started = start_detached(entry->exec);
    if (!started) return std::unexpected(started.error());
    const auto deadline = std::chrono::steady_clock::now() + kOpenWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& w : windowed()) {
        if (!descends_from(*w.pid, *started)) continue;
        std::this_thread::sleep_for(milliseconds(500));
        return OpenedApp{process_identity(*w.pid, a11y_.get()), *w.pid};
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
    auto late = BackendError::of(BackendError::Case::NoWindowInTime, identity.name);
    late.seconds = kOpenWait.count();
    return std::unexpected(std::move(late));
  }

  std::expected<AppTree, BackendError> read_app_state(const OpenedApp& app,
                                                      std::optional<std::string> menu) override {
    using Case = BackendError::Case;
    if (!a11y_) return std::unexpected(BackendError::of(Case::NoBus, app.identity.name));
    const auto listed = [](const desktop::AxNode& node) {
      return is_listed(app_element(node), node);
    };
    auto window = a11y_->read_window(app.pid, kElementLimit, kWalkBudget, menu, listed);
    if (!window) {
      auto unread = BackendError::of(Case::Unreadable, app.identity.name);
      unread.ax = std::move(window.error());
      return std::unexpected(std::move(unread));
    }
    // The menu bar lives in the window here: without a window there is neither.
    if (!window->found)
      return std::unexpected(BackendError::of(Case::NoWindowOrMenu, app.identity.name));
    AppTree tree;
    auto info = std::make_shared<WindowInfo>();
    // An element left out lists its children at its own depth: a depth counts listed
    // ancestors only. `ancestors` holds the walk depth of each open ancestor and whether it is
    // listed.
    std::vector<std::pair<std::size_t, bool>> ancestors;
    const auto add = [&](const desktop::AxNode& node) {
      while (!ancestors.empty() && ancestors.back().first >= node.depth) ancestors.pop_back();
      AppElement element = app_element(node);
      const bool listed = is_listed(element, node);
      ancestors.emplace_back(node.depth, listed);
      if (!listed) return;
      element.depth = static_cast<std::size_t>(
          std::ranges::count_if(ancestors, [](const auto& a) { return a.second; }) - 1);
      tree.elements.push_back(std::move(element));
      tree.handles.push_back(node.handle);
    };
    for (const auto& node : window->nodes) add(node);
    // Each menu of the menu bar is one row; the asked-for menu's items follow its row.
    for (auto& bar_menu : window->menu_bar) {
      AppElement item;
      item.role = "menuBarItem";
      item.label = bar_menu.item.name;
      tree.elements.push_back(std::move(item));
      tree.handles.push_back(bar_menu.item.handle);
      ancestors.assign(1, {0, true});
      for (const auto& node : bar_menu.items) add(node);
      window->nodes.push_back(std::move(bar_menu.item));
      std::ranges::move(bar_menu.items, std::back_inserter(window->nodes));
    }
    tree.omitted = window->omitted;
    if (!window->title.empty()) tree.window_title = window->title;
    info->nodes = std::move(window->nodes);
    // The application's topmost shown window, else a minimized one.
    std::optional<desktop::TopLevel> top;
    for (const auto& w : windowed())
      if (*w.pid == app.pid && (!top || (top->minimized && !w.minimized))) top = w;
    if (top) {
      info->window = top->window;
      info->x = top->x;
      info->y = top->y;
      info->width = top->width;
      info->height = top->height;
      auto image = x_->capture_window(top->window);
      if (image)
        tree.window_image = CapturedImage{image->width, image->height, std::move(image->pixels)};
      else
        tree.window_image = BackendError::desktop(image.error());
      if (!tree.window_title && !top->title.empty()) tree.window_title = top->title;
    } else {
      tree.window_image = BackendError::of(BackendError::Case::NoOpenWindow, app.identity.name);
    }
    tree.window_info = std::move(info);
    return tree;
  }

  std::optional<CapturedImage> capture_app_window(const std::shared_ptr<void>& window) override {
    const auto* info = static_cast<const WindowInfo*>(window.get());
    if (!info || info->window == 0) return std::nullopt;
    auto image = x_->capture_window(info->window);
    if (!image) return std::nullopt;
    return CapturedImage{image->width, image->height, std::move(image->pixels)};
  }

  std::expected<std::shared_ptr<void>, BackendError> element_at_point(
      int, const std::shared_ptr<void>& window, double fx, double fy) override {
    const auto* info = static_cast<const WindowInfo*>(window.get());
    if (!info || info->width == 0)
      return std::unexpected(BackendError::of(BackendError::Case::NoWindowState));
    const double px = info->x + fx * info->width;
    const double py = info->y + fy * info->height;
    const desktop::AxNode* best = nullptr;
    for (const auto& node : info->nodes) {
      if (node.width <= 0 || node.height <= 0) continue;
      if (px < node.x || py < node.y || px >= node.x + node.width || py >= node.y + node.height)
        continue;
      if (!best ||
          std::int64_t(node.width) * node.height <= std::int64_t(best->width) * best->height)
        best = &node;
    }
    if (!best) return std::unexpected(BackendError::of(BackendError::Case::NoElementThere));
    return best->handle;
  }

  std::expected<AppActionResult, AppActionError> perform_app_action(
      const OpenedApp& app, const AppCommand& command) override {
    using Kind = AppCommand::Kind;
    using Case = AppActionError::Case;
    const auto refused = [](Case which, std::string element = {}, std::string subject = {},
                            std::string detail = {}) {
      return std::unexpected(
          AppActionError::of(which, std::move(element), std::move(subject), std::move(detail)));
    };
    // The accessibility layer's own failure, kept as it came, with the step it failed at.
    const auto other = [](desktop::AxError error, std::string step = {}) {
      return std::unexpected(AppActionError::layer(std::move(error), std::move(step)));
    };
    if (!a11y_) return refused(Case::NoBus);
    // The element the command acts on, as the notes name it.
    std::optional<desktop::AxNode> node;
    if (command.element) node = a11y_->read_element(command.element);
    const std::string element = node ? describe(*node) : std::string("the element");
    switch (command.kind) {
      case Kind::click: {
        if (command.button == MouseButton::middle) return refused(Case::NoMiddleClick);
        // A menu of the menu bar is listed by the next state rather than opened on screen.
        if (command.button == MouseButton::left && command.clicks == 1)
          if (auto title = a11y_->menu_bar_title(command.element))
            return AppActionResult{
                fmt::format("Listed the {} menu's items without opening it on screen; click one "
                            "to choose it",
                            *title),
                *title};
        if (command.button == MouseButton::right) {
          auto found = nearest_offering(command.element, kMenuActions, 2);
          if (node && !found) return refused(Case::NoContextMenu, element);
          const auto target = found ? found->first : command.element;
          auto shown = a11y_->do_first_action(target, kMenuActions);
          if (!shown) return other(shown.error(), "Opening the context menu");
          return AppActionResult{
              fmt::format("Opened the context menu of {}", found ? found->second : element),
              std::nullopt};
        }
        // A click into a field gives it the focus; it never presses (activates) it.
        if (node && command.clicks == 1) {
          const std::string role = ax_role(*node);
          if (role == "textField" || role == "secureTextField" || role == "textArea" ||
              role == "comboBox" || role == "searchField") {
            auto focused = a11y_->focus(command.element);
            if (!focused) return other(focused.error(), "Focusing the field");
            return AppActionResult{fmt::format("Focused {}", element), std::nullopt};
          }
        }
        // The element or one of its three nearest ancestors that can be pressed; a single
        // click on what none of them presses selects instead.
        auto found = nearest_offering(command.element, kPressActions, 3);
        if (node && !found) {
          if (command.clicks == 2) return refused(Case::NoDoubleClick, element);
          return select_instead(*node, element);
        }
        const auto target = found ? found->first : command.element;
        const std::string pressed = found ? found->second : element;
        auto done = a11y_->do_first_action(target, kPressActions);
        if (!done) return other(done.error(), command.clicks == 2 ? "Opening" : "Pressing");
        if (command.clicks == 2) {
          (void)a11y_->do_first_action(target, kPressActions);
          return AppActionResult{fmt::format("Opened {}", pressed), std::nullopt};
        }
        return AppActionResult{fmt::format("Pressed {}", pressed), std::nullopt};
      }
      case Kind::secondary: {
        // The request names an action as written, or the same name in other letter case.
        const std::string_view wanted = util::trim(command.text);
        std::optional<std::string> matched;
        if (node) {
          for (const auto& name : node->actions) {
            if (name == wanted || util::ascii_iequals(name, wanted)) {
              matched = name;
              break;
            }
          }
          if (!matched) {
            const auto listed = secondary_actions(node->actions);
            return refused(
                Case::NoSuchAction, element, std::string(wanted),
                listed.empty() ? std::string("none") : fmt::format("{}", fmt::join(listed, ", ")));
          }
        }
        const std::string name = matched ? *matched : std::string(wanted);
        auto done = a11y_->do_action(command.element, name);
        if (!done) return other(done.error(), fmt::format("The {} action", name));
        return AppActionResult{fmt::format("Performed {} on {}", name, element), std::nullopt};
      }
      case Kind::set_value: {
        // A password field's text is the user's to enter.
        if (node && node->role == "password text") return refused(Case::SecureInput);
        const AppActionResult set{fmt::format("Set {}", element), std::nullopt};
        const std::string word(util::trim(command.text));
        // A value that is a number: on and true are 1, off and false 0, else a decimal number.
        if (node && node->number) {
          double number = 0;
          if (word == "on" || word == "true") {
            number = 1;
          } else if (word == "off" || word == "false") {
            number = 0;
          } else {
            // Decimal only: strtod would also read hexadecimal ("0x10").
            char* end = nullptr;
            number = std::strtod(word.c_str(), &end);
            if (word.empty() || word.find_first_of("xX") != std::string::npos || !end ||
                *end != '\0' || !std::isfinite(number))
              return refused(Case::NotANumber, element, command.text);
          }
          auto written = a11y_->set_number(command.element, number);
          if (!written) return other(written.error(), "Setting " + element);
          return set;
        }
        // A check box or another switch: 1, on and true turn it on, anything else off. It is
        // toggled only when it is not so already.
        if (node && is_switch(*node)) {
          const bool on = word == "1" || word == "on" || word == "true";
          if (node->checked != on) {
            auto done = a11y_->do_first_action(command.element, {"toggle", "click", "press"});
            if (!done) return other(done.error(), "Setting " + element);
          }
          return set;
        }
        auto written = a11y_->set_text(command.element, command.text);
        if (!written) return other(written.error(), "Setting " + element);
        return set;
      }
      case Kind::type_text: {
        auto focused = a11y_->focused_element(app.pid);
        if (!focused) return refused(Case::NoFocusedField);
        if (focused->second) return refused(Case::SecureInput);
        auto inserted = a11y_->insert_text(focused->first, command.text);
        if (!inserted) return other(inserted.error());
        auto field = a11y_->read_element(focused->first);
        return AppActionResult{
            fmt::format("Typed into {}", field ? describe(*field) : std::string("the field")),
            std::nullopt};
      }
      case Kind::press_key:
        if (command.chord && std::holds_alternative<Modifier>(command.chord->key))
          return refused(Case::ModifierOnly);
        if (command.chord && may_be_menu_shortcut(*command.chord))
          if (auto chosen = choose_menu_shortcut(app, *command.chord)) return *chosen;
        return refused(Case::KeysNeedForeground);
      case Kind::scroll: {
        const bool vertical =
            command.direction == ScrollDirection::up || command.direction == ScrollDirection::down;
        const bool back =
            command.direction == ScrollDirection::up || command.direction == ScrollDirection::left;
        const double pages = back ? -double(command.amount) : double(command.amount);
        auto scrolled = a11y_->scroll(command.element, vertical, pages);
        if (!scrolled) {
          using Refusal = desktop::Accessibility::ScrollRefusal;
          switch (scrolled.error().refusal) {
            case Refusal::no_area:
              return refused(Case::NoScrollArea, element);
            case Refusal::no_bar: {
              // The refusal names the area around the element.
              const auto area = a11y_->read_element(scrolled.error().area);
              return refused(Case::CannotScroll, area ? describe(*area) : element,
                             vertical ? "vertically" : "sideways");
            }
            case Refusal::other:
              break;
          }
          return other(std::move(scrolled.error().error), "Scrolling");
        }
        return AppActionResult{
            fmt::format("Scrolled {} from {}% to {}%", kDirectionWords[int(command.direction)],
                        std::lround(scrolled->before * 100), std::lround(scrolled->after * 100)),
            std::nullopt};
      }
    }
    return refused(Case::UnknownAction);
  }

 private:
  // The element itself or one of its nearest `ancestors` that offers one of `names`, with its
  // description; none when no element up to there does.
  std::optional<std::pair<std::shared_ptr<void>, std::string>> nearest_offering(
      std::shared_ptr<void> element, const std::vector<std::string>& names, int ancestors) {
    for (int step = 0; element && step <= ancestors; ++step) {
      if (auto node = a11y_->read_element(element)) {
        if (std::ranges::any_of(names, [&](const std::string& name) {
              return std::ranges::find(node->actions, name) != node->actions.end();
            }))
          return std::pair{element, describe(*node)};
      }
      element = a11y_->parent(element);
    }
    return std::nullopt;
  }

  // A click on an element nothing presses: a row selects itself, a cell the row it stands in
  // (itself when it stands in none: its table selects the cell's row), any other element
  // itself when its container can select it; else the click has no equivalent.
  std::expected<AppActionResult, AppActionError> select_instead(const desktop::AxNode& node,
                                                                const std::string& element) {
    const std::string role = ax_role(node);
    desktop::AxNode target = node;
    if (role == "cell") {
      if (auto parent = a11y_->parent(node.handle))
        if (auto row = a11y_->read_element(parent); row && ax_role(*row) == "row")
          target = std::move(*row);
    } else if (role != "row" && !node.selectable) {
      return std::unexpected(AppActionError::of(AppActionError::Case::NoClickAction, element));
    }
    auto selected = a11y_->select(target.handle);
    if (!selected) return std::unexpected(AppActionError::layer(selected.error(), "Selecting"));
    return AppActionResult{fmt::format("Selected {}", describe(target)), std::nullopt};
  }

  // The menu item that owns `chord`'s shortcut, chosen; none when no item of the menu bar owns
  // it.
  std::optional<std::expected<AppActionResult, AppActionError>> choose_menu_shortcut(
      const OpenedApp& app, const KeyChord& chord) {
    const auto owns = [&chord](std::string_view shortcut) {
      return accelerator_matches(shortcut, chord);
    };
    auto found = a11y_->find_menu_shortcut(app.pid, owns, kShortcutBudget);
    if (!found) return std::nullopt;
    std::string path;
    for (const auto& part : found->path) {
      if (part.empty()) continue;
      if (!path.empty()) path += " › ";
      path += part;
    }
    using Case = AppActionError::Case;
    if (!found->enabled)
      return std::unexpected(AppActionError::of(Case::MenuItemDisabled, {}, path, chord.text));
    auto pressed = a11y_->do_first_action(found->item, kPressActions);
    if (!pressed)
      return std::unexpected(
          AppActionError::item_failed(std::move(path), std::move(pressed.error())));
    return AppActionResult{
        fmt::format("Chose {}, the menu item for {}. Commands that act on a selection can do "
                    "nothing while the app is in the background; if so, use set_value or the "
                    "whole-screen tools",
                    path, chord.text),
        std::nullopt};
  }

  // Top-levels of at least 40 × 40 with a process id, shown or minimized, topmost first.
  std::vector<desktop::TopLevel> windowed() {
    std::vector<desktop::TopLevel> out;
    for (auto& w : x_->top_levels(true))
      if (w.pid && w.width >= kMinimumWindow && w.height >= kMinimumWindow)
        out.push_back(std::move(w));
    return out;
  }

  std::shared_ptr<desktop::X11Desktop> x_;
  std::shared_ptr<desktop::Accessibility> a11y_;
};

}  // namespace

std::shared_ptr<AppsBackend> make_linux_apps(
    std::shared_ptr<desktop::X11Desktop> x, std::shared_ptr<desktop::Accessibility> accessibility) {
  return std::make_shared<LinuxApps>(std::move(x), std::move(accessibility));
}

}  // namespace rovedizi::computer_use
