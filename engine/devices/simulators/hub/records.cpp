/*
 * Turns the hub's JSON texts into typed records and writes the state file back. A public reader
 * parses the text first, then takes the fields one at a time and returns at the first that does
 * not read, so a caller gets a whole record or one error. Small helpers wrap the util readers'
 * errors as HubRecordError, which to_string turns into a message. The functions share no state.
 * The state file's path runs from read_state_file to hub_process, which decides whether the
 * recorded pid may be signalled.
 */
#include "engine/devices/simulators/hub/records.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <limits>

#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::simulators {

namespace json = boost::json;
namespace fields = util::json_fields;

namespace {

template <class T>
using Read = std::expected<T, HubRecordError>;

// Only a text that is no JSON fails here; a wrong shape is found by the later steps and comes out
// as BadField or StateLength.
Read<json::value> parse(std::string_view text) {
  auto parsed = util::json_parse(text);
  if (!parsed) return std::unexpected(HubRecordError::not_json(std::move(parsed.error())));
  return std::move(*parsed);
}

// Gives a field reader's error the type the readers here return, so each step can be tested and
// passed on in the same way.
template <class T>
Read<T> lift(std::expected<T, util::JsonError> read) {
  if (!read) return std::unexpected(HubRecordError::bad_field(std::move(read.error())));
  return std::move(*read);
}

// The same wrapping for errors found here rather than by a field reader. The std::unexpected it
// returns converts to a Read of any value type.
std::unexpected<HubRecordError> bad(util::JsonError error) {
  return std::unexpected(HubRecordError::bad_field(std::move(error)));
}

Read<HubError> read_error(const json::value& value) {
  auto object = lift(fields::as_object(value, "struct HubError"));
  if (!object) return std::unexpected(object.error());
  auto message = lift(fields::req_string(**object, "message"));
  if (!message) return std::unexpected(message.error());
  auto error = lift(fields::opt_string(**object, "error"));
  if (!error) return std::unexpected(error.error());
  return HubError{std::move(*message), std::move(*error)};
}

// A list member: absent or null gives an empty list.
template <class T, class F>
Read<std::vector<T>> read_list(const json::object& object, std::string_view key, F read_one) {
  std::vector<T> out;
  const auto* member = fields::find(object, key);
  if (member == nullptr) return out;
  if (!member->is_array()) return bad(util::invalid_type(*member, "a sequence"));
  for (const auto& entry : member->get_array()) {
    // The first entry that does not read fails the whole list: with entries good, bad, good the
    // caller gets the error, not a list of two.
    auto read = read_one(entry);
    if (!read) return std::unexpected(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

// The order of the checks decides which error is reported: an entry lacking both `id` and
// `platform` names `id`.
Read<HubDevice> read_device(const json::value& value) {
  auto object = lift(fields::as_object(value, "struct HubDevice"));
  if (!object) return std::unexpected(object.error());
  const auto& o = **object;
  HubDevice device;
  auto id = lift(fields::req_string(o, "id"));
  if (!id) return std::unexpected(id.error());
  auto name = lift(fields::req_string(o, "name"));
  if (!name) return std::unexpected(name.error());
  const auto* platform = fields::find(o, "platform");
  if (platform == nullptr) return bad(util::missing_field("platform"));
  // The order matters: read_word gives an index into this array, and the choice below takes 0 as
  // ios and anything else as android. A third word added only here would read as android.
  constexpr std::array<std::string_view, 2> kPlatforms = {"ios", "android"};
  auto word = lift(fields::read_word(*platform, kPlatforms));
  if (!word) return std::unexpected(word.error());
  auto version = lift(fields::opt_string(o, "version"));
  if (!version) return std::unexpected(version.error());
  auto booted = lift(fields::bool_or(o, "booted", false));
  if (!booted) return std::unexpected(booted.error());
  auto physical = lift(fields::bool_or(o, "physical", false));
  if (!physical) return std::unexpected(physical.error());
  device.id = std::move(*id);
  device.name = std::move(*name);
  device.platform = *word == 0 ? SimulatorPlatform::ios : SimulatorPlatform::android;
  // An entry without a version gets empty text, so the two can no longer be told apart.
  device.version = version->value_or("");
  device.booted = *booted;
  device.physical = *physical;
  return device;
}

}  // namespace

std::string to_string(const HubRecordError& error) {
  // Tested first because a StateLength error carries no cause to take a message from. A
  // default-made error has no cause either, but its case is BadField, so it falls through to the
  // empty text.
  if (error.which == HubRecordError::Case::StateLength)
    return "invalid length, expected 3 elements";
  if (const auto* read = std::get_if<util::JsonReadError>(&error.cause)) return read->message;
  if (const auto* field = std::get_if<util::JsonError>(&error.cause)) return field->message;
  return {};
}

// The lists may be missing, so `{}` reads as three empty ones. Entries under `errors` are data and
// do not make the read fail.
std::expected<HubDeviceList, HubRecordError> read_device_list(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto object = lift(fields::as_object(*parsed, "struct HubDeviceList"));
  if (!object) return std::unexpected(object.error());
  HubDeviceList list;
  auto simulators = read_list<HubDevice>(**object, "simulators", read_device);
  if (!simulators) return std::unexpected(simulators.error());
  auto emulators = read_list<HubDevice>(**object, "emulators", read_device);
  if (!emulators) return std::unexpected(emulators.error());
  auto errors = read_list<HubError>(**object, "errors", read_error);
  if (!errors) return std::unexpected(errors.error());
  list.simulators = std::move(*simulators);
  list.emulators = std::move(*emulators);
  list.errors = std::move(*errors);
  return list;
}

// An `ok` of false is still a successful read: the hub's refusal comes back in the result, while
// the error side means the reply itself did not read.
std::expected<HubActionResult, HubRecordError> read_action_result(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto object = lift(fields::as_object(*parsed, "struct HubActionResult"));
  if (!object) return std::unexpected(object.error());
  const auto& o = **object;
  HubActionResult result;
  auto ok = lift(fields::req_bool(o, "ok"));
  if (!ok) return std::unexpected(ok.error());
  result.ok = *ok;
  // The slots point into `result`. The pairs must share one type for the braced list to compile,
  // so this loop fits only optional strings.
  for (auto [key, slot] : {std::pair{"id", &result.id}, std::pair{"serial", &result.serial},
                           std::pair{"error", &result.error}}) {
    auto read = lift(fields::opt_string(o, key));
    if (!read) return std::unexpected(read.error());
    *slot = std::move(*read);
  }
  auto errors = read_list<HubError>(o, "errors", read_error);
  if (!errors) return std::unexpected(errors.error());
  result.errors = std::move(*errors);
  return result;
}

std::expected<HubStateFile, HubRecordError> read_state_file(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  // These point into `parsed`, which must stay alive and unchanged until the values are copied out
  // at the end. Both file forms set them, so the value checks below are shared.
  const json::value* pid = nullptr;
  const json::value* port = nullptr;
  const json::value* entry = nullptr;
  if (parsed->is_array()) {
    const auto& a = parsed->get_array();
    if (a.size() != 3) return std::unexpected(HubRecordError::state_length());
    pid = &a[0];
    port = &a[1];
    entry = &a[2];
  } else if (parsed->is_object()) {
    const auto& o = parsed->get_object();
    pid = o.if_contains("pid");
    port = o.if_contains("port");
    entry = o.if_contains("entry");
    // All three keys are looked for before a value is checked: {"pid": "x"} reports the missing
    // `port`, not the bad pid. if_contains also finds a key whose value is null, so a null pid is
    // left to the number check.
    if (pid == nullptr) return bad(util::missing_field("pid"));
    if (port == nullptr) return bad(util::missing_field("port"));
    if (entry == nullptr) return bad(util::missing_field("entry"));
  } else {
    return bad(util::invalid_type(*parsed, "struct HubStateFile"));
  }
  // Compared as 64 bits before narrowing, so 4294967296 is refused instead of wrapping to 0.
  auto pid_value = fields::as_u64(*pid);
  if (!pid_value || *pid_value > std::numeric_limits<std::uint32_t>::max())
    return bad(util::invalid_value(*pid, "u32"));
  auto port_value = fields::as_u64(*port);
  if (!port_value || *port_value > std::numeric_limits<std::uint16_t>::max())
    return bad(util::invalid_value(*port, "u16"));
  if (!entry->is_string()) return bad(util::invalid_type(*entry, "a string"));
  return HubStateFile{static_cast<std::uint32_t>(*pid_value),
                      static_cast<std::uint16_t>(*port_value), std::string(entry->get_string())};
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// keys in the text.
std::string write_state_file(const HubStateFile& state) {
  json::object o;
  o["pid"] = state.pid;
  o["port"] = state.port;
  o["entry"] = state.entry;
  return util::json_compact(o);
}

std::optional<pid_t> hub_process(const HubStateFile& state) {
  // The upper test is made before the cast: with a 32-bit pid_t, 2147483647 passes and 2147483648
  // gives none.
  if (state.pid <= 1 || state.pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  return static_cast<pid_t>(state.pid);
}

}  // namespace rovedizi::simulators
