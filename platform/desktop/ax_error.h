#pragma once

// `AxError`: why an accessibility read or operation did not happen: the application is not on
// the bus, the element lacks what the operation needs, or the application refused it (with its
// own message when it gave one). `to_string` writes every text. Pure.

#include <optional>
#include <string>

namespace rovedizi::desktop {

struct AxError {
  enum class Kind {
    NotOnBus,       // "the application is not on the accessibility bus"
    NoActions,      // "the element has no actions"
    NoSuchAction,   // "the element has no action <name>"
    NoneOffered,    // "the element offers none of the actions"
    ActionRefused,  // the application's words, else "the application refused the action"
    NotEditable,    // "the element's text cannot be edited"
    TextRefused,    // the application's words, else "the application refused the text"
    NoValue,        // "the element has no value to set"
    ValueRefused,   // the application's words, else "the application refused the value"
    CannotFocus,    // "the element cannot take the focus"
    FocusRefused,   // the application's words, else "the application refused the focus"
    ScrollRefused,  // the application's words, else "the scroll bar refused"
    CannotSelect,   // "the element cannot be selected"
    SelectRefused,  // the application's words, else "the application refused the selection"
  };
  Kind kind = Kind::NotOnBus;
  std::string name = {};                  // NoSuchAction: the action asked for
  std::optional<std::string> words = {};  // the refusals: the application's own message

  static AxError of(Kind kind) { return {kind, {}, {}}; }
  static AxError no_such_action(std::string name) {
    return {Kind::NoSuchAction, std::move(name), {}};
  }
  static AxError refused(Kind kind, std::optional<std::string> words) {
    return {kind, {}, std::move(words)};
  }
};

std::string to_string(const AxError& error);

}  // namespace rovedizi::desktop
