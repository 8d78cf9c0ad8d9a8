// The view reader's controls: buttons, tab strips, toggles, sliders and links, with their
// handlers.
#include "visual/script/view_reading.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "visual/script/values.h"
#include "visual/style.h"

namespace rovedizi::visual::script::detail {

namespace {

// The replay presses at most 24 controls: the first 25 options of a tab strip hold every entry
// it can reach, whichever option is selected.
constexpr std::size_t kOptionsKept = 25;

const Keys kButtonKeys = {"label", "on_click", "primary"};
const Keys kTabsKeys = {"options", "value", "on_change"};
const Keys kToggleKeys = {"label", "value", "on_change"};
const Keys kSliderKeys = {"label",     "value", "min",    "max",     "step",
                          "on_change", "unit",  "prefix", "decimals"};
const Keys kLinkKeys = {"label", "url"};

}  // namespace

ViewFail Reader::control(const Props& props, ViewNode& node) {
  const std::string& kind = node.kind;
  std::optional<std::string> text;
  if (kind == "button") {
    if (auto failed = props.allowed(kButtonKeys)) return failed;
    if (auto failed = props.text("label", text, true)) return failed;
    node.label = *text;
    if (auto failed = props.function("on_click", node.handler, true)) return failed;
    bool primary = false;
    return props.boolean("primary", primary);
  }
  if (kind == "tabs") {
    if (auto failed = props.allowed(kTabsKeys)) return failed;
    if (auto failed = props.table("options")) return failed;
    if (lua_istable(L_, -1)) {
      for (lua_Integer i = 1;; ++i) {
        if (lua_rawgeti(L_, -1, i) == LUA_TNIL) {
          lua_pop(L_, 1);
          break;
        }
        // Only the options the interaction replay can reach are kept, each cut like the
        // value it is compared with: a long list of long strings takes no native memory.
        if (node.options.size() < kOptionsKept)
          node.options.push_back(cut_utf8(display_text(L_, -1), kTextBytes));
        lua_pop(L_, 1);
      }
    }
    lua_pop(L_, 1);
    if (node.options.empty()) return props.fail("needs options = { ... }");
    if (auto failed = props.text("value", text)) return failed;
    node.current = text.value_or(node.options.front());
    return props.function("on_change", node.handler, true);
  }
  if (kind == "toggle") {
    if (auto failed = props.allowed(kToggleKeys)) return failed;
    if (auto failed = props.text("label", text)) return failed;
    node.label = text.value_or("");
    if (auto failed = props.boolean("value", node.on)) return failed;
    return props.function("on_change", node.handler, true);
  }
  if (kind == "slider") {
    if (auto failed = props.allowed(kSliderKeys)) return failed;
    std::optional<double> min, max;
    if (auto failed = props.number("min", min)) return failed;
    if (auto failed = props.number("max", max)) return failed;
    // A NaN minimum leaves no range to clamp into: it is refused like a non-number.
    if (min && std::isnan(*min)) return props.fail("'min' must be a number");
    node.min = min.value_or(0);
    if (auto failed = props.text("label", text)) return failed;
    node.label = text.value_or("");
    const double least = node.min + 2.220446049250313e-16;
    const double top = max.value_or(1);
    node.max = std::isnan(top) ? least : std::max(top, least);
    double value = 0;
    if (auto failed = props.number("value", value, node.min, node.min, node.max)) return failed;
    double step = 0;
    if (auto failed = props.number("step", step, 0, 0, HUGE_VAL)) return failed;
    if (auto failed = props.function("on_change", node.handler, true)) return failed;
    return props.format();
  }
  // link
  if (auto failed = props.allowed(kLinkKeys)) return failed;
  if (auto failed = props.text("url", text, true)) return failed;
  if (!text->starts_with("https://") && !text->starts_with("http://"))
    return props.fail("url must be http(s)");
  node.label = *text;
  std::optional<std::string> label;
  if (auto failed = props.text("label", label)) return failed;
  if (label) node.label = *label;
  return std::nullopt;
}

}  // namespace rovedizi::visual::script::detail
