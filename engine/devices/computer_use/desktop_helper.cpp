/*
 * Runs the desktop helper as a child process and makes sense of the JSON it prints.
 * `spawn_desktop_helper` returns either the helper's reply object or the reason there is none. The
 * functions after it read apps, windows and refs out of such replies, and `DesktopState` remembers
 * which app each ref or window belongs to, so that a later command can be traced back to it.
 * Others hold back off-limits applications, recognise shortcuts that leave the app, and shape the
 * reply for the agent.
 */
#include "engine/devices/computer_use/desktop_helper.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "engine/devices/computer_use/off_limits.h"
#include "process/blocking_child.h"
#include "process/wait_status.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/utf8.h"

extern char** environ;

namespace rovedizi::computer_use {

namespace json = boost::json;
using process::BlockingChild;
using std::chrono::milliseconds;

namespace {

// Also bounds how late an exit, a stop request or the time limit is noticed.
constexpr auto kPoll = milliseconds(15);
// Output is kept whole; a screenshot's base64 is the largest answer.
constexpr std::size_t kMaxOutput = 64 * 1024 * 1024;
// How long the readers get to finish once the group is gone. A process outside the group
// that still holds a pipe leaves its reader running on its own.
constexpr auto kReaderWait = std::chrono::seconds(2);
// Inherited variables with this prefix are removed before the start; the home variable is left out
// of that and overwritten instead.
constexpr std::string_view kVariablePrefix = "AGENT_DESKTOP_";
constexpr std::string_view kHomeVariable = "AGENT_DESKTOP_HOME";

HelperFailure failed(HelperFailure::Kind kind, std::string path, std::error_code error) {
  HelperFailure failure;
  failure.kind = kind;
  failure.path = std::move(path);
  failure.error = error;
  return failure;
}

// Accepts a null pointer, so callers can pass the result of `if_contains` directly. Fractions,
// strings and unsigned values above the int64 maximum give nullopt and are not rounded or wrapped.
std::optional<std::int64_t> integer_of(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64() &&
      value->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->as_uint64());
  return std::nullopt;
}

// Walks depth first, taking an object's own refs before those nested in it. Duplicates are kept.
// The second pass over the members can't add the same string twice, because a bare string is
// neither an array nor an object.
void collect(const json::value& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& item : value.as_array()) collect(item, out);
  } else if (value.is_object()) {
    const auto& object = value.as_object();
    for (std::string_view key : {"ref_id", "ref"})
      if (const auto* ref = object.if_contains(key); ref && ref->is_string())
        out.emplace_back(ref->as_string());
    for (const auto& member : object) collect(member.value(), out);
  }
}

}  // namespace

std::string to_string(const HelperFailure& failure) {
  using Kind = HelperFailure::Kind;
  switch (failure.kind) {
    case Kind::Stopped:
      return "agent-desktop was stopped: Computer Use was turned off";
    case Kind::TimedOut:
      // The cast drops fractions, so a limit of 1500 ms reads as 1 second.
      return fmt::format("agent-desktop did not answer within {} seconds; the app may be hung",
                         std::chrono::duration_cast<std::chrono::seconds>(failure.limit).count());
    case Kind::Unprepared:
      return fmt::format("could not prepare {}: {}", failure.path, failure.error.message());
    case Kind::NotStarted:
      return fmt::format("could not start {}: {}", failure.path, failure.error.message());
    case Kind::NoResult:
      // The byte count is that of stdout while the text comes from stderr: together they tell a
      // silent helper from one that printed something unreadable.
      return fmt::format("agent-desktop gave no result ({} bytes): {}", failure.bytes,
                         failure.stderr_start);
    case Kind::PollFailed:
      return failure.error.message();
  }
  return {};
}

// Blocks the calling thread until the helper exits, is stopped or runs out of time. A reply with
// `ok` false still counts as a result here, so callers need `result_ok` to tell success from a
// reported error.
HelperResult spawn_desktop_helper(const DesktopHelper& helper, const std::vector<std::string>& args,
                                  std::chrono::nanoseconds time_limit,
                                  const std::function<bool()>& should_stop) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Made 0700 from the start (no moment with the umask's bits); an existing one is tightened.
  util::create_private_dirs(helper.home, error);
  if (!error) fs::permissions(helper.home, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return failed(HelperFailure::Kind::Unprepared, helper.home, error);

  process::ChildCommand command(helper.program);
  command.args = args;
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  // Lets `kill_group` below reach processes that the helper has started itself.
  command.new_process_group = true;
  // The helper's own variables come from the engine alone: its home, nothing inherited.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without "=" makes `find` return npos, and `substr` then takes the whole text as the
    // name.
    const std::string_view name = text.substr(0, text.find('='));
    if (name.starts_with(kVariablePrefix) && name != kHomeVariable)
      command.remove_env(std::string(name));
  }
  command.set_env(std::string(kHomeVariable), helper.home);

  auto child = BlockingChild::start(std::move(command), {kMaxOutput, "desktop-read"});
  if (!child) return failed(HelperFailure::Kind::NotStarted, helper.program, child.error());

  const auto start = BlockingChild::Clock::now();
  HelperFailure ended;
  for (;;) {
    // This only looks at the child and doesn't reap it. Its pid stays reserved until `reap`, so
    // neither the pid nor the group can come to mean another process in between. The exit is
    // checked before the stop request and the time limit, so an answer that is ready at the
    // deadline is still used.
    auto exited = process::peek_exit_checked(child->pid());
    if (!exited) {
      ended.kind = HelperFailure::Kind::PollFailed;
      ended.error = exited.error();
      break;
    }
    if (*exited) {
      // Reaping also ends whatever the helper left running in its group.
      child->reap();
      // The pipes may still hold data after the exit; reading the output before the readers finish
      // could cut the JSON short.
      child->wait_output(BlockingChild::Clock::now() + kReaderWait);
      const std::string out = child->output(BlockingChild::Stream::Stdout);
      std::error_code parse_error;
      json::value parsed = json::parse(out, parse_error);
      // The exit status plays no part: any object with an `ok` member is the answer, even from a
      // helper that exited with an error.
      if (!parse_error && parsed.is_object() && parsed.as_object().contains("ok"))
        return std::move(parsed.as_object());
      const std::string err = util::utf8_lossy(child->output(BlockingChild::Stream::Stderr));
      // The kind is left at its default, so changing that default changes what is reported here.
      HelperFailure silent;
      silent.bytes = out.size();
      silent.stderr_start = util::first_chars(err, 400);
      return silent;
    }
    // An empty function means that the caller has no way to stop the run, and the check is
    // skipped.
    if (should_stop && should_stop()) {
      ended.kind = HelperFailure::Kind::Stopped;
      break;
    }
    // Measured from just after the start. With a limit of zero the helper is ended on the first
    // pass unless it has already exited.
    if (BlockingChild::Clock::now() - start >= time_limit) {
      ended.kind = HelperFailure::Kind::TimedOut;
      ended.limit = time_limit;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The whole group goes: a child the helper started must not keep driving the desktop.
  child->kill_group();
  // Reaping follows the kill, because the group is addressed through the child, whose pid must
  // still be its own at that moment.
  child->reap();
  child->wait_output(BlockingChild::Clock::now() + kReaderWait);
  return ended;
}

// A missing `ok`, or one that is not a boolean, counts as failure.
bool result_ok(const json::object& result) {
  const auto* ok = result.if_contains("ok");
  return ok && ok->is_bool() && ok->as_bool();
}

std::optional<std::string> result_error_code(const json::object& result) {
  const auto* error = result.if_contains("error");
  if (!error || !error->is_object()) return std::nullopt;
  const auto* code = error->as_object().if_contains("code");
  if (!code || !code->is_string()) return std::nullopt;
  return std::string(code->as_string());
}

std::vector<std::string> collect_refs(const json::value& value) {
  std::vector<std::string> out;
  collect(value, out);
  return out;
}

// Takes the part between "@" and the first colon: "@s1:e5" gives "s1", while "@e5" and "s1:e5"
// give nullopt.
std::optional<std::string> snapshot_id_of(std::string_view ref) {
  if (!ref.starts_with('@')) return std::nullopt;
  const auto colon = ref.find(':', 1);
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(ref.substr(1, colon - 1));
}

// Groups the refs of a reply by snapshot and ties each snapshot to `app`. Refs without a snapshot
// id are skipped. A snapshot already known gains the new refs but keeps the app it was first
// recorded with.
void record_snapshot_refs(DesktopState& state, const AppRecord& app, const json::value& data) {
  constexpr std::size_t kRing = 64;
  for (auto& ref : collect_refs(data)) {
    auto id = snapshot_id_of(ref);
    if (!id) continue;
    auto it = std::ranges::find(state.snapshots, *id, &SnapshotEntry::snapshot_id);
    if (it != state.snapshots.end()) {
      it->refs.push_back(std::move(ref));
      continue;
    }
    // Makes room before adding, so at most 64 snapshots are held. The one recorded first goes
    // first, however recently its refs were used, and from then on they count as unknown.
    if (state.snapshots.size() >= kRing) state.snapshots.pop_front();
    state.snapshots.push_back({std::move(*id), app, {std::move(ref)}});
  }
}

// The whole ref must have been recorded. A made-up ref with a known snapshot id finds nothing.
std::optional<AppRecord> find_ref_app(const DesktopState& state, std::string_view ref) {
  auto id = snapshot_id_of(ref);
  if (!id) return std::nullopt;
  for (const auto& entry : state.snapshots)
    if (entry.snapshot_id == *id && std::ranges::find(entry.refs, ref) != entry.refs.end())
      return entry.app;
  return std::nullopt;
}

// Name and pid are required. A bundle id of the wrong type is ignored and does not spoil the
// record.
std::optional<AppRecord> read_app_record(const json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& object = value.as_object();
  const auto* name = object.if_contains("name");
  auto pid = integer_of(object.if_contains("pid"));
  if (!name || !name->is_string() || !pid) return std::nullopt;
  AppRecord out{std::string(name->as_string()), std::nullopt, *pid};
  if (const auto* bundle = object.if_contains("bundle_id"); bundle && bundle->is_string())
    out.bundle_id = std::string(bundle->as_string());
  return out;
}

// Compares whole strings without regard to ASCII case: "notes" matches "Notes", but "note" does
// not.
bool app_matches(const AppRecord& app, std::string_view text) {
  return util::ascii_iequals(app.name, text) ||
         (app.bundle_id && util::ascii_iequals(*app.bundle_id, text));
}

std::vector<AppRecord> apps_matching(const std::vector<AppRecord>& apps, std::string_view text) {
  std::vector<AppRecord> out;
  for (const auto& app : apps)
    if (app_matches(app, text)) out.push_back(app);
  return out;
}

// Looks the owner up by pid first, because the app list also knows the bundle id. Only when the
// pid is not listed does the window's own `app_name` serve, without a bundle id; if that is
// missing too, the window is dropped, as its owner can't be named.
std::optional<WindowRecord> read_window_record(const json::value& value,
                                               const std::vector<AppRecord>& apps) {
  if (!value.is_object()) return std::nullopt;
  const auto& object = value.as_object();
  const auto* id = object.if_contains("id");
  auto pid = integer_of(object.if_contains("pid"));
  if (!id || !id->is_string() || !pid) return std::nullopt;
  WindowRecord out{std::string(id->as_string()), {}};
  if (auto it = std::ranges::find(apps, *pid, &AppRecord::pid); it != apps.end()) {
    out.app = *it;
    return out;
  }
  const auto* name = object.if_contains("app_name");
  if (!name || !name->is_string()) return std::nullopt;
  out.app = {std::string(name->as_string()), std::nullopt, *pid};
  return out;
}

std::vector<WindowRecord> read_window_list(const json::value& data,
                                           const std::vector<AppRecord>& apps) {
  std::vector<WindowRecord> out;
  if (!data.is_array()) return out;
  for (const auto& item : data.as_array())
    if (auto window = read_window_record(item, apps)) out.push_back(std::move(*window));
  return out;
}

void record_window(DesktopState& state, const std::string& id, const AppRecord& app) {
  // A window id seen again takes the newer app.
  state.windows.insert_or_assign(id, app);
}

// Returns the reason the app is off limits, or nullopt. The rules may know an app by its bundle
// id, its plain name or its executable, so each is tried in turn and the first reason found wins.
// For "Foo" the candidates are the bundle id, "Foo" and "Foo.exe"; "foo.EXE" gets no second
// suffix.
std::optional<std::string> named_app_off_limits(std::string_view name,
                                                const std::optional<std::string>& bundle_id) {
  const std::string name_lower = util::ascii_lower(name);
  const bool self = name_lower.starts_with("rovedizi") ||
                    (bundle_id && util::ascii_lower(*bundle_id).starts_with("dev.rovedizi."));
  std::vector<std::optional<std::string>> candidates = {bundle_id, std::string(name)};
  if (!name_lower.ends_with(".exe")) candidates.push_back(std::string(name) + ".exe");
  for (auto& candidate : candidates) {
    AppIdentity identity{std::string(name), std::move(candidate), self, 0};
    if (auto reason = off_limits_reason(identity)) return std::string(*reason);
  }
  return std::nullopt;
}

// Entries that name no application are kept, since there is nothing to judge them by. The name
// stands in for the bundle id as well.
bool helper_entry_allowed(const json::value& value) {
  if (!value.is_object()) return true;
  const auto* name = value.as_object().if_contains("app_name");
  if (!name || !name->is_string()) return true;
  const std::string text(name->as_string());
  return !named_app_off_limits(text, text);
}

// Removes array items that belong to off-limits apps, at any depth. Items are filtered before the
// walk goes deeper, so no work is spent inside those that are dropped.
void drop_off_limits_entries(json::value& value) {
  if (value.is_array()) {
    auto& items = value.as_array();
    json::array kept;
    for (auto& item : items)
      if (helper_entry_allowed(item)) kept.push_back(std::move(item));
    for (auto& item : kept) drop_off_limits_entries(item);
    items = std::move(kept);
  } else if (value.is_object()) {
    for (auto& member : value.as_object()) drop_off_limits_entries(member.value());
  }
}

// Lists each pair of name and bundle id once, in the order of `apps`. When several processes share
// a pair, the first one's pid decides which `presentation` is copied from the helper's reply.
json::array list_desktop_apps(const std::vector<AppRecord>& apps, const json::object& result) {
  const json::array* listed = nullptr;
  if (const auto* data = result.if_contains("data"); data && data->is_object())
    if (const auto* list = data->as_object().if_contains("apps"); list && list->is_array())
      listed = &list->as_array();
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  json::array out;
  for (const auto& app : apps) {
    std::pair key{app.name, app.bundle_id};
    if (std::ranges::find(seen, key) != seen.end()) continue;
    seen.push_back(std::move(key));
    json::object entry;
    entry["name"] = app.name;
    if (app.bundle_id) entry["bundle_id"] = *app.bundle_id;
    if (listed) {
      for (const auto& item : *listed) {
        if (!item.is_object()) continue;
        const auto* pid = item.as_object().if_contains("pid");
        // An unreadable pid gives nullopt, which never equals a real pid, so such an item is
        // passed over.
        if (!pid || integer_of(pid) != app.pid) continue;
        if (const auto* presentation = item.as_object().if_contains("presentation"))
          entry["presentation"] = *presentation;
        break;
      }
    }
    // Off-limits apps stay in the list with their reason, so the agent learns why it can't use
    // them.
    if (auto reason = named_app_off_limits(app.name, app.bundle_id)) entry["off_limits"] = *reason;
    out.push_back(std::move(entry));
  }
  return out;
}

// Matches meta+tab, meta+shift+tab and meta+space exactly. The modifiers are compared as vectors,
// so this relies on the chord listing meta before shift, and a further modifier makes it a
// different chord.
bool is_system_shortcut(const KeyChord& chord) {
  using M = std::vector<Modifier>;
  const auto* named = std::get_if<NamedKey>(&chord.key);
  if (!named) return false;
  if (*named == NamedKey::tab)
    return chord.modifiers == M{Modifier::meta} ||
           chord.modifiers == M{Modifier::meta, Modifier::shift};
  return *named == NamedKey::space && chord.modifiers == M{Modifier::meta};
}

// `data` comes separately from `result`, so a caller can pass a filtered copy. On failure it is
// ignored and the helper's error is sent, or null if it gave none.
std::string helper_reply_text(const json::object& result, const json::value& data) {
  json::object reply;
  if (result_ok(result)) {
    reply["ok"] = true;
    reply["data"] = data;
  } else {
    reply["ok"] = false;
    const auto* error = result.if_contains("error");
    reply["error"] = error ? *error : json::value(nullptr);
  }
  return util::json_compact(reply);
}

// The picture sits at `data.data` in the reply, as base64 text.
std::optional<std::string> decode_helper_image(const json::object& result) {
  const auto* data = result.if_contains("data");
  if (!data || !data->is_object()) return std::nullopt;
  const auto* image = data->as_object().if_contains("data");
  if (!image || !image->is_string()) return std::nullopt;
  return util::base64_decode(std::string_view(image->as_string()));
}

// Reads the size from the header without decoding the picture. After the 8-byte signature come the
// first chunk's length and type, 4 bytes each, so the width starts at 16 and the height at 20, and
// 24 bytes are enough.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (png.size() < 24 || !png.starts_with(kSignature)) return std::nullopt;
  const auto at = [&](std::size_t offset) {
    std::uint32_t v = 0;
    // PNG stores the high byte first: 00 00 05 00 gives 5 * 256 = 1280. The cast to an unsigned
    // byte matters where char is signed, as a byte of 0x80 or more would otherwise set all the
    // higher bits.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(png[offset + i]);
    return v;
  };
  return std::pair{at(16), at(20)};
}

}  // namespace rovedizi::computer_use
