#pragma once

// The one way the update machinery runs programs (version probes, update commands, `brew`,
// `tar`): a child leading a process group of its own, standard input the null device, colour
// off, PATH starting with the program's own folder, both outputs captured, a time limit, and
// SIGKILL to the whole group whatever the outcome. Runs on the blocking pool; a cancelled token
// ends the run like the time limit, with "update cancelled".

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/cancel_token.h"

namespace rovedizi::process {

// The error text of an install or update stopped by its token.
inline constexpr std::string_view kCancelled = "update cancelled";

// Why a run gave no output.
struct UpdaterError {
  enum class Kind {
    NotRun,     // "could not run <program>: <system error>"
    TimedOut,   // "<program> timed out"
    Exited,     // "<program> exited with <exit status words>", then ": <detail>" when there is one
    Cancelled,  // kCancelled
  };
  Kind kind = Kind::Cancelled;
  std::string program = {};
  std::error_code code = {};  // NotRun: why it did not start, or its wait or a read failed
  int status = 0;             // Exited: its wait status
  std::string detail = {};    // Exited: the output's first meaningful line (failure_detail)

  static UpdaterError not_run(std::string program, std::error_code code) {
    return {Kind::NotRun, std::move(program), code, 0, {}};
  }
  static UpdaterError exited(std::string program, int status, std::string detail) {
    return {Kind::Exited, std::move(program), {}, status, std::move(detail)};
  }
};
std::string to_string(const UpdaterError& error);

struct UpdaterCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  util::CancelToken cancel;
};

// The output text (standard output, or standard error when that is empty).
std::expected<std::string, UpdaterError> run_updater_blocking(const UpdaterCommand& command);
boost::asio::awaitable<std::expected<std::string, UpdaterError>> run_updater(
    UpdaterCommand command);

// "exit status: N" or "signal: N (NAME)" with " (core dumped)" when one was dumped.
std::string exit_status_words(int wait_status);
// The first line with a letter or digit, cut to 300 characters plus "…".
std::string failure_detail(std::string_view output);

}  // namespace rovedizi::process
