/*
 * Queues a restart of the systemd user unit this process runs in. The environment and the cgroup
 * text are reduced to a unit name, and when they yield no usable one the restart is refused as
 * Unavailable before any program starts. Otherwise systemctl runs as a child under a time limit,
 * and the way it ended becomes either success or an error that can be put into words. Nothing is
 * kept between calls.
 */
#include "platform/service_restart/service_restart.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "process/blocking_child.h"
#include "process/child_command.h"
#include "process/updater_runner.h"
#include "util/ascii.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::platform {

namespace {

using process::BlockingChild;

// Bounds the wait for systemctl to exit; collecting its output afterwards may take up to a second
// more.
constexpr auto kSystemctlLimit = std::chrono::seconds(10);
constexpr std::string_view kServiceSuffix = ".service";

// Keeps an unset variable apart from an empty one. An empty SYSTEMD_EXEC_PID matches no pid and so
// refuses the restart, while an unset one skips that check.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The path of the cgroup line of `hierarchy` ("" for the unified one), when the text has one.
std::optional<std::string_view> cgroup_path(std::string_view cgroup, bool unified) {
  while (!cgroup.empty()) {
    const auto end = cgroup.find('\n');
    std::string_view line = cgroup.substr(0, end);
    // A last line without a newline needs its own case: npos + 1 wraps to 0, which would return
    // the whole text again and never end the loop.
    cgroup = end == std::string_view::npos ? std::string_view() : cgroup.substr(end + 1);
    // A line reads "id:controllers:path", so "1:name=systemd:/user.slice" gives "1",
    // "name=systemd" and "/user.slice". Only the first two colons split it; later ones belong to
    // the path.
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool match = unified ? id == "0" && controllers.empty() : controllers == "name=systemd";
    if (match) return line.substr(second + 1);
  }
  return std::nullopt;
}

bool ends_with_service(std::string_view name) {
  // Strictly longer, so a bare ".service" is no unit name.
  return name.size() > kServiceSuffix.size() && name.ends_with(kServiceSuffix);
}

std::optional<std::string> unit_below_user_manager(std::string_view path) {
  bool below_manager = false;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // The leading slash yields an empty first component.
    if (part.empty()) continue;
    if (!below_manager) {
      below_manager = part.starts_with("user@") && ends_with_service(part);
      continue;
    }
    if (ends_with_service(part)) return std::string(part);
  }
  return std::nullopt;
}

// The unit that runs this process, when a systemd user unit does and its name is plain.
std::optional<std::string> own_user_unit(const ServiceContext& context) {
  if (!context.invocation_id || context.invocation_id->empty()) return std::nullopt;
  // A process the unit's own process started inherits the variables; the unit is not its own.
  if (context.exec_pid && *context.exec_pid != std::to_string(::getpid())) return std::nullopt;
  // An unreadable cgroup file counts as having no unit, not as an error of its own.
  auto cgroup = util::read_file(context.cgroup_file);
  if (!cgroup) return std::nullopt;
  auto unit = user_unit_of_cgroup(*cgroup);
  if (!unit || !plain_unit_name(*unit)) return std::nullopt;
  return unit;
}

std::expected<void, ServiceRestartError> run_systemctl(const std::vector<std::string>& args) {
  using Kind = ServiceRestartError::Kind;
  process::ChildCommand command("systemctl");
  command.args = args;
  command.new_process_group = true;
  // Put together before the command is moved into the child, since each error below quotes it.
  std::string line = command.program;
  for (const auto& arg : args) line += " " + arg;
  auto child = BlockingChild::start(std::move(command));
  if (!child) return std::unexpected(ServiceRestartError{Kind::NotRun, line, child.error()});
  const auto exited = child->wait_exit(BlockingChild::Clock::now() + kSystemctlLimit);
  // The group is killed before the outcome is asked for, so a systemctl that hangs does not hold
  // the caller there.
  if (!exited) child->kill_group();
  // A status someone else took is unknown, not a success; the error output is only the detail.
  const auto outcome = child->outcome(BlockingChild::Reads::Ignored);
  // Checked before the outcome, which for a killed child would tell only of the kill and hide the
  // timeout.
  if (!exited) return std::unexpected(ServiceRestartError{Kind::TimedOut, line});
  if (!outcome) return std::unexpected(ServiceRestartError{Kind::NotRun, line, outcome.error()});
  const int status = *outcome;
  (void)child->wait_output(BlockingChild::Clock::now() + std::chrono::seconds(1));
  // The exit code means something only after a normal exit; an end by signal falls through to
  // Failed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const std::string err(util::trim(child->output(BlockingChild::Stream::Stderr)));
  return std::unexpected(
      ServiceRestartError{Kind::Failed, line, {}, status, util::utf8_lossy(err)});
}

}  // namespace

std::string to_string(const ServiceRestartError& error) {
  using Kind = ServiceRestartError::Kind;
  switch (error.kind) {
    case Kind::Unavailable:
      return std::string(kServiceRestartUnavailable);
    case Kind::NotRun:
      return "could not run " + error.command + ": " + error.code.message();
    case Kind::TimedOut:
      return error.command + " timed out";
    case Kind::Failed:
      return error.command + " failed (" + process::exit_status_words(error.status) +
             "): " + error.output;
  }
  return {};
}

ServiceContext current_service_context() {
  ServiceContext context;
  context.invocation_id = env_value("INVOCATION_ID");
  context.exec_pid = env_value("SYSTEMD_EXEC_PID");
  return context;
}

std::optional<std::string> user_unit_of_cgroup(std::string_view cgroup) {
  // The second round also runs when the unified line exists but names no unit, as "0::/" does in a
  // hybrid layout.
  for (const bool unified : {true, false}) {
    if (auto path = cgroup_path(cgroup, unified)) {
      if (auto unit = unit_below_user_manager(*path)) return unit;
    }
  }
  return std::nullopt;
}

bool plain_unit_name(std::string_view unit) {
  // These checks come first because they guarantee a non-empty name for the front() calls below.
  if (unit.size() > 255 || !ends_with_service(unit)) return false;
  if (unit.front() == '-' || unit.front() == '.') return false;
  return std::all_of(unit.begin(), unit.end(), [](char c) {
    return util::is_ascii_alnum(c) || c == ':' || c == '-' || c == '_' || c == '.' || c == '\\' ||
           c == '@';
  });
}

std::expected<void, ServiceRestartError> restart_app_service(std::string_view service_label) {
  return restart_app_service(service_label, current_service_context());
}

std::expected<void, ServiceRestartError> restart_app_service(std::string_view,
                                                             const ServiceContext& context) {
  auto unit = own_user_unit(context);
  // A default-constructed error has the kind Unavailable.
  if (!unit) return std::unexpected(ServiceRestartError{});
  return run_systemctl({"--user", "--no-block", "restart", "--", *unit});
}

}  // namespace rovedizi::platform
