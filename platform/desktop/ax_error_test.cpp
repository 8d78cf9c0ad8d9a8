/*
 * Checks the text of AxError through a single table of errors and expected strings, covering each
 * kind built without a message and then refusals that carry one.
 */
#include "platform/desktop/ax_error.h"

#include <gtest/gtest.h>

namespace rovedizi::desktop {
namespace {

// The wording is compared exactly, so changing a sentence in `to_string` means changing its row
// here too. A new Kind needs a row of its own, because nothing here walks the enum.
TEST(AxError, EachCaseWithItsText) {
  using Kind = AxError::Kind;
  // The `text` views point at string literals, which outlive the loop.
  const struct {
    AxError error;
    std::string_view text;
  } cases[] = {
      {AxError::of(Kind::NotOnBus), "the application is not on the accessibility bus"},
      {AxError::of(Kind::NoActions), "the element has no actions"},
      {AxError::no_such_action("press"), "the element has no action press"},
      {AxError::of(Kind::NoneOffered), "the element offers none of the actions"},
      {AxError::of(Kind::ActionRefused), "the application refused the action"},
      {AxError::of(Kind::NotEditable), "the element's text cannot be edited"},
      {AxError::of(Kind::TextRefused), "the application refused the text"},
      {AxError::of(Kind::NoValue), "the element has no value to set"},
      {AxError::of(Kind::ValueRefused), "the application refused the value"},
      {AxError::of(Kind::CannotFocus), "the element cannot take the focus"},
      {AxError::of(Kind::FocusRefused), "the application refused the focus"},
      {AxError::of(Kind::ScrollRefused), "the scroll bar refused"},
      {AxError::of(Kind::CannotSelect), "the element cannot be selected"},
      {AxError::of(Kind::SelectRefused), "the application refused the selection"},
      {AxError::refused(Kind::SelectRefused, "not in a list"), "not in a list"},
      // A refusal with the application's own message is that message, even an empty one.
      {AxError::refused(Kind::ActionRefused, "no reply"), "no reply"},
      {AxError::refused(Kind::TextRefused, "read-only"), "read-only"},
      {AxError::refused(Kind::FocusRefused, ""), ""},
  };
  // EXPECT_EQ records a mismatch and goes on, so one run reports all rows that differ.
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

}  // namespace
}  // namespace rovedizi::desktop
