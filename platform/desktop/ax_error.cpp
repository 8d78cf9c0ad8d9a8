/*
 * Maps an AxError to the sentence that describes it and touches nothing but the error passed in.
 * Refusal kinds go through one small helper that prefers the application's own message, while the
 * other kinds have text built here.
 */
#include "platform/desktop/ax_error.h"

namespace rovedizi::desktop {

std::string to_string(const AxError& error) {
  using Kind = AxError::Kind;
  // A refusal is the application's own message when it gave one.
  const auto refusal = [&error](const char* fallback) {
    // Presence decides, not content: words holding "" gives an empty string, and the fallback is
    // used when the optional is empty. So refused(TextRefused, "read-only") reads "read-only".
    return error.words ? *error.words : std::string(fallback);
  };
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a Kind is added.
  switch (error.kind) {
    case Kind::NotOnBus:
      return "the application is not on the accessibility bus";
    case Kind::NoActions:
      return "the element has no actions";
    case Kind::NoSuchAction:
      return "the element has no action " + error.name;
    case Kind::NoneOffered:
      return "the element offers none of the actions";
    case Kind::ActionRefused:
      return refusal("the application refused the action");
    case Kind::NotEditable:
      return "the element's text cannot be edited";
    case Kind::TextRefused:
      return refusal("the application refused the text");
    case Kind::NoValue:
      return "the element has no value to set";
    case Kind::ValueRefused:
      return refusal("the application refused the value");
    case Kind::CannotFocus:
      return "the element cannot take the focus";
    case Kind::FocusRefused:
      return refusal("the application refused the focus");
    case Kind::ScrollRefused:
      return refusal("the scroll bar refused");
    case Kind::CannotSelect:
      return "the element cannot be selected";
    case Kind::SelectRefused:
      return refusal("the application refused the selection");
  }
  // Reached when `kind` holds a value outside the enumerators, since each case above returns.
  return refusal("the application refused the action");
}

}  // namespace rovedizi::desktop
