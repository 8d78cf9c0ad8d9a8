#include "engine/devices/computer_use/command_error.h"

#include <fmt/format.h>

namespace rovedizi::computer_use {

namespace {

std::string text_of(const CommandError& e) {
  using Case = CommandError::Case;
  switch (e.which) {
    case Case::EmptyField:
      return fmt::format("`{}` is empty", e.field);
    case Case::NotText:
      return fmt::format("`{}` is a string, not {}", e.field, e.subject);
    case Case::NeedsField:
      return fmt::format("needs `{}`", e.field);
    case Case::NotRef:
      return fmt::format("`{}` is an element ref from a snapshot, such as @s8f3k2p9:e1, not `{}`",
                         e.field, e.subject);
    case Case::NotWholeNumber:
      return fmt::format("`{}` is a whole number up to {}", e.field, e.bound);
    case Case::NeedsNumber:
      return fmt::format("needs `{}`, a number", e.field);
    case Case::NotOneOf:
      return fmt::format("`{}` is one of {}", e.field, e.subject);
    case Case::NotAllowedItems:
      return fmt::format("`{}` holds {}", e.field, e.subject);
    case Case::NotTextList:
      return fmt::format("`{}` is a list of strings", e.field);
    case Case::NotFlag:
      return fmt::format("`{}` is true or false, not {}", e.field, e.subject);
    case Case::NotGuide:
      return fmt::format("`{}` is a guide's name, not `{}`", e.field, e.subject);
    case Case::NotObject:
      return "the request is an object with a `command`";
    case Case::UnknownCommand:
      return fmt::format("`{}` is not a desktop command", e.subject);
    case Case::ExtraField:
      return fmt::format("`{}` does not take `{}`", e.command, e.field);
    case Case::AppAndWindow:
      return fmt::format("`{}` takes `app` or `window_id`, not both", e.command);
    case Case::NeedsAppOrWindow:
      return fmt::format(
          "`{}` needs `app` or `window_id`: it never falls back to whichever app is focused",
          e.command);
    case Case::RootWithTarget:
      return fmt::format("`{}` with `root` takes no `app` or `window_id`: the ref says where",
                         e.command);
    case Case::NeedsRef:
      return fmt::format("`{}` needs `ref`", e.command);
    case Case::WaitTimeoutAlone:
      return "`wait_timeout_ms` needs `wait_for` or `wait_for_gone`";
    case Case::FindNeedsCriteria:
      return "`find` needs at least one of `role`, `name`, `value`, `text`, `description`, "
             "`native_id`, `state`";
    case Case::WaitNeeds:
      return "`wait` needs `ms`, `ref`, or `app` with `text`, `window_title`, `menu`, "
             "`menu_closed` or `event`";
    case Case::WaitOnAppNeeds:
      return "`wait` on an app needs one of `text`, `window_title`, `menu`, `menu_closed`, "
             "`event`";
    case Case::HoverNeeds:
      return "`hover` needs `ref`, or `x` and `y`";
    case Case::DragNeeds:
      return fmt::format("`drag` needs `{0}`, a ref, or `{0}_x` and `{0}_y`, a point on the screen",
                         e.field);
    case Case::LaunchPath:
      return fmt::format("`launch` takes an app's name or bundle id, not a path: `{}`", e.subject);
    case Case::ScreenshotTarget:
      return "`screenshot` takes `screen`, or `app` or `window_id`";
    case Case::NeedsIndex:
      return "needs `index`, from list-notifications";
    case Case::BatchNeedsSteps:
      return "`batch` needs `steps`, a list of commands";
    case Case::BatchTooLong:
      return fmt::format("`batch` takes at most {} steps", e.bound);
    case Case::BatchScreenshot:
      return "`screenshot` returns an image, so it runs on its own";
  }
  return {};
}

}  // namespace

std::string to_string(const CommandError& error) {
  if (error.step == 0) return text_of(error);
  return fmt::format("step {}: {}", error.step, text_of(error));
}

}  // namespace rovedizi::computer_use
