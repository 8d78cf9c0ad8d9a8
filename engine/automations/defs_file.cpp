/*
 * Converts the text of the definitions and secrets files into values and back. A definitions read
 * parses the JSON, turns array-shaped records into objects, draws the fields through a `Members`
 * reader and builds the result only after its fault check passes. Writing adds keys in a fixed
 * order and leaves out absent optional fields, which read back as absent. Secrets stay a plain
 * JSON object whose shape is checked on reading. No state is kept between calls; `stored_state` is
 * the function that changes its caller's value.
 */
#include "engine/automations/defs_file.h"

#include <algorithm>
#include <span>

#include <boost/json/array.hpp>

#include "engine/automations/json_in.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/json_write.h"

namespace rovedizi::automations {

namespace json = boost::json;
using namespace json_in;

namespace {

// The order is part of the format: in a record written as an array, the value at index i belongs
// to field i. `[t, 3]` gives `lastCheck` t and `consecutiveFailures` 3, so moving a name changes
// what such records mean.
constexpr std::string_view kStateFields[] = {"lastCheck", "consecutiveFailures", "pausedError",
                                             "nextRunOverride", "seenShas"};
// `createdAt` is required and comes last, so an array with fewer than six values leaves it missing
// and does not read.
constexpr std::string_view kPendingFields[] = {
    "id", "automationId", "proposed", "requestedByChat", "note", "createdAt"};
// As an array, `[4]` sets the limit to 4 and `[]` leaves it at its default of 2.
constexpr std::string_view kSettingsFields[] = {"maxConcurrentRuns"};
// "state" must stay at index 2, because `repeats_only_state_ids` recognises the array form by that
// position.
constexpr std::string_view kFileFields[] = {"version", "automations", "state", "pending",
                                            "settings"};

// The record `v` holds, as an object: `v` itself, or, given as the array of its values in field
// order, the object of those values built in `built`, so that a value left off at the end takes
// its field's default, or is missing when the field is required. More values than fields is an
// error.
Read<const json::object*> record_object(const json::value& v,
                                        std::span<const std::string_view> fields,
                                        std::string_view what, json::object& built) {
  const auto* a = v.if_array();
  if (!a) return object(v, what);
  // This check keeps `fields[i]` in range below. Six values for the five state fields fail with a
  // found length of 6 against "with 5 elements".
  if (a->size() > fields.size())
    return std::unexpected(RecordError::of(
        RecordError::Case::InvalidLength, std::to_string(a->size()),
        std::string(what) + " with " + std::to_string(fields.size()) + " elements"));
  for (std::size_t i = 0; i < a->size(); ++i) built[fields[i]] = (*a)[i];
  // The result points into the caller's `built`, or into `v` when that was an object already, so
  // both must outlive its use. This is why callers declare `built` beside the pointer.
  return &built;
}

// Reads one automation's scheduler state. The fields are optional or have defaults, so an empty
// object or array gives a default state.
Read<AutomationState> read_state(const json::value& v) {
  json::object built;
  AUT_READ(o, record_object(v, kStateFields, "struct AutomationState", built));
  Members m(*o);
  AutomationState s;
  auto last = m.optional("lastCheck", instant);
  auto failures = m.or_default("consecutiveFailures", std::uint32_t{0}, u32);
  auto paused = m.optional("pausedError", text);
  auto next = m.optional("nextRunOverride", instant);
  auto seen = m.or_default("seenShas", std::map<std::string, std::string>{}, text_map);
  // The locals hold usable values only once this check passes, so none of them reaches `s` before
  // it.
  if (m.fault()) return std::unexpected(*m.fault());
  s.lastCheck = last;
  s.consecutiveFailures = failures;
  s.pausedError = std::move(paused);
  s.nextRunOverride = next;
  s.seenShas = std::move(seen);
  return s;
}

Read<PendingChange> read_pending(const json::value& v) {
  json::object built;
  AUT_READ(o, record_object(v, kPendingFields, "struct PendingChange", built));
  Members m(*o);
  PendingChange c;
  auto id = m.required("id", text);
  auto automation = m.optional("automationId", text);
  // The proposed automation goes through the same reader as the stored ones, so a change that does
  // not read as an automation makes the record fail.
  auto proposed = m.required("proposed", read_automation);
  auto chat = m.optional("requestedByChat", text);
  auto note = m.optional("note", text);
  auto created = m.required("createdAt", instant);
  if (m.fault()) return std::unexpected(*m.fault());
  c.id = std::move(id);
  c.automationId = std::move(automation);
  c.proposed = std::move(proposed);
  c.requestedByChat = std::move(chat);
  c.note = std::move(note);
  c.createdAt = created;
  return c;
}

// Rebuilds an object by inserting its members in byte order of their keys, which the JSON object
// keeps on output. `{"b":1,"a":{"d":1,"c":2}}` becomes `{"a":{"c":2,"d":1},"b":1}`. Arrays are
// copied as they are, without sorting objects inside them.
json::value sorted(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return v;
  std::vector<std::pair<std::string_view, const json::value*>> members;
  for (const auto& [k, item] : *o) members.emplace_back(std::string_view(k), &item);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  for (const auto& [k, item] : members) out[k] = sorted(*item);
  return out;
}

// The automations' states are a map by automation id, where the later of an id given twice
// counts; a key given twice anywhere else makes the file unreadable.
bool repeats_only_state_ids(std::string_view text) {
  // A repeated id has the path of the states object: `["state"]` when the file is an object, `[2]`
  // when it is an array. A key repeated inside one state has a longer path and is refused.
  const util::JsonStep by_name = std::string("state");
  const util::JsonStep by_position = std::size_t{2};
  for (const auto& repeat : util::json_repeated_keys(text, util::kStoredJsonRead.max_depth)) {
    const bool state_ids =
        repeat.path.size() == 1 && (repeat.path[0] == by_name || repeat.path[0] == by_position);
    if (!state_ids) return false;
  }
  return true;
}

}  // namespace

// The pointer refers to an entry of `defs.state`. Adding other ids leaves it valid; erasing this
// entry or destroying `defs` does not.
AutomationState* stored_state(DefsFile& defs, std::string_view id) {
  const bool stored = std::any_of(defs.automations.begin(), defs.automations.end(),
                                  [&](const Automation& a) { return a.id == id; });
  return stored ? &defs.state[std::string(id)] : nullptr;
}

std::expected<DefsFile, RecordError> read_defs_file(std::string_view text) {
  util::JsonReadOptions options = util::kStoredJsonRead;
  auto parsed = util::json_parse(text, options);
  // The first parse is strict. Text without repeats also passes this test, so text that failed for
  // another reason is parsed again and reports the error of that second parse.
  if (!parsed && repeats_only_state_ids(text)) {
    options.reject_duplicate_keys = false;
    parsed = util::json_parse(text, options);
  }
  if (!parsed) return std::unexpected(RecordError::not_json(std::move(parsed.error())));
  json::object built;
  AUT_READ(o, record_object(*parsed, kFileFields, "struct DefsFile", built));
  Members m(*o);
  DefsFile defs;
  // A file without a version gives 0, while a `DefsFile` made in code starts at 1, so the two can
  // be told apart.
  auto version = m.or_default("version", std::uint32_t{0}, u32);
  auto automations =
      m.or_default("automations", std::vector<Automation>{}, [](const json::value& v) {
        return list_of<Automation>(v, [](const json::value& a) { return read_automation(a); });
      });
  auto read_states = [](const json::value& v) -> Read<std::map<std::string, AutomationState>> {
    // Unlike the records, the map has no array form, since its keys are the ids. Each state inside
    // it may still be an array.
    const auto* states = v.if_object();
    if (!states) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, AutomationState> out;
    for (const auto& [id, item] : *states) {
      // One unreadable state fails the whole map; no entry is dropped silently.
      AUT_READ(one, read_state(item));
      out[std::string(id)] = std::move(one);
    }
    return out;
  };
  auto state = m.or_default("state", std::map<std::string, AutomationState>{}, read_states);
  auto pending = m.or_default("pending", std::vector<PendingChange>{}, [](const json::value& v) {
    return list_of<PendingChange>(v, read_pending);
  });
  auto read_settings = [](const json::value& v) -> Read<AutomationSettings> {
    json::object settings_built;
    AUT_READ(so, record_object(v, kSettingsFields, "struct Settings", settings_built));
    Members sm(*so);
    AutomationSettings settings;
    settings.maxConcurrentRuns = sm.or_default("maxConcurrentRuns", std::uint32_t{2}, u32);
    if (sm.fault()) return std::unexpected(*sm.fault());
    return settings;
  };
  auto settings = m.or_default("settings", AutomationSettings{}, read_settings);
  // `defs` is filled only after all five fields have been read, so a fault never yields a partly
  // filled result.
  if (m.fault()) return std::unexpected(*m.fault());
  defs.version = version;
  defs.automations = std::move(automations);
  defs.state = std::move(state);
  defs.pending = std::move(pending);
  defs.settings = settings;
  return defs;
}

// The failure count is written even at 0, while an empty `seenShas` is left out; the reader's
// defaults restore both.
json::value to_value(const AutomationState& s) {
  json::object o;
  if (s.lastCheck) o["lastCheck"] = instant_text(*s.lastCheck);
  o["consecutiveFailures"] = s.consecutiveFailures;
  if (s.pausedError) o["pausedError"] = *s.pausedError;
  if (s.nextRunOverride) o["nextRunOverride"] = instant_text(*s.nextRunOverride);
  if (!s.seenShas.empty()) {
    json::object seen;
    for (const auto& [k, v] : s.seenShas) seen[k] = v;
    o["seenShas"] = std::move(seen);
  }
  return o;
}

json::value to_value(const PendingChange& c) {
  json::object o;
  o["id"] = c.id;
  if (c.automationId) o["automationId"] = *c.automationId;
  o["proposed"] = to_value(c.proposed);
  if (c.requestedByChat) o["requestedByChat"] = *c.requestedByChat;
  if (c.note) o["note"] = *c.note;
  o["createdAt"] = instant_text(c.createdAt);
  return o;
}

// All five top-level keys are written even when their content is empty, in the order of
// `kFileFields`. The states come from a map, so equal definitions give equal bytes.
std::string write_defs_file(const DefsFile& defs) {
  json::object o;
  o["version"] = defs.version;
  json::array automations;
  for (const auto& a : defs.automations) automations.push_back(to_value(a));
  o["automations"] = std::move(automations);
  json::object state;
  for (const auto& [id, s] : defs.state) state[id] = to_value(s);
  o["state"] = std::move(state);
  json::array pending;
  for (const auto& c : defs.pending) pending.push_back(to_value(c));
  o["pending"] = std::move(pending);
  json::object settings;
  settings["maxConcurrentRuns"] = defs.settings.maxConcurrentRuns;
  o["settings"] = std::move(settings);
  return util::json_pretty(o) + "\n";
}

// Checks all three levels before handing anything out, so one wrong value rejects the whole text.
// `{"a":{"t":{"K":"v"}}}` is accepted, `{"a":{"t":{"K":1}}}` is not, and `{}` is accepted as no
// secrets.
std::optional<Secrets> read_secrets(std::string_view text) {
  auto parsed = util::json_parse(text, util::kStoredJsonRead);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const auto& [key, entry] : parsed->get_object()) {
    if (!entry.is_object()) return std::nullopt;
    for (const auto& [name, vars] : entry.get_object()) {
      if (!vars.is_object()) return std::nullopt;
      for (const auto& [var, value] : vars.get_object()) {
        if (!value.is_string()) return std::nullopt;
      }
    }
  }
  return std::move(parsed->get_object());
}

// Sorting makes the bytes independent of the order in which the entries were added.
std::string write_secrets(const Secrets& secrets) {
  return util::json_pretty(sorted(secrets));
}

// More lenient than `read_secrets`, because `Secrets` is a plain JSON object that callers can also
// fill themselves: an unknown id or a wrongly shaped entry gives an empty result, and other
// mismatches are passed over.
ToolSecrets tool_secrets_of(const Secrets& secrets, std::string_view automation_id) {
  ToolSecrets out;
  const auto* entry = secrets.if_contains(automation_id);
  if (!entry || !entry->is_object()) return out;
  for (const auto& [tool, vars] : entry->get_object()) {
    if (!vars.is_object()) continue;
    // The tool's entry is created before its variables are looked at, so a tool without string
    // values still appears, with an empty map.
    auto& map = out[std::string(tool)];
    for (const auto& [var, value] : vars.get_object()) {
      if (value.is_string()) map[std::string(var)] = std::string(value.get_string());
    }
  }
  return out;
}

// The reverse of `tool_secrets_of` for one automation; a tool with no variables is written as an
// empty object.
json::object tool_secrets_value(const ToolSecrets& secrets) {
  json::object out;
  for (const auto& [tool, vars] : secrets) {
    json::object one;
    for (const auto& [var, value] : vars) one[var] = value;
    out[tool] = std::move(one);
  }
  return out;
}

}  // namespace rovedizi::automations
