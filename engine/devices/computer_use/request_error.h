#pragma once

// `RequestError`: why an agent's screen or application action is refused before anything is
// captured or sent: an unknown action, a field that does not belong or is missing, a value out
// of its range, a key that is no key, a point outside the latest image, or an application state
// the action cannot use. What a case names (the action, the field, the word, the point, the
// image's size, the limit) travels in its fields; `to_string` writes every text. Pure.

#include <cstddef>
#include <cstdint>
#include <string>

namespace rovedizi::computer_use {

struct RequestError {
  enum class Case {
    // Screen actions.
    ScreenshotIsNoAction,  // "Use the screenshot tool to look; it is not an action."
    UnknownAction,         // "Unknown action `<subject>`. Use one of: ..."
    ForeignField,          // "`<field>` does not belong to a `<subject>` action. ..."
    ActionNeeds,           // "a `<subject>` action needs `<field>`"
    WheelSteps,            // "`amount` is 1 to <limit> wheel steps"
    EmptyTypeText,         // "a `type` action needs non-empty `text`"
    TextPerAction,         // "`text` is limited to <limit> characters per action"
    NoKeys,                // "a `key` action needs `keys`"
    Seconds,               // "`seconds` is 0 to <limit>"
    // Both kinds.
    BadButton,    // "`button` is left, right or middle, not `<subject>`"
    BadClicks,    // "`clicks` is 1 (single) or 2 (double)"
    NoDirection,  // "a `scroll` needs `direction`: up, down, left or right"
    BadKey,       // "`<subject>` is not a key or chord. Examples: ..."
    // Points and regions of the latest screen image.
    OutsideImage,  // "(<x>, <y>) is outside the latest image, which is <w>x<h> pixels. ..."
    BadZoom,       // "a zoom region needs a positive width and height inside the latest image"
    // Application actions.
    UnknownAppAction,   // "Unknown app action `<subject>`. Use click, ..."
    BadElementIndex,    // "`element_index` is an element number, not <subject>"
    NeedsTarget,        // "a `<subject>` needs either `element_index` or both `x` and `y` ..."
    Pages,              // "`amount` is 1 to <limit> pages"
    AppActionNeeds,     // "`<subject>` needs `<field>`"
    EmptyAppText,       // "`type_text` needs non-empty `text`"
    TextPerCall,        // "`text` is limited to <limit> characters per call"
    NoSecondaryAction,  // "`perform_secondary_action` needs `action`, one the element lists"
    NoAppState,         // "Call get_app_state for <subject> first: ..."
    NoElement,          // "<subject> has no element <index> in its latest state (0 to <last>). ..."
    NoWindowImage,      // "This state has no window image; use element numbers."
    OutsideAppImage,    // "(<x>, <y>) is outside the app's latest image, which is <w>x<h> pixels."
  };
  Case which = Case::ActionNeeds;
  std::string subject;  // the action, the word, the key text, the value or the application
  std::string field;
  double x = 0, y = 0;
  std::uint64_t width = 0, height = 0;
  double limit = 0;
  std::size_t index = 0, last = 0;

  static RequestError of(Case which, std::string subject = {}, std::string field = {}) {
    RequestError error;
    error.which = which;
    error.subject = std::move(subject);
    error.field = std::move(field);
    return error;
  }
  static RequestError over(Case which, double limit) {
    RequestError error = of(which);
    error.limit = limit;
    return error;
  }
  static RequestError outside(Case which, double x, double y, std::uint64_t width,
                              std::uint64_t height) {
    RequestError error = of(which);
    error.x = x;
    error.y = y;
    error.width = width;
    error.height = height;
    return error;
  }
  static RequestError no_element(std::string app, std::size_t index, std::size_t last) {
    RequestError error = of(Case::NoElement, std::move(app));
    error.index = index;
    error.last = last;
    return error;
  }
};

std::string to_string(const RequestError& error);

}  // namespace rovedizi::computer_use
