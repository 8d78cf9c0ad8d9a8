#pragma once

// The accessibility trees of running applications through AT-SPI (libatspi): each
// application's name, its window's elements with roles, labels, values, states, actions and
// screen extents, and the actions, text and value writes on one element. The only interface
// that reaches libatspi or GLib; its header names none of their types.
//
// Thread-safe: libatspi is not, so one lock serialises every call; each call waits at most
// one second for an application to answer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/ax_error.h"

namespace rovedizi::desktop {

// One element, in walk order.
struct AxNode {
  std::string role;  // the AT-SPI role name: "push button", "text", "password text", ...
  std::string name;
  std::string description;
  std::vector<std::string> actions;
  std::optional<std::string> value;  // text contents
  std::optional<double> number;      // a value's current number
  std::optional<std::string> placeholder;
  std::size_t depth = 0;
  bool enabled = true;
  bool focused = false;
  bool selected = false;
  bool multi_line = false;
  bool checked = false;
  bool selectable = false;                           // its container can select it
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // screen pixels
  std::shared_ptr<void> handle;                      // the element, for the operations below
};

// One menu of a window's menu bar: the menu-bar item, and the items of its menu when that menu
// was asked for (walked at depth 1 and below, in the walk's order).
struct AxMenu {
  AxNode item;  // depth 0; `name` is the menu's title
  std::vector<AxNode> items;
};

struct AxWindow {
  bool found = true;  // false: the application shows no window (and so no menu bar)
  std::string title;
  std::vector<AxNode> nodes;     // the window's elements, its menu bars left out
  std::vector<AxMenu> menu_bar;  // the titled menus of the window's menu bars, in order
  std::size_t omitted = 0;       // elements left out past the limit
};

// A menu item found by its shortcut, with the titles of the menus above it and its own.
struct AxMenuShortcut {
  std::shared_ptr<void> item;
  std::vector<std::string> path;  // from the menu bar down; empty titles included
  bool enabled = true;
};

class Accessibility {
 public:
  // Joins the accessibility bus of this session; none when there is no session bus.
  static std::shared_ptr<Accessibility> open();
  ~Accessibility();
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

  // The application name AT-SPI gives for process `pid`, if it is on the bus.
  std::optional<std::string> app_name(int pid);
  // The element that has the keyboard focus in `pid`'s application is a password text.
  bool focused_is_password(int pid);
  // The focused element of `pid`'s application and whether it is a password text.
  std::optional<std::pair<std::shared_ptr<void>, bool>> focused_element(int pid);
  // The first showing window of `pid`'s application (else its first minimized one), at most
  // `limit` elements that `listed` accepts and none visited once `budget` has passed (each
  // element reached past either counts in `omitted`), with the items of the menu-bar menu
  // titled exactly `open_menu` (none: no menu's items). Elements more than 60 listed ancestors
  // deep are left out without counting.
  // NotOnBus when the application is not there.
  std::expected<AxWindow, AxError> read_window(int pid, std::size_t limit,
                                               std::chrono::steady_clock::duration budget,
                                               const std::optional<std::string>& open_menu,
                                               const std::function<bool(const AxNode&)>& listed);

  // The element's own facts (role, name, description, actions, states) at depth 0; none when
  // it no longer answers.
  std::optional<AxNode> read_element(const std::shared_ptr<void>& element);
  // The element's parent; none at the application or when it no longer answers.
  std::shared_ptr<void> parent(const std::shared_ptr<void>& element);
  // The title of the menu `element` opens when it is an item of a menu bar.
  std::optional<std::string> menu_bar_title(const std::shared_ptr<void>& element);

  // Depth first through the menus of the menu bars in `pid`'s first showing window, the first
  // menu item whose shortcut (the accelerator of its key binding, "<Primary>s") `matches`
  // accepts; none past `budget` examined elements, or without such an item.
  std::optional<AxMenuShortcut> find_menu_shortcut(
      int pid, const std::function<bool(std::string_view shortcut)>& matches, std::size_t budget);

  // The element's action named `name` (as the element lists it).
  std::expected<void, AxError> do_action(const std::shared_ptr<void>& element,
                                         const std::string& name);
  // The first of `names` the element offers, performed; its name.
  std::expected<std::string, AxError> do_first_action(const std::shared_ptr<void>& element,
                                                      const std::vector<std::string>& names);
  // Replaces the element's text.
  std::expected<void, AxError> set_text(const std::shared_ptr<void>& element,
                                        const std::string& text);
  // Inserts text at the element's caret.
  std::expected<void, AxError> insert_text(const std::shared_ptr<void>& element,
                                           const std::string& text);
  // Sets a numeric value.
  std::expected<void, AxError> set_number(const std::shared_ptr<void>& element, double value);
  // Gives the element the keyboard focus.
  std::expected<void, AxError> focus(const std::shared_ptr<void>& element);
  // Selects the element in its container (a list's row; a table's cell, which selects its
  // row); CannotSelect when the container keeps no selection.
  std::expected<void, AxError> select(const std::shared_ptr<void>& element);

  // Scrolls the area around the element by `pages` (negative: up or left) through the area's
  // scroll bar. Positions are fractions of the whole range, before and after.
  struct Scrolled {
    double before = 0;
    double after = 0;
  };
  enum class ScrollRefusal { no_area, no_bar, other };
  struct ScrollError {
    ScrollRefusal refusal = ScrollRefusal::other;
    AxError error = AxError::of(AxError::Kind::ScrollRefused);  // other: the bar's refusal
    std::shared_ptr<void> area = {};                            // no_bar: the scroll area
  };
  std::expected<Scrolled, ScrollError> scroll(const std::shared_ptr<void>& element, bool vertical,
                                              double pages);

 private:
  Accessibility() = default;
};

}  // namespace rovedizi::desktop
