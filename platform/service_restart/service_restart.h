// Restarting the engine through the service manager that runs it. The desktop application's
// launchd service has a Linux counterpart only when the engine runs as a systemd user unit:
// systemd gives a unit's processes INVOCATION_ID (and SYSTEMD_EXEC_PID, the pid it started),
// and /proc/self/cgroup names the unit, a "*.service" under the user manager's
// "user@<uid>.service". The restart is then `systemctl --user --no-block restart -- <unit>`:
// queued without waiting, since the job stops this very process and a systemctl waiting for
// that would hold the engine until systemd's stop timeout. An engine started any other way (by
// the application, from a terminal, as a system unit) answers "service restart is not
// available on this platform", and the engine restarts through the application instead.
//
// Blocking: reads the cgroup file and runs systemctl (10 s at most). Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace rovedizi::platform {

inline constexpr std::string_view kServiceRestartUnavailable =
    "service restart is not available on this platform";

// Why the restart was not queued.
struct ServiceRestartError {
  enum class Kind {
    Unavailable,  // kServiceRestartUnavailable
    NotRun,       // "could not run <command>: <system error>"
    TimedOut,     // "<command> timed out"
    Failed,       // "<command> failed (<exit status>): <error output>"
  };
  Kind kind = Kind::Unavailable;
  std::string command;        // NotRun, TimedOut, Failed: the systemctl command line
  std::error_code code = {};  // NotRun: why it could not start
  int status = 0;             // Failed: its wait status
  std::string output = {};    // Failed: its error output, trimmed
};
std::string to_string(const ServiceRestartError& error);

// What tells whether a systemd user unit runs this process.
struct ServiceContext {
  std::optional<std::string> invocation_id;  // INVOCATION_ID
  std::optional<std::string> exec_pid;       // SYSTEMD_EXEC_PID (systemd 248 on)
  std::filesystem::path cgroup_file = "/proc/self/cgroup";
};

// This process's own: the two variables from its environment and /proc/self/cgroup.
ServiceContext current_service_context();

// The user unit of a /proc/<pid>/cgroup text: in the unified hierarchy's line ("0::"), else in
// systemd's own ("name=systemd"), the first "*.service" below a "user@*.service" component.
// None when there is no such unit.
std::optional<std::string> user_unit_of_cgroup(std::string_view cgroup);

// Whether `unit` is a plain service unit name: 1 to 255 bytes of ASCII letters, digits and
// ":-_.\@", ending in ".service", and not beginning with "-" or ".", so that it can never be
// read as an option or a path.
bool plain_unit_name(std::string_view unit);

// Restarts the user unit that runs this process (the context's, or this process's own):
// nothing on success; Unavailable when no such unit runs it; else systemctl's failure with the
// command line. `service_label` names the launchd service elsewhere; systemd's unit is found
// as above.
std::expected<void, ServiceRestartError> restart_app_service(std::string_view service_label);
std::expected<void, ServiceRestartError> restart_app_service(std::string_view service_label,
                                                             const ServiceContext& context);

}  // namespace rovedizi::platform
