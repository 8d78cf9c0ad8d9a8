/*
 * Turns a RequestError into the sentence an agent reads: which picks the text, and the error's
 * other fields fill its gaps. A case prints whatever its fields hold without checking them, so the
 * code that builds the error must set the ones its text uses, for instance through over for limits
 * or outside for points. Limits that are counts are printed by whole, and values that may have a
 * fraction by number_text.
 */
#include "engine/devices/computer_use/request_error.h"

#include <fmt/format.h>

#include "engine/devices/computer_use/geometry.h"

namespace rovedizi::computer_use {

namespace {

// A count limit, written as the whole number it is.
std::uint64_t whole(double limit) {
  // The cast drops any fraction and is undefined for a negative value, so limits passed here must
  // be non-negative whole numbers: 2000.0 prints as 2000.
  return static_cast<std::uint64_t>(limit);
}

}  // namespace

std::string to_string(const RequestError& e) {
  using Case = RequestError::Case;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new case that has no text yet.
  switch (e.which) {
    case Case::ScreenshotIsNoAction:
      return "Use the screenshot tool to look; it is not an action.";
    case Case::UnknownAction:
      return fmt::format(
          "Unknown action `{}`. Use one of: click, move, drag, scroll, type, key, wait, zoom.",
          e.subject);
    // The field comes first and the action second, the reverse of the order in ActionNeeds below.
    case Case::ForeignField:
      return fmt::format(
          "`{}` does not belong to a `{}` action. Send one action per call and look at its "
          "result before the next one.",
          e.field, e.subject);
    case Case::ActionNeeds:
      return fmt::format("a `{}` action needs `{}`", e.subject, e.field);
    case Case::WheelSteps:
      return fmt::format("`amount` is 1 to {} wheel steps", whole(e.limit));
    case Case::EmptyTypeText:
      return "a `type` action needs non-empty `text`";
    case Case::TextPerAction:
      return fmt::format("`text` is limited to {} characters per action", whole(e.limit));
    case Case::NoKeys:
      return "a `key` action needs `keys`";
    // Seconds may be fractional, so the limit is not forced to a whole number as the count limits
    // are.
    case Case::Seconds:
      return fmt::format("`seconds` is 0 to {}", number_text(e.limit));
    case Case::BadButton:
      return fmt::format("`button` is left, right or middle, not `{}`", e.subject);
    case Case::BadClicks:
      return "`clicks` is 1 (single) or 2 (double)";
    case Case::NoDirection:
      return "a `scroll` needs `direction`: up, down, left or right";
    case Case::BadKey:
      return fmt::format(
          "`{}` is not a key or chord. Examples: enter, escape, tab, ctrl+s, alt+f4, shift+tab, "
          "ctrl+shift+esc, win+r, f5, pagedown, a.",
          e.subject);
    // The size is an exclusive bound: in an image 1280 pixels wide the last valid x is 1279, so
    // (1280, 5) ends up here.
    case Case::OutsideImage:
      return fmt::format(
          "({}, {}) is outside the latest image, which is {}x{} pixels. Coordinates are pixels of "
          "the most recent screenshot or zoom.",
          number_text(e.x), number_text(e.y), e.width, e.height);
    case Case::BadZoom:
      return "a zoom region needs a positive width and height inside the latest image";
    case Case::UnknownAppAction:
      return fmt::format(
          "Unknown app action `{}`. Use click, perform_secondary_action, set_value, type_text, "
          "press_key or scroll.",
          e.subject);
    case Case::BadElementIndex:
      return fmt::format("`element_index` is an element number, not {}", e.subject);
    case Case::NeedsTarget:
      return fmt::format(
          "a `{}` needs either `element_index` or both `x` and `y` (pixels of the app's latest "
          "image)",
          e.subject);
    case Case::Pages:
      return fmt::format("`amount` is 1 to {} pages", whole(e.limit));
    case Case::AppActionNeeds:
      return fmt::format("`{}` needs `{}`", e.subject, e.field);
    case Case::EmptyAppText:
      return "`type_text` needs non-empty `text`";
    case Case::TextPerCall:
      return fmt::format("`text` is limited to {} characters per call", whole(e.limit));
    case Case::NoSecondaryAction:
      return "`perform_secondary_action` needs `action`, one the element lists";
    case Case::NoAppState:
      return fmt::format(
          "Call get_app_state for {} first: element numbers and image points come from its "
          "latest state.",
          e.subject);
    // last is the highest valid number, not the element count: a last of 11 offers 0 to 11, which
    // is twelve elements.
    case Case::NoElement:
      return fmt::format(
          "{} has no element {} in its latest state (0 to {}). Use a number from the latest "
          "get_app_state or action result.",
          e.subject, e.index, e.last);
    case Case::NoWindowImage:
      return "This state has no window image; use element numbers.";
    case Case::OutsideAppImage:
      return fmt::format("({}, {}) is outside the app's latest image, which is {}x{} pixels.",
                         number_text(e.x), number_text(e.y), e.width, e.height);
  }
  // Reached when which holds a value that is none of the enumerators; the text is then empty.
  return {};
}

}  // namespace rovedizi::computer_use
