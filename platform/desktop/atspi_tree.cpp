#include "platform/desktop/atspi_tree.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace rovedizi::desktop {

namespace {

// libatspi is not thread-safe. Recursive: an element handle may be released while a call that
// made it still holds the lock.
std::recursive_mutex& lock() {
  static std::recursive_mutex m;
  return m;
}

std::string take_text(gchar* text) {
  if (!text) return {};
  std::string out(text);
  g_free(text);
  return out;
}

// An element's text as it is listed: the bidirectional marks and embedding controls (U+200E,
// U+200F, U+202A to U+202E) removed, so that none can reorder what the agent reads. Frees it.
std::string element_text(gchar* text) {
  std::string out = take_text(text);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(out[at]); };
    if (byte(i) == 0xE2 && i + 2 < out.size() && byte(i + 1) == 0x80 &&
        (byte(i + 2) == 0x8E || byte(i + 2) == 0x8F ||
         (byte(i + 2) >= 0xAA && byte(i + 2) <= 0xAE))) {
      i += 2;
      continue;
    }
    out[kept++] = out[i];
  }
  out.resize(kept);
  return out;
}

// The application's refusal, with its own message when it gave one; frees the error.
AxError refusal(AxError::Kind kind, GError* error) {
  std::optional<std::string> words;
  if (error && error->message) words = error->message;
  if (error) g_error_free(error);
  return AxError::refused(kind, std::move(words));
}

std::shared_ptr<void> hold(AtspiAccessible* element) {
  g_object_ref(element);
  return std::shared_ptr<void>(element, [](void* p) {
    std::lock_guard guard(lock());
    g_object_unref(static_cast<AtspiAccessible*>(p));
  });
}

AtspiAccessible* element_of(const std::shared_ptr<void>& handle) {
  return static_cast<AtspiAccessible*>(handle.get());
}

// The library learns of applications that join or leave, and of changed states, from bus
// signals that the GLib main context dispatches; nothing else runs that context here.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The application whose process is `pid`, referenced; null when none is on the bus.
AtspiAccessible* application(int pid) {
  pump();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return nullptr;
  AtspiAccessible* found = nullptr;
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < count && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      found = app;
    } else {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  return found;
}

// Elements with more listed ancestors than this are left out without counting.
constexpr std::size_t kDepthLimit = 60;
// What an application's own tree may make the walk do, listed or not: how deep it goes and how
// many elements it reads. Past either, the rest is left out and counted as omitted.
constexpr std::size_t kTreeDepthBound = 256;
constexpr std::size_t kVisitBound = 20'000;

struct Clip {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

struct Walk {
  std::size_t limit;
  std::chrono::steady_clock::time_point deadline;
  std::optional<std::string> open_menu;
  const std::function<bool(const AxNode&)>& listed;
  std::size_t count = 0;    // nodes listed, menu items included
  std::size_t visited = 0;  // elements read, listed or not
  std::size_t level = 0;    // how deep the walk stands in the tree, menus' items included
  AxWindow window;
  std::optional<Clip> clip;  // the window's extents: elements wholly outside them are left out
};

// Whether a node with extents of its own lies wholly outside the clip (touching edges do not
// overlap). A node without a width or height is never outside.
bool outside(const AxNode& node, const std::optional<Clip>& clip) {
  if (!clip || node.width <= 0 || node.height <= 0) return false;
  const std::int64_t x = node.x, y = node.y, w = node.width, h = node.height;
  return x + w <= clip->x || clip->x + clip->width <= x || y + h <= clip->y ||
         clip->y + clip->height <= y;
}

AxNode read_node(AtspiAccessible* element, std::size_t depth) {
  AxNode node;
  node.depth = depth;
  node.role = take_text(atspi_accessible_get_role_name(element, nullptr));
  node.name = element_text(atspi_accessible_get_name(element, nullptr));
  node.description = element_text(atspi_accessible_get_description(element, nullptr));
  if (AtspiStateSet* states = atspi_accessible_get_state_set(element)) {
    node.enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED) ||
                   atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
    node.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    node.selected = atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
    node.multi_line = atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE);
    node.checked = atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
    node.selectable = atspi_state_set_contains(states, ATSPI_STATE_SELECTABLE);
    g_object_unref(states);
  }
  if (AtspiAction* action = atspi_accessible_get_action_iface(element)) {
    const gint n = atspi_action_get_n_actions(action, nullptr);
    for (gint i = 0; i < n; ++i)
      node.actions.push_back(take_text(atspi_action_get_action_name(action, i, nullptr)));
    g_object_unref(action);
  }
  const bool password = atspi_accessible_get_role(element, nullptr) == ATSPI_ROLE_PASSWORD_TEXT;
  if (AtspiText* text = atspi_accessible_get_text_iface(element)) {
    if (!password) {
      const gint length = atspi_text_get_character_count(text, nullptr);
      node.value = element_text(atspi_text_get_text(text, 0, length, nullptr));
    }
    g_object_unref(text);
  } else if (AtspiValue* value = atspi_accessible_get_value_iface(element)) {
    node.number = atspi_value_get_current_value(value, nullptr);
    g_object_unref(value);
  }
  if (AtspiComponent* component = atspi_accessible_get_component_iface(element)) {
    if (AtspiRect* rect =
            atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      node.x = rect->x;
      node.y = rect->y;
      node.width = rect->width;
      node.height = rect->height;
      g_free(rect);
    }
    g_object_unref(component);
  }
  node.handle = hold(element);
  return node;
}

// The children of `element`, each referenced, for `each`; stops when `each` returns false.
template <class Each>
void for_children(AtspiAccessible* element, Each each) {
  const gint count = atspi_accessible_get_child_count(element, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, nullptr);
    if (!child) continue;
    const bool go_on = each(child);
    g_object_unref(child);
    if (!go_on) return;
  }
}

// `depth` is the element's depth in the tree, `shown_depth` the number of its listed ancestors.
void visit(AtspiAccessible* element, std::size_t depth, std::size_t shown_depth, Walk& walk,
           std::vector<AxNode>& into);

// A menu bar is not listed with the window: each titled menu of it is, after the window's
// elements, with its items only when it is the menu asked for.
void visit_menu_bar(AtspiAccessible* bar, Walk& walk) {
  for_children(bar, [&](AtspiAccessible* child) {
    if (walk.count >= walk.limit) {
      ++walk.window.omitted;
      return true;
    }
    AxMenu menu{read_node(child, 0), {}};
    if (menu.item.name.empty()) return true;
    ++walk.count;
    // A menu's items are listed wherever they lie: the menu is not open on screen.
    if (walk.open_menu && *walk.open_menu == menu.item.name) {
      const auto clip = std::exchange(walk.clip, std::nullopt);
      for_children(child, [&](AtspiAccessible* item) {
        visit(item, 1, 1, walk, menu.items);
        return true;
      });
      walk.clip = clip;
    }
    walk.window.menu_bar.push_back(std::move(menu));
    return true;
  });
}

void visit(AtspiAccessible* element, std::size_t depth, std::size_t shown_depth, Walk& walk,
           std::vector<AxNode>& into) {
  if (walk.count >= walk.limit || std::chrono::steady_clock::now() >= walk.deadline) {
    ++walk.window.omitted;
    return;
  }
  if (shown_depth > kDepthLimit) return;
  if (walk.level >= kTreeDepthBound || walk.visited >= kVisitBound) {
    ++walk.window.omitted;
    return;
  }
  ++walk.visited;
  ++walk.level;
  struct Up {
    Walk& walk;
    ~Up() { --walk.level; }
  } up{walk};
  if (atspi_accessible_get_role(element, nullptr) == ATSPI_ROLE_MENU_BAR) {
    visit_menu_bar(element, walk);
    return;
  }
  AxNode node = read_node(element, depth);
  if (outside(node, walk.clip)) return;  // nor its children
  // An element the tree leaves out takes no room of the limit, and its children stand at its
  // own depth.
  const bool listed = walk.listed(node);
  into.push_back(std::move(node));
  if (listed) ++walk.count;
  const std::size_t below = listed ? shown_depth + 1 : shown_depth;
  for_children(element, [&](AtspiAccessible* child) {
    visit(child, depth + 1, below, walk, into);
    return true;
  });
}

// The first showing window of the application, else its first minimized one; referenced, or
// null.
AtspiAccessible* first_window(AtspiAccessible* app) {
  AtspiAccessible* window = nullptr;
  AtspiAccessible* minimized = nullptr;
  for_children(app, [&](AtspiAccessible* child) {
    AtspiStateSet* states = atspi_accessible_get_state_set(child);
    const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    const bool iconified = states && atspi_state_set_contains(states, ATSPI_STATE_ICONIFIED);
    if (states) g_object_unref(states);
    if (showing) window = static_cast<AtspiAccessible*>(g_object_ref(child));
    if (!showing && iconified && !minimized)
      minimized = static_cast<AtspiAccessible*>(g_object_ref(child));
    return !showing;
  });
  if (!window) return minimized;
  if (minimized) g_object_unref(minimized);
  return window;
}

bool is_menu_item(AtspiRole role) {
  return role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_CHECK_MENU_ITEM ||
         role == ATSPI_ROLE_RADIO_MENU_ITEM;
}

// The accelerator of an element's first action: the last of the key binding's
// "mnemonic;sequence;shortcut" parts.
std::string shortcut_of(AtspiAccessible* element) {
  AtspiAction* action = atspi_accessible_get_action_iface(element);
  if (!action) return {};
  std::string binding;
  if (atspi_action_get_n_actions(action, nullptr) > 0)
    binding = take_text(atspi_action_get_key_binding(action, 0, nullptr));
  g_object_unref(action);
  const auto last = binding.rfind(';');
  return last == std::string::npos ? binding : binding.substr(last + 1);
}

struct ShortcutSearch {
  const std::function<bool(std::string_view)>& matches;
  std::size_t budget;
  std::vector<std::string> path;
  std::optional<AxMenuShortcut> found;
};

// Depth first below `element`; true once found or the budget is spent.
bool search_shortcut(AtspiAccessible* element, ShortcutSearch& search) {
  bool done = false;
  for_children(element, [&](AtspiAccessible* child) {
    if (search.budget == 0) {
      done = true;
      return false;
    }
    --search.budget;
    search.path.push_back(element_text(atspi_accessible_get_name(child, nullptr)));
    if (is_menu_item(atspi_accessible_get_role(child, nullptr))) {
      const std::string shortcut = shortcut_of(child);
      if (!shortcut.empty() && search.matches(shortcut)) {
        bool enabled = true;
        if (AtspiStateSet* states = atspi_accessible_get_state_set(child)) {
          enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED) ||
                    atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
          g_object_unref(states);
        }
        search.found = AxMenuShortcut{hold(child), search.path, enabled};
        done = true;
        return false;
      }
    }
    if (search_shortcut(child, search)) {
      done = true;
      return false;
    }
    search.path.pop_back();
    return true;
  });
  return done;
}

// The menu bars below `element` (referenced), in walk order, examining at most `budget`.
void menu_bars_below(AtspiAccessible* element, std::size_t depth, std::size_t& budget,
                     std::vector<AtspiAccessible*>& bars) {
  if (depth > 40) return;
  for_children(element, [&](AtspiAccessible* child) {
    if (budget == 0) return false;
    --budget;
    if (atspi_accessible_get_role(child, nullptr) == ATSPI_ROLE_MENU_BAR) {
      bars.push_back(static_cast<AtspiAccessible*>(g_object_ref(child)));
    } else {
      menu_bars_below(child, depth + 1, budget, bars);
    }
    return true;
  });
}

// The focused element below `element`, referenced, or null.
AtspiAccessible* focused_below(AtspiAccessible* element, int depth, int& budget) {
  if (--budget < 0 || depth > 40) return nullptr;
  if (AtspiStateSet* states = atspi_accessible_get_state_set(element)) {
    const bool focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    const bool showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING) || depth <= 1;
    g_object_unref(states);
    if (focused) {
      g_object_ref(element);
      return element;
    }
    if (!showing) return nullptr;
  }
  const gint count = atspi_accessible_get_child_count(element, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, nullptr);
    if (!child) continue;
    AtspiAccessible* found = focused_below(child, depth + 1, budget);
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<Accessibility> Accessibility::open() {
  std::lock_guard guard(lock());
  // Without a session bus there is no accessibility bus to find.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  const bool has_bus =
      (address && *address) ||
      (runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", error));
  if (!has_bus) return nullptr;
  if (atspi_init() > 1) return nullptr;  // 0: started now, 1: already started
  atspi_set_timeout(1000, 1000);
  return std::shared_ptr<Accessibility>(new Accessibility());
}

Accessibility::~Accessibility() = default;

std::optional<std::string> Accessibility::app_name(int pid) {
  std::lock_guard guard(lock());
  AtspiAccessible* app = application(pid);
  if (!app) return std::nullopt;
  std::string name = take_text(atspi_accessible_get_name(app, nullptr));
  g_object_unref(app);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::pair<std::shared_ptr<void>, bool>> Accessibility::focused_element(int pid) {
  std::lock_guard guard(lock());
  AtspiAccessible* app = application(pid);
  if (!app) return std::nullopt;
  int budget = 2000;
  AtspiAccessible* focused = focused_below(app, 0, budget);
  g_object_unref(app);
  if (!focused) return std::nullopt;
  const bool password = atspi_accessible_get_role(focused, nullptr) == ATSPI_ROLE_PASSWORD_TEXT;
  auto handle = hold(focused);
  g_object_unref(focused);
  return std::pair{std::move(handle), password};
}

std::expected<std::string, AxError> Accessibility::do_first_action(
    const std::shared_ptr<void>& element, const std::vector<std::string>& names) {
  std::lock_guard guard(lock());
  AtspiAction* action = atspi_accessible_get_action_iface(element_of(element));
  if (!action) return std::unexpected(AxError::of(AxError::Kind::NoActions));
  std::vector<std::string> offered;
  const gint n = atspi_action_get_n_actions(action, nullptr);
  for (gint i = 0; i < n; ++i)
    offered.push_back(take_text(atspi_action_get_action_name(action, i, nullptr)));
  for (const auto& name : names) {
    for (gint i = 0; i < n; ++i) {
      if (offered[static_cast<std::size_t>(i)] != name) continue;
      GError* error = nullptr;
      const gboolean done = atspi_action_do_action(action, i, &error);
      g_object_unref(action);
      if (!done) return std::unexpected(refusal(AxError::Kind::ActionRefused, error));
      return name;
    }
  }
  g_object_unref(action);
  return std::unexpected(AxError::of(AxError::Kind::NoneOffered));
}

bool Accessibility::focused_is_password(int pid) {
  std::lock_guard guard(lock());
  AtspiAccessible* app = application(pid);
  if (!app) return false;
  int budget = 2000;
  AtspiAccessible* focused = focused_below(app, 0, budget);
  g_object_unref(app);
  if (!focused) return false;
  const bool password = atspi_accessible_get_role(focused, nullptr) == ATSPI_ROLE_PASSWORD_TEXT;
  g_object_unref(focused);
  return password;
}

std::expected<AxWindow, AxError> Accessibility::read_window(
    int pid, std::size_t limit, std::chrono::steady_clock::duration budget,
    const std::optional<std::string>& open_menu, const std::function<bool(const AxNode&)>& listed) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::lock_guard guard(lock());
  AtspiAccessible* app = application(pid);
  if (!app) return std::unexpected(AxError::of(AxError::Kind::NotOnBus));
  AtspiAccessible* window = first_window(app);
  g_object_unref(app);
  if (!window) {
    AxWindow none;
    none.found = false;
    return none;
  }
  Walk walk{limit, deadline, open_menu, listed, 0, 0, 0, {}, std::nullopt};
  walk.window.title = element_text(atspi_accessible_get_name(window, nullptr));
  if (AtspiComponent* component = atspi_accessible_get_component_iface(window)) {
    if (AtspiRect* rect =
            atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      if (rect->width > 0 && rect->height > 0)
        walk.clip = Clip{rect->x, rect->y, rect->width, rect->height};
      g_free(rect);
    }
    g_object_unref(component);
  }
  visit(window, 0, 0, walk, walk.window.nodes);
  g_object_unref(window);
  return std::move(walk.window);
}

std::optional<AxNode> Accessibility::read_element(const std::shared_ptr<void>& element) {
  std::lock_guard guard(lock());
  AtspiAccessible* accessible = element_of(element);
  if (!accessible) return std::nullopt;
  GError* error = nullptr;
  gchar* role = atspi_accessible_get_role_name(accessible, &error);
  if (error) {
    g_error_free(error);
    g_free(role);
    return std::nullopt;
  }
  g_free(role);
  AxNode node = read_node(accessible, 0);
  node.handle = element;
  return node;
}

std::shared_ptr<void> Accessibility::parent(const std::shared_ptr<void>& element) {
  std::lock_guard guard(lock());
  AtspiAccessible* accessible = element_of(element);
  if (!accessible) return nullptr;
  AtspiAccessible* parent = atspi_accessible_get_parent(accessible, nullptr);
  if (!parent) return nullptr;
  const bool application = atspi_accessible_get_role(parent, nullptr) == ATSPI_ROLE_APPLICATION;
  std::shared_ptr<void> held = application ? nullptr : hold(parent);
  g_object_unref(parent);
  return held;
}

std::optional<std::string> Accessibility::menu_bar_title(const std::shared_ptr<void>& element) {
  std::lock_guard guard(lock());
  AtspiAccessible* parent = atspi_accessible_get_parent(element_of(element), nullptr);
  if (!parent) return std::nullopt;
  const bool in_bar = atspi_accessible_get_role(parent, nullptr) == ATSPI_ROLE_MENU_BAR;
  g_object_unref(parent);
  if (!in_bar) return std::nullopt;
  return element_text(atspi_accessible_get_name(element_of(element), nullptr));
}

std::optional<AxMenuShortcut> Accessibility::find_menu_shortcut(
    int pid, const std::function<bool(std::string_view)>& matches, std::size_t budget) {
  std::lock_guard guard(lock());
  AtspiAccessible* app = application(pid);
  if (!app) return std::nullopt;
  AtspiAccessible* window = first_window(app);
  g_object_unref(app);
  if (!window) return std::nullopt;
  std::vector<AtspiAccessible*> bars;
  std::size_t looked = budget;
  menu_bars_below(window, 0, looked, bars);
  g_object_unref(window);
  ShortcutSearch search{matches, budget, {}, std::nullopt};
  for (AtspiAccessible* bar : bars) {
    if (!search.found && search.budget > 0) search_shortcut(bar, search);
    g_object_unref(bar);
  }
  return std::move(search.found);
}

std::expected<void, AxError> Accessibility::do_action(const std::shared_ptr<void>& element,
                                                      const std::string& name) {
  std::lock_guard guard(lock());
  AtspiAction* action = atspi_accessible_get_action_iface(element_of(element));
  if (!action) return std::unexpected(AxError::of(AxError::Kind::NoActions));
  const gint n = atspi_action_get_n_actions(action, nullptr);
  for (gint i = 0; i < n; ++i) {
    if (take_text(atspi_action_get_action_name(action, i, nullptr)) != name) continue;
    GError* error = nullptr;
    const gboolean done = atspi_action_do_action(action, i, &error);
    g_object_unref(action);
    if (!done) return std::unexpected(refusal(AxError::Kind::ActionRefused, error));
    return {};
  }
  g_object_unref(action);
  return std::unexpected(AxError::no_such_action(name));
}

std::expected<void, AxError> Accessibility::set_text(const std::shared_ptr<void>& element,
                                                     const std::string& text) {
  std::lock_guard guard(lock());
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(element_of(element));
  if (!editable) return std::unexpected(AxError::of(AxError::Kind::NotEditable));
  GError* error = nullptr;
  const gboolean done = atspi_editable_text_set_text_contents(editable, text.c_str(), &error);
  g_object_unref(editable);
  if (!done) return std::unexpected(refusal(AxError::Kind::TextRefused, error));
  return {};
}

std::expected<void, AxError> Accessibility::insert_text(const std::shared_ptr<void>& element,
                                                        const std::string& text) {
  std::lock_guard guard(lock());
  AtspiAccessible* accessible = element_of(element);
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(accessible);
  if (!editable) return std::unexpected(AxError::of(AxError::Kind::NotEditable));
  gint caret = 0;
  if (AtspiText* plain = atspi_accessible_get_text_iface(accessible)) {
    caret = std::max(0, atspi_text_get_caret_offset(plain, nullptr));
    g_object_unref(plain);
  }
  GError* error = nullptr;
  const gboolean done = atspi_editable_text_insert_text(editable, caret, text.c_str(),
                                                        static_cast<gint>(text.size()), &error);
  g_object_unref(editable);
  if (!done) return std::unexpected(refusal(AxError::Kind::TextRefused, error));
  return {};
}

std::expected<void, AxError> Accessibility::set_number(const std::shared_ptr<void>& element,
                                                       double value) {
  std::lock_guard guard(lock());
  AtspiValue* iface = atspi_accessible_get_value_iface(element_of(element));
  if (!iface) return std::unexpected(AxError::of(AxError::Kind::NoValue));
  GError* error = nullptr;
  const gboolean done = atspi_value_set_current_value(iface, value, &error);
  g_object_unref(iface);
  if (!done) return std::unexpected(refusal(AxError::Kind::ValueRefused, error));
  return {};
}

std::expected<void, AxError> Accessibility::focus(const std::shared_ptr<void>& element) {
  std::lock_guard guard(lock());
  AtspiComponent* component = atspi_accessible_get_component_iface(element_of(element));
  if (!component) return std::unexpected(AxError::of(AxError::Kind::CannotFocus));
  GError* error = nullptr;
  const gboolean done = atspi_component_grab_focus(component, &error);
  g_object_unref(component);
  if (!done) return std::unexpected(refusal(AxError::Kind::FocusRefused, error));
  return {};
}

std::expected<void, AxError> Accessibility::select(const std::shared_ptr<void>& element) {
  std::lock_guard guard(lock());
  AtspiAccessible* accessible = element_of(element);
  AtspiAccessible* parent = accessible ? atspi_accessible_get_parent(accessible, nullptr) : nullptr;
  AtspiSelection* selection = parent ? atspi_accessible_get_selection_iface(parent) : nullptr;
  if (parent) g_object_unref(parent);
  if (!selection) return std::unexpected(AxError::of(AxError::Kind::CannotSelect));
  GError* error = nullptr;
  const gint index = atspi_accessible_get_index_in_parent(accessible, &error);
  const gboolean done = index >= 0 && atspi_selection_select_child(selection, index, &error);
  g_object_unref(selection);
  if (!done) return std::unexpected(refusal(AxError::Kind::SelectRefused, error));
  return {};
}

std::expected<Accessibility::Scrolled, Accessibility::ScrollError> Accessibility::scroll(
    const std::shared_ptr<void>& element, bool vertical, double pages) {
  std::lock_guard guard(lock());
  const auto refused = [](ScrollRefusal refusal,
                          AxError error = AxError::of(AxError::Kind::ScrollRefused)) {
    return std::unexpected(ScrollError{refusal, std::move(error)});
  };
  // The element itself and up to nine ancestors, for the scroll pane around it.
  AtspiAccessible* area = element_of(element);
  g_object_ref(area);
  for (int i = 0; area; ++i) {
    if (atspi_accessible_get_role(area, nullptr) == ATSPI_ROLE_SCROLL_PANE) break;
    AtspiAccessible* parent = i < 9 ? atspi_accessible_get_parent(area, nullptr) : nullptr;
    g_object_unref(area);
    area = parent;
  }
  if (!area) return refused(ScrollRefusal::no_area);
  AtspiAccessible* bar = nullptr;
  const gint count = atspi_accessible_get_child_count(area, nullptr);
  for (gint i = 0; i < count && !bar; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(area, i, nullptr);
    if (!child) continue;
    bool wanted = false;
    if (atspi_accessible_get_role(child, nullptr) == ATSPI_ROLE_SCROLL_BAR) {
      AtspiStateSet* states = atspi_accessible_get_state_set(child);
      wanted = states && atspi_state_set_contains(
                             states, vertical ? ATSPI_STATE_VERTICAL : ATSPI_STATE_HORIZONTAL);
      if (states) g_object_unref(states);
    }
    if (wanted)
      bar = child;
    else
      g_object_unref(child);
  }
  // The visible length of the area along the scrolling axis, in pixels.
  double visible = 0;
  if (AtspiComponent* component = atspi_accessible_get_component_iface(area)) {
    if (AtspiRect* rect =
            atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      visible = vertical ? rect->height : rect->width;
      g_free(rect);
    }
    g_object_unref(component);
  }
  // A refusal for want of a bar names the area.
  const auto no_bar = [held = hold(area)] {
    return std::unexpected(
        ScrollError{ScrollRefusal::no_bar, AxError::of(AxError::Kind::ScrollRefused), held});
  };
  g_object_unref(area);
  if (!bar) return no_bar();
  AtspiValue* value = atspi_accessible_get_value_iface(bar);
  g_object_unref(bar);
  if (!value) return no_bar();
  const double low = atspi_value_get_minimum_value(value, nullptr);
  const double high = atspi_value_get_maximum_value(value, nullptr);
  const double current = atspi_value_get_current_value(value, nullptr);
  const double range = high - low;
  if (!(range > 0)) {
    g_object_unref(value);
    return no_bar();
  }
  // The bar's range is the content beyond what shows: one page is the visible length of it.
  const double page = visible > 0 ? std::min(1.0, visible / range * 0.9) : 0.1;
  Scrolled out;
  out.before = std::clamp((current - low) / range, 0.0, 1.0);
  out.after = std::clamp(out.before + page * pages, 0.0, 1.0);
  GError* error = nullptr;
  const gboolean set = atspi_value_set_current_value(value, low + out.after * range, &error);
  g_object_unref(value);
  if (!set) return refused(ScrollRefusal::other, refusal(AxError::Kind::ScrollRefused, error));
  return out;
}

}  // namespace rovedizi::desktop
