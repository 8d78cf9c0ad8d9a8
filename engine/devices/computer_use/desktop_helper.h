#pragma once

// The desktop helper program (`agent-desktop`): one run per command, and what the engine
// remembers of its answers.
//
// A run starts the helper as a child leading its own process group, with its private home
// folder (0700) in `AGENT_DESKTOP_HOME` and no other inherited `AGENT_DESKTOP_*` variable,
// drains both output pipes on reader threads, and polls every 15 ms for its end, the stop test
// and the time limit. A stop, a time-out or a failed poll (the helper can no longer be waited
// for, say because something else reaped it) kills the whole group (a child the
// helper started goes with it), reaps the helper and waits for both readers, so nothing of a
// run keeps driving the desktop once it has returned. Blocking; thread-safe (each run owns its
// child).
//
// `DesktopState` is the memory of element refs handed out by snapshots and of windows shown by
// window lists, guarded by the caller (the service's state lock). The readers are pure.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/devices/computer_use/keys.h"

namespace rovedizi::computer_use {

// Where the helper program lives and the folder it keeps its state in.
struct DesktopHelper {
  std::string program;
  std::string home;
};

// Why a run of the helper gave no result.
struct HelperFailure {
  enum class Kind {
    Stopped,     // computer use was turned off while it ran
    TimedOut,    // "agent-desktop did not answer within <limit> seconds; the app may be hung"
    Unprepared,  // "could not prepare <path>: <error>" (its home folder)
    NotStarted,  // "could not start <path>: <error>" (the program)
    NoResult,    // "agent-desktop gave no result (<bytes> bytes): <stderr_start>"
    PollFailed,  // the wait on the running helper failed: the system's text of `error`
  };
  Kind kind = Kind::NoResult;
  std::chrono::nanoseconds limit{0};
  std::string path;
  std::error_code error;
  std::size_t bytes = 0;     // what its standard output held
  std::string stderr_start;  // the first 400 characters of its standard error
};

std::string to_string(const HelperFailure& failure);

using HelperResult = std::variant<boost::json::object, HelperFailure>;

// Runs the helper once with `args`; the JSON object with "ok" it printed, or why there is none.
HelperResult spawn_desktop_helper(const DesktopHelper& helper, const std::vector<std::string>& args,
                                  std::chrono::nanoseconds time_limit,
                                  const std::function<bool()>& should_stop);

// "ok" is the JSON value true.
bool result_ok(const boost::json::object& result);
// The text of "error" → "code", if any.
std::optional<std::string> result_error_code(const boost::json::object& result);

struct AppRecord {
  std::string name;
  std::optional<std::string> bundle_id;
  std::int64_t pid = 0;
  bool operator==(const AppRecord&) const = default;
};

struct SnapshotEntry {
  std::string snapshot_id;
  AppRecord app;
  std::vector<std::string> refs;
};

struct WindowRecord {
  std::string id;
  AppRecord app;
};

struct DesktopState {
  std::deque<SnapshotEntry> snapshots;  // oldest first, at most 64
  std::map<std::string, AppRecord> windows;
};

// Every "ref_id" and "ref" text in `value`, depth first, in the order found.
std::vector<std::string> collect_refs(const boost::json::value& value);
// The text between "@" and the first ":".
std::optional<std::string> snapshot_id_of(std::string_view ref);
void record_snapshot_refs(DesktopState& state, const AppRecord& app,
                          const boost::json::value& data);
std::optional<AppRecord> find_ref_app(const DesktopState& state, std::string_view ref);
std::optional<AppRecord> read_app_record(const boost::json::value& object);
// The name or bundle id equals `text`, ASCII letters compared without case.
bool app_matches(const AppRecord& app, std::string_view text);
std::vector<AppRecord> apps_matching(const std::vector<AppRecord>& apps, std::string_view text);
std::optional<WindowRecord> read_window_record(const boost::json::value& object,
                                               const std::vector<AppRecord>& apps);
std::vector<WindowRecord> read_window_list(const boost::json::value& data,
                                           const std::vector<AppRecord>& apps);
void record_window(DesktopState& state, const std::string& id, const AppRecord& app);

// The reason an app the helper names is off limits: its name with its bundle id, with its name
// as bundle id, and with the name followed by ".exe"; a name or bundle id of the product's own
// counts as the product.
std::optional<std::string> named_app_off_limits(std::string_view name,
                                                const std::optional<std::string>& bundle_id);
// False for an object whose text "app_name" is an off-limits app.
bool helper_entry_allowed(const boost::json::value& value);
// Removes every entry `helper_entry_allowed` refuses, at any depth.
void drop_off_limits_entries(boost::json::value& value);
// The `list-apps` entries: each name and bundle id once, the helper's "presentation" of the
// first entry with the same pid, and the off-limits reason.
boost::json::array list_desktop_apps(const std::vector<AppRecord>& apps,
                                     const boost::json::object& result);
// cmd+tab, cmd+shift+tab and cmd+space: they leave the app.
bool is_system_shortcut(const KeyChord& chord);
// The agent's text: {"ok":true,"data":…} or {"ok":false,"error":…}, compact.
std::string helper_reply_text(const boost::json::object& result, const boost::json::value& data);

// The base64 image in the result's data → data, decoded.
std::optional<std::string> decode_helper_image(const boost::json::object& result);
// Width and height from a PNG's header.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png);

}  // namespace rovedizi::computer_use
