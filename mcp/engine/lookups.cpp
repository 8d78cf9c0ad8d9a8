/*
 * Turns what a user or agent typed for a chat, device or project into one row or id, using lists
 * read from the engine. Each list is the first item of a watch stream, which
 * await_first_snapshot() fetches and rows_of() checks against the expected fields. The match
 * functions then work on those rows alone, without the engine, and the resolve functions join the
 * two steps. A reference that fits none or several rows becomes a ReferenceError with its
 * candidates, and to_string() words it. Nothing is cached between calls, so each lookup asks the
 * engine again.
 */
#include "mcp/engine/lookups.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <span>
#include "proto/path_rules.h"
#include "proto/unicode.h"

#include "rpc/watch_rows.h"
#include "util/ascii.h"
#include "util/json_error.h"
#include "util/utf8.h"

namespace rovedizi::mcp::engine {
namespace asio = boost::asio;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator||;
using rpc::watch_rows::Field;
using rpc::watch_rows::kChatFields;
using rpc::watch_rows::kDeviceFields;
using rpc::watch_rows::kSessionFields;
using rpc::watch_rows::kSpaceFields;
using rpc::watch_rows::read_rows;

namespace {

// Counts for one attempt; a stream opened again after a lost connection gets the full time anew.
constexpr std::uint32_t kSnapshotSeconds = 15;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// A coroutine that owns the method name but only refers to the fields and the record name. Pass
// static tables and literals for those, or they may be gone when it resumes.
Lookup<std::vector<Row>> rows_of(EngineLink& link, std::string method,
                                 std::span<const Field> fields, std::string_view record) {
  json::value params = json::object();
  auto item = co_await await_first_snapshot(link, method, params);
  if (!item) co_return std::unexpected(item.error());
  auto rows = read_rows(*item, fields, record);
  if (!rows)
    co_return std::unexpected(SnapshotError{SnapshotError::Case::Unreadable, std::move(method), 0,
                                            std::move(rows.error())});
  co_return std::move(*rows);
}

}  // namespace

// A missing key and a value that is not a string both give nothing. Comparing the result with a
// text is therefore false for a row without that key, even when the text is empty.
std::optional<std::string> text_of(const Row& row, std::string_view key) {
  const auto* member = row.if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

// Counts bytes; a shorter id comes back whole.
std::string short_id(std::string_view id) {
  return std::string(id.substr(0, 8));
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // Works on whole characters because bytes from 0x80 to 0x9f also occur inside ordinary ones:
    // "Å" is C3 85 in UTF-8, and a test byte by byte would take its 0x85 for a control.
    const auto decoded = util::decode_at(text, i);
    const char32_t c = decoded.code_point;
    const std::size_t width = decoded.length;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {  // C0, DEL and C1 controls
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      // Copies the original bytes of the character instead of encoding it again.
      out.append(text.substr(i, width));
    }
    i += width;
  }
  return out + "\"";
}

// Opens a watch stream, returns its first item and lets the stream go, which cancels it on the
// engine. At most two streams are awaited, the second only when the connection closed before an
// item came.
Lookup<json::value> await_first_snapshot(EngineLink& link, std::string method, json::value params) {
  for (int attempt = 0;; ++attempt) {
    auto stream = co_await link.open_stream(method, params);
    if (!stream) co_return std::unexpected(ToolError(stream.error()));
    asio::steady_timer deadline(co_await asio::this_coro::executor,
                                std::chrono::seconds(kSnapshotSeconds));
    // The first side to finish cancels the other. Index 0 is the stream's result, which is empty
    // if the stream ended, and index 1 is the timer.
    auto first = co_await (stream->next() || deadline.async_wait(asio::use_awaitable));
    if (first.index() == 1)
      co_return std::unexpected(
          SnapshotError{SnapshotError::Case::Late, method, kSnapshotSeconds, std::nullopt});
    auto item = std::get<0>(std::move(first));
    if (item) co_return std::move(*item);
    // Watch streams change nothing, so one that lost its connection is opened again once.
    if (stream->closed_connection() && attempt == 0) {
      // Without this the retry would depend on the cached client already reporting itself closed.
      link.drop_connection();
      continue;
    }
    // Also reached when the connection closes on the second attempt, which is then reported as the
    // call's error. A stream that ended without any error is the separate case below.
    if (auto error = stream->error())
      co_return std::unexpected(ToolError(EngineLinkError::of_call(method, *error)));
    co_return std::unexpected(
        SnapshotError{SnapshotError::Case::EndedEarly, method, 0, std::nullopt});
  }
}

Lookup<std::string> fetch_local_device_id(EngineLink& link) {
  std::string method = "LocalDevice";
  json::value params = json::object();
  auto reply = co_await link.call(method, params);
  if (!reply) co_return std::unexpected(ToolError(reply.error()));
  // A reply that is not an object, lacks deviceId or holds something other than a string there
  // ends in the same NoDeviceId error.
  if (reply->is_object()) {
    if (auto id = text_of(reply->as_object(), "deviceId")) co_return *id;
  }
  co_return std::unexpected(
      SnapshotError{SnapshotError::Case::NoDeviceId, "LocalDevice", 0, std::nullopt});
}

// Plain functions (but the last): the awaitable they return owns its arguments.
Lookup<std::vector<Row>> list_chats(EngineLink& link) {
  return rows_of(link, "WatchChats", kChatFields, "struct RawChat");
}

Lookup<std::vector<Row>> list_devices(EngineLink& link) {
  return rows_of(link, "WatchDevices", kDeviceFields, "struct Device");
}

Lookup<std::vector<Row>> list_spaces(EngineLink& link) {
  return rows_of(link, "WatchSpaces", kSpaceFields, "struct RawSpace");
}

// The rows are put back into a JSON array after the check, so the caller gets an item already
// known to have the session fields.
Lookup<json::value> fetch_sessions_snapshot(EngineLink& link) {
  std::string method = "WatchSessions";
  auto reading = rows_of(link, method, kSessionFields, "struct RawSession");
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  json::array item;
  for (auto& row : *rows) item.push_back(std::move(row));
  co_return item;
}

// Uses the same fields and record name as the snapshot above, so a session item from elsewhere is
// held to the same rules. Nothing is returned when the item reads well.
std::optional<util::JsonError> session_rows_error(const json::value& item) {
  auto rows = read_rows(item, kSessionFields, "struct RawSession");
  if (rows) return std::nullopt;
  return std::move(rows.error());
}

std::string to_string(const SnapshotError& error) {
  switch (error.which) {
    case SnapshotError::Case::Late:
      return error.method + ": no snapshot within " + std::to_string(error.seconds) + "s";
    case SnapshotError::Case::EndedEarly:
      return error.method + ": stream ended before its first snapshot";
    case SnapshotError::Case::Unreadable:
      // The reader's message is optional in the struct, so an error made without one still gives a
      // sentence.
      return error.method + ": unexpected shape: " + (error.rows ? error.rows->message : "");
    case SnapshotError::Case::NoDeviceId:
      break;
  }
  return error.method + " reply missing deviceId";
}

std::string to_string(const ReferenceError& error) {
  using Case = ReferenceError::Case;
  const std::string quoted = quote_text(error.reference);
  const std::string count = std::to_string(error.candidates.size());
  // Formats each candidate with the given function and joins the results with commas, so the cases
  // differ only in what they show of a candidate.
  auto listed = [&](auto each) {
    std::vector<std::string> out;
    for (const auto& candidate : error.candidates) out.push_back(each(candidate));
    return joined(out);
  };
  // Chats are listed by shortened ids, while devices and projects show theirs in full.
  auto short_ids = [&] {
    return listed([](const ReferenceError::Candidate& c) { return short_id(c.id); });
  };
  auto ids = [&] { return listed([](const ReferenceError::Candidate& c) { return c.id; }); };
  switch (error.which) {
    case Case::ChatRequired:
      return "chat is required";
    case Case::ChatsSharePrefix:
      return count + " chats start with " + quoted + "; be more specific: " + short_ids();
    case Case::ChatsShareTitle:
      return count + " chats are titled " + quoted + "; use an id: " + short_ids();
    case Case::NoChat:
      return "no chat matches " + quoted + " (id, id prefix, or exact title); try list_chats";
    case Case::DevicesShareName:
      return count + " devices are named " + quoted + "; use an id: " + ids();
    case Case::DeviceIdsSharePrefix:
      return count + " device ids start with " + quoted + "; use more of the id: " + ids();
    case Case::NoDevice:
      return "no device matches " + quoted + "; known: " +
             listed([](const ReferenceError::Candidate& c) { return c.label + " (" + c.id + ")"; });
    case Case::ProjectRequired:
      return "project is required";
    case Case::ProjectOnOtherDevice:
      // The reference is printed without quotes here because this case arises only when it equals
      // a project's id.
      return "project " + error.reference + " belongs to device " + error.owner + ", not device " +
             error.device;
    case Case::NoProject:
      return "no project matches " + quoted + " (id, path, or name); try list_projects";
    case Case::ProjectsMatch:
      return count + " projects match " + quoted +
             "; use an id: " + listed([](const ReferenceError::Candidate& c) {
               return c.label + " (id " + c.id + ", device " + c.device + ")";
             });
  }
  return quoted;
}

namespace {

// Leaves the owner and device fields empty. Only ProjectOnOtherDevice needs them, and
// resolve_project() builds that one itself.
ReferenceError refused(ReferenceError::Case which, std::string reference,
                       std::vector<ReferenceError::Candidate> candidates = {}) {
  return ReferenceError{which, std::move(reference), std::move(candidates), {}, {}};
}

ReferenceError::Candidate candidate_of(const Row& row, std::string_view label_key) {
  return {text_of(row, "id").value_or(""), text_of(row, label_key).value_or(""),
          text_of(row, "deviceId").value_or("")};
}

}  // namespace

// Tries an exact id, then a single id prefix, then a single title, and reports an ambiguity only
// when none of these decides. Blank text is a prefix of every id, so callers should refuse it
// first, as resolve_chat() does.
std::expected<Row, ToolError> match_chat(const std::vector<Row>& chats, std::string_view raw) {
  using Case = ReferenceError::Case;
  const std::string text(proto::unicode::trim(raw));
  for (const auto& chat : chats) {
    // Comes before the prefixes so that a complete id wins even when a longer id starts with it.
    if (text_of(chat, "id") == text) return chat;
  }
  // These point into the caller's rows; the chosen row is copied on return.
  std::vector<const Row*> prefixed;
  std::vector<const Row*> titled;
  for (const auto& chat : chats) {
    const auto id = text_of(chat, "id").value_or("");
    if (id.starts_with(text)) prefixed.push_back(&chat);
    if (auto title = text_of(chat, "title");
        title && util::ascii_iequals(proto::unicode::trim(*title), text))
      titled.push_back(&chat);
  }
  if (prefixed.size() == 1) return *prefixed.front();
  // A single title settles an ambiguous prefix. With ids abc-111 and abc-222, of which only the
  // second is titled "abc", the text "abc" has two prefix matches and one title match, and gives
  // abc-222.
  if (titled.size() == 1) return *titled.front();
  auto rows = [](const std::vector<const Row*>& found) {
    std::vector<ReferenceError::Candidate> out;
    for (const auto* row : found) out.push_back(candidate_of(*row, "title"));
    return out;
  };
  // When both ways are ambiguous, the prefix matches are the ones reported.
  if (prefixed.size() >= 2)
    return std::unexpected(refused(Case::ChatsSharePrefix, text, rows(prefixed)));
  if (titled.size() >= 2)
    return std::unexpected(refused(Case::ChatsShareTitle, text, rows(titled)));
  return std::unexpected(refused(Case::NoChat, text));
}

Lookup<Row> resolve_chat(EngineLink& link, std::string_view raw) {
  // Copied before the first suspension, so the viewed text need not outlive the wait for the list.
  const std::string text(proto::unicode::trim(raw));
  // Blank text is refused before the engine is asked for anything.
  if (text.empty()) co_return std::unexpected(refused(ReferenceError::Case::ChatRequired, text));
  auto chats = co_await list_chats(link);
  if (!chats) co_return std::unexpected(chats.error());
  co_return match_chat(*chats, text);
}

// Tries an exact id, then the name, then an id prefix, and returns the id alone. Both the name and
// the prefix ignore ASCII case, whereas chat prefixes do not.
std::expected<std::string, ToolError> match_device(const std::vector<Row>& devices,
                                                   std::string_view raw) {
  using Case = ReferenceError::Case;
  const std::string text(proto::unicode::trim(raw));
  for (const auto& device : devices) {
    if (text_of(device, "id") == text) return *text_of(device, "id");
  }
  std::vector<ReferenceError::Candidate> named;
  for (const auto& device : devices) {
    if (util::ascii_iequals(text_of(device, "name").value_or(""), text))
      named.push_back(candidate_of(device, "name"));
  }
  if (named.size() == 1) return named.front().id;
  // Several equal names end the search here; the prefix rule is not used to choose between them.
  if (named.size() >= 2) return std::unexpected(refused(Case::DevicesShareName, text, named));
  // Prefixes need at least four bytes: "dev" is not tried, "dev-" is.
  if (text.size() > 3) {
    std::vector<ReferenceError::Candidate> prefixed;
    for (const auto& device : devices) {
      const auto id = text_of(device, "id").value_or("");
      // The text must be shorter than the id, because the byte after the prefix is read next. That
      // byte must not be a UTF-8 continuation byte, or the prefix would end inside a character:
      // 0xA9 masks to 0x80 and is refused, while '-' (0x2D) masks to 0 and passes.
      if (text.size() < id.size() && util::ascii_iequals(id.substr(0, text.size()), text) &&
          (static_cast<unsigned char>(id[text.size()]) & 0xC0) != 0x80)
        prefixed.push_back(candidate_of(device, "name"));
    }
    if (prefixed.size() == 1) return prefixed.front().id;
    if (prefixed.size() >= 2)
      return std::unexpected(refused(Case::DeviceIdsSharePrefix, text, prefixed));
  }
  // No match lists each known device, so the reader can choose one without another call.
  std::vector<ReferenceError::Candidate> known;
  for (const auto& device : devices) known.push_back(candidate_of(device, "name"));
  return std::unexpected(refused(Case::NoDevice, text, known));
}

Lookup<std::string> resolve_device(EngineLink& link, std::optional<std::string> text) {
  // No device, or a blank one, means the local device, and the device list is not fetched.
  if (!text || proto::unicode::trim(*text).empty()) co_return co_await fetch_local_device_id(link);
  auto devices = co_await list_devices(link);
  if (!devices) co_return std::unexpected(devices.error());
  co_return match_device(*devices, *text);
}

namespace {

// Removes every trailing slash or backslash, so "/w/app//" becomes "/w/app" and compares equal to
// the path without them.
std::string trim_path_end(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return std::string(path);
}

std::string display_name(const Row& space) {
  return proto::display_name(text_of(space, "name"), text_of(space, "path").value_or(""));
}

}  // namespace

// Settles the device first, then looks for the project among that device's spaces, or among all
// spaces when no device was given. The device returned with a project is the project's own.
Lookup<ProjectChoice> resolve_project(EngineLink& link, std::optional<std::string> project,
                                      std::optional<std::string> device) {
  std::optional<std::string> requested;
  if (device && !proto::unicode::trim(*device).empty()) {
    std::optional<std::string> named = device;
    auto id = co_await resolve_device(link, named);
    if (!id) co_return std::unexpected(id.error());
    requested = *id;
  }
  // An absent project is allowed and gives a choice of device only. A project that is present but
  // blank is refused further down.
  if (!project) {
    if (requested) co_return ProjectChoice{std::nullopt, *requested};
    auto local = co_await fetch_local_device_id(link);
    if (!local) co_return std::unexpected(local.error());
    co_return ProjectChoice{std::nullopt, *local};
  }
  auto spaces = co_await list_spaces(link);
  if (!spaces) co_return std::unexpected(spaces.error());
  const std::string text(proto::unicode::trim(*project));
  std::vector<Row> kept;
  for (const auto& space : *spaces) {
    const auto owner = text_of(space, "deviceId").value_or("");
    // An exact id on another device gets its own error, naming both devices. If it were merely
    // filtered out, the reader would be told that no such project exists.
    if (requested && text_of(space, "id") == text && owner != *requested)
      co_return std::unexpected(
          ReferenceError{ReferenceError::Case::ProjectOnOtherDevice, text, {}, owner, *requested});
    // Copies of the rows that pass the device filter. The pointer lists below refer into this
    // vector, so it must not change after they are filled.
    if (!requested || owner == *requested) kept.push_back(space);
  }
  if (text.empty()) co_return std::unexpected(refused(ReferenceError::Case::ProjectRequired, text));
  for (const auto& space : kept) {
    if (text_of(space, "id") == text)
      co_return ProjectChoice{space, text_of(space, "deviceId").value_or("")};
  }
  const std::string wanted = trim_path_end(text);
  // Three grades of match, strongest first: the whole path, the display name without regard to
  // case, and any part of the path. One space may be in several lists.
  std::vector<const Row*> by_path, by_name, by_part;
  for (const auto& space : kept) {
    const auto path = trim_path_end(text_of(space, "path").value_or(""));
    if (path == wanted) by_path.push_back(&space);
    if (util::ascii_iequals(display_name(space), wanted)) by_name.push_back(&space);
    if (path.ends_with(wanted) || path.find(wanted) != std::string::npos) by_part.push_back(&space);
  }
  // Only the strongest list that is not empty counts, and weaker matches are ignored. With paths
  // /w/app and /w/app-old, the text "/w/app" is part of both but is the whole path of the first,
  // which is chosen.
  const auto& candidates = !by_path.empty() ? by_path : !by_name.empty() ? by_name : by_part;
  if (candidates.size() == 1)
    co_return ProjectChoice{*candidates.front(),
                            text_of(*candidates.front(), "deviceId").value_or("")};
  if (candidates.empty()) co_return std::unexpected(refused(ReferenceError::Case::NoProject, text));
  std::vector<ReferenceError::Candidate> listed;
  // The path serves as the label, because candidates found by name may all have the same one.
  for (const auto* space : candidates) listed.push_back(candidate_of(*space, "path"));
  co_return std::unexpected(refused(ReferenceError::Case::ProjectsMatch, text, std::move(listed)));
}

}  // namespace rovedizi::mcp::engine
