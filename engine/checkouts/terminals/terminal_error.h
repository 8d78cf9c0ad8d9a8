#pragma once

// `TerminalError`: why a terminal call failed, each case with its fixed text; the operating
// system's reason and the shell's name travel in fields. Pure and thread-safe.

#include <string>
#include <system_error>

namespace rovedizi::terminals {

struct TerminalError {
  enum class Kind {
    NotFound,            // "Terminal not found"
    NoWorkingDirectory,  // "Session working directory is unavailable"
    PtyNotOpened,        // "could not open a pty: <os error>"
    ShellNotStarted,     // "could not spawn <program>: <os error>"
    TooMany,             // "Too many open terminals (maximum 32)"
    ReaderNotStarted,    // "pty reader thread: <os error>"
    InputTooLarge,       // "Terminal input is too large"
    Exited,              // "Terminal has exited"
    WriteFailed,         // "Terminal write failed: <os error>"
    ResizeFailed,        // "Terminal resize failed: <os error>"
  };
  Kind kind = Kind::NotFound;
  std::error_code error;  // the operating system's reason, where the case has one
  std::string program;    // ShellNotStarted: the shell's name

  bool operator==(const TerminalError&) const = default;
};

std::string to_string(const TerminalError& error);

// The I/O error of an action's script that no free temporary name was left for: "too many
// temporary files exist".
std::error_code temporary_names_exhausted();

}  // namespace rovedizi::terminals
