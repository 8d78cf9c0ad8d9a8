#pragma once

// `CommandError`: why a desktop-tool request does not become a helper command: a field whose
// value is of the wrong kind, a command that does not exist, or a command missing what it needs
// or given what it does not take. The field, the value as the agent sent it, the command and
// the limit travel in its fields; a refusal inside a batch also names its step. `to_string`
// writes every text. Pure.

#include <cstddef>
#include <cstdint>
#include <string>

namespace rovedizi::computer_use {

struct CommandError {
  enum class Case {
    // A field's value.
    EmptyField,       // "`<field>` is empty"
    NotText,          // "`<field>` is a string, not <subject>"
    NeedsField,       // "needs `<field>`"
    NotRef,           // "`<field>` is an element ref from a snapshot, such as ..., not `<subject>`"
    NotWholeNumber,   // "`<field>` is a whole number up to <bound>"
    NeedsNumber,      // "needs `<field>`, a number"
    NotOneOf,         // "`<field>` is one of <subject>"
    NotAllowedItems,  // "`<field>` holds <subject>"
    NotTextList,      // "`<field>` is a list of strings"
    NotFlag,          // "`<field>` is true or false, not <subject>"
    NotGuide,         // "`<field>` is a guide's name, not `<subject>`"
    // The request and its command.
    NotObject,          // "the request is an object with a `command`"
    UnknownCommand,     // "`<subject>` is not a desktop command"
    ExtraField,         // "`<command>` does not take `<field>`"
    AppAndWindow,       // "`<command>` takes `app` or `window_id`, not both"
    NeedsAppOrWindow,   // "`<command>` needs `app` or `window_id`: it never falls back ..."
    RootWithTarget,     // "`<command>` with `root` takes no `app` or `window_id`: ..."
    NeedsRef,           // "`<command>` needs `ref`"
    WaitTimeoutAlone,   // "`wait_timeout_ms` needs `wait_for` or `wait_for_gone`"
    FindNeedsCriteria,  // "`find` needs at least one of `role`, `name`, ..."
    WaitNeeds,          // "`wait` needs `ms`, `ref`, or `app` with ..."
    WaitOnAppNeeds,     // "`wait` on an app needs one of `text`, ..."
    HoverNeeds,         // "`hover` needs `ref`, or `x` and `y`"
    DragNeeds,          // "`drag` needs `<field>`, a ref, or `<field>_x` and `<field>_y`, ..."
    LaunchPath,         // "`launch` takes an app's name or bundle id, not a path: `<subject>`"
    ScreenshotTarget,   // "`screenshot` takes `screen`, or `app` or `window_id`"
    NeedsIndex,         // "needs `index`, from list-notifications"
    // Batches.
    BatchNeedsSteps,  // "`batch` needs `steps`, a list of commands"
    BatchTooLong,     // "`batch` takes at most <bound> steps"
    BatchScreenshot,  // "`screenshot` returns an image, so it runs on its own"
  };
  Case which = Case::NeedsField;
  std::string field;
  std::string subject;  // the value as sent, the command word, or the words it may be
  std::string command;
  std::uint64_t bound = 0;
  // The batch step (from 1) the refusal belongs to, written "step <n>: " before the text; 0
  // outside a batch.
  std::size_t step = 0;

  static CommandError of(Case which, std::string field = {}, std::string subject = {}) {
    CommandError error;
    error.which = which;
    error.field = std::move(field);
    error.subject = std::move(subject);
    return error;
  }
  static CommandError of_command(Case which, std::string command, std::string field = {}) {
    CommandError error = of(which, std::move(field));
    error.command = std::move(command);
    return error;
  }
  static CommandError up_to(Case which, std::string field, std::uint64_t bound) {
    CommandError error = of(which, std::move(field));
    error.bound = bound;
    return error;
  }
};

std::string to_string(const CommandError& error);

}  // namespace rovedizi::computer_use
