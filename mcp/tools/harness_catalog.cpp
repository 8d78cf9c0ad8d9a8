/*
 * Turns an engine's replies about agent programs and their models into the JSON rows the tools
 * show, and picks a program for a chat that names none. The fetch coroutines call the engine, hand
 * the reply to a strict reader and wrap a refusal in a ToolError that names the device. Each
 * reader stops at the first member that does not fit, so a caller gets either a whole result or
 * one error. Harness entries take their login state from a second call, and the rows built from
 * them are what the choice at the end works on.
 */
#include "mcp/tools/harness_catalog.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "harness/families/seed_families.h"
#include "mcp/engine/lookups.h"
#include "util/json_fields.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::mcp::tools {
namespace asio = boost::asio;
namespace json = boost::json;
using engine::text_of;
using engine::ToolError;

json::object target_params(const std::optional<std::string>& target) {
  json::object params;
  if (target) params["targetDeviceId"] = *target;
  return params;
}

std::string device_label(const std::optional<std::string>& target) {
  return target ? *target : "local";
}

// Never fails, unlike `fields::bool_or`, which the readers use to refuse a wrong type. It suits
// rows built on this side, where a missing or null member just means the fallback.
bool flag(const json::object& row, std::string_view key, bool fallback) {
  const auto* found = row.if_contains(key);
  return found && found->is_bool() ? found->as_bool() : fallback;
}

namespace {

namespace fields = util::json_fields;
using util::JsonError;

template <class T>
using Read = std::expected<T, JsonError>;
// A reader of the harness and accounts replies, which also name harness kinds.
template <class T>
using CatalogRead = std::expected<T, HarnessListError>;

// The order carries meaning: `read_harness_entry` takes index 0 as the step boundary, so swapping
// the words would invert `step_boundary`. The refusal of an unknown word lists them in this order
// too.
constexpr std::array<std::string_view, 2> kSteeringWords = {"step-boundary", "turn-boundary"};
constexpr std::array<std::string_view, 2> kAuthKindWords = {"oauth", "api-key"};

Read<const json::object*> object_of(const json::value& value, std::string_view what) {
  return fields::as_object(value, what);
}

// An array member: empty when absent, when `required` a missing one fails; null is a wrong
// type either way.
Read<const json::array*> array_member(const json::object& object, std::string_view key,
                                      bool required) {
  // Static because the caller gets a pointer: an absent member must yield an array that outlives
  // this call.
  static const json::array empty;
  const auto* found = object.if_contains(key);
  if (!found) {
    if (required) return std::unexpected(util::missing_field(key));
    return &empty;
  }
  if (!found->is_array()) return std::unexpected(util::invalid_type(*found, "a sequence"));
  return &found->as_array();
}

// A missing member gives a JsonError and a bad value a HarnessKindError; both convert to
// HarnessListError, so the caller can still tell them apart. Null is not taken as absent here, it
// goes to the kind reader like any other value.
CatalogRead<proto::HarnessKind> harness_member(const json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  if (!found) return std::unexpected(util::missing_field(key));
  auto kind = proto::HarnessKind::deserialize(*found);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return *kind;
}

// A word of `words` or null (none) when absent or null.
Read<std::optional<std::size_t>> opt_word(const json::object& object, std::string_view key,
                                          std::span<const std::string_view> words) {
  const auto* found = fields::find(object, key);
  if (!found) return std::optional<std::size_t>();
  auto index = fields::read_word(*found, words);
  if (!index) return std::unexpected(index.error());
  return std::optional<std::size_t>(*index);
}

// Keeps the order and any duplicates of the reply. One unknown word fails the whole list, so a
// caller never sees a shortened one.
Read<std::vector<proto::ReasoningEffort>> reasoning_levels(const json::object& object) {
  auto levels = array_member(object, "reasoningLevels", false);
  if (!levels) return std::unexpected(levels.error());
  std::vector<proto::ReasoningEffort> out;
  for (const auto& level : **levels) {
    auto index = fields::read_word(level, proto::kReasoningEffortWords);
    if (!index) return std::unexpected(index.error());
    // The cast holds only while `kReasoningEffortWords` lists its words in the order of the enum's
    // values, starting at zero.
    out.push_back(static_cast<proto::ReasoningEffort>(*index));
  }
  return out;
}

// Members are checked in a fixed order and the first refusal is returned, so an entry with several
// faults reports the earliest check. `signed_in` stays none here; `fetch_harness_catalog` fills it
// in later.
CatalogRead<HarnessEntry> read_harness_entry(const json::value& value) {
  auto object = object_of(value, "struct HarnessInfo");
  if (!object) return std::unexpected(object.error());
  const auto& info = **object;
  HarnessEntry entry;
  auto id = harness_member(info, "id");
  if (!id) return std::unexpected(id.error());
  entry.id = *id;
  auto name = fields::req_string(info, "name");
  if (!name) return std::unexpected(name.error());
  entry.name = std::move(*name);
  auto steering = fields::bool_or(info, "supportsSteering", false);
  if (!steering) return std::unexpected(steering.error());
  entry.supports_steering = *steering;
  // Looked up with `if_contains`, so a null is not skipped as it is for `enabled` below but goes
  // to the word reader. When the member is absent, `step_boundary` keeps its default of false.
  if (const auto* mode = info.if_contains("steeringMode")) {
    auto index = fields::read_word(*mode, kSteeringWords);
    if (!index) return std::unexpected(index.error());
    entry.step_boundary = *index == 0;
  }
  auto levels = reasoning_levels(info);
  if (!levels) return std::unexpected(levels.error());
  entry.reasoning_levels = std::move(*levels);
  auto installed = fields::bool_or(info, "installed", true);
  if (!installed) return std::unexpected(installed.error());
  entry.installed = *installed;
  // Here absent and null both leave `enabled` none, which `harness_row` counts as enabled:
  // `"enabled":null` still gives an available row, `"enabled":false` does not.
  if (const auto* enabled = fields::find(info, "enabled")) {
    if (!enabled->is_bool()) return std::unexpected(util::invalid_type(*enabled, "a boolean"));
    entry.enabled = enabled->as_bool();
  }
  return entry;
}

// Every member that must be a string or null (none when absent).
std::optional<JsonError> optional_texts(const json::object& object,
                                        std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    auto text = fields::opt_string_view(object, key);
    if (!text) return text.error();
  }
  return std::nullopt;
}

// As in the text check above, the result is the error, so none means that all went well. The
// numbers themselves are dropped; only their type matters to the caller.
std::optional<JsonError> optional_integers(const json::object& object,
                                           std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    auto number = fields::opt_i64(object, key);
    if (!number) return number.error();
  }
  return std::nullopt;
}

// Checks the shape and keeps nothing. An integer passes as a fraction as well as a floating-point
// number, since `is_number` accepts both.
std::optional<JsonError> check_usage_window(const json::value& value) {
  auto object = object_of(value, "struct AgentUsageWindow");
  if (!object) return object.error();
  if (auto label = fields::req_string_view(**object, "label"); !label) return label.error();
  const auto* fraction = (*object)->if_contains("usedFraction");
  if (!fraction) return util::missing_field("usedFraction");
  if (!fraction->is_number()) return util::invalid_type(*fraction, "f32");
  auto resets = fields::opt_string_view(**object, "resetsAt");
  if (!resets) return resets.error();
  // The parsed time is not used; parsing only proves the text is a date-time. An absent or null
  // `resetsAt` skips this check.
  if (*resets && !util::parse_rfc3339(**resets))
    return util::invalid_value(json::value(json::string(**resets)), "an RFC 3339 date-time");
  return std::nullopt;
}

// Reads one account; answers whether it is the live login of its harness.
CatalogRead<std::optional<proto::HarnessKind>> read_account(const json::value& value) {
  auto object = object_of(value, "struct AgentAccount");
  if (!object) return std::unexpected(object.error());
  const auto& account = **object;
  // Values such as the id are read only to be checked. A bad one fails the account, and through
  // `read_active_logins` the whole reply.
  if (auto id = fields::req_string_view(account, "id"); !id) return std::unexpected(id.error());
  auto harness = harness_member(account, "harness");
  if (!harness) return std::unexpected(harness.error());
  auto active = fields::req_bool(account, "active");
  if (!active) return std::unexpected(active.error());
  if (auto error = optional_texts(
          account, {"email", "planLabel", "usageError", "displayName", "organization", "provider"}))
    return std::unexpected(*error);
  if (auto error = optional_integers(account, {"usageFetchedAt", "savedAt"}))
    return std::unexpected(*error);
  auto windows = array_member(account, "usageWindows", false);
  if (!windows) return std::unexpected(windows.error());
  for (const auto& window : **windows) {
    if (auto error = check_usage_window(window)) return std::unexpected(*error);
  }
  if (auto kind = opt_word(account, "authKind", kAuthKindWords); !kind)
    return std::unexpected(kind.error());
  if (auto switchable = fields::bool_or(account, "switchable", false); !switchable)
    return std::unexpected(switchable.error());
  // Decided last on purpose of the checks above: a saved account that is not active must still
  // read whole. The result has three states: an error, none for a login that is not live, or the
  // harness of a live one.
  if (!*active) return std::optional<proto::HarnessKind>();
  return std::optional<proto::HarnessKind>(*harness);
}

// Returns the wider error type because the harness member can be refused by the kind reader as
// well as by the JSON reader.
std::optional<HarnessListError> check_warning(const json::value& value) {
  auto object = object_of(value, "struct AgentAccountWarning");
  if (!object) return object.error();
  if (auto harness = harness_member(**object, "harness"); !harness) return harness.error();
  if (auto message = fields::req_string_view(**object, "message"); !message) return message.error();
  return std::nullopt;
}

// `choices` must be present but may be empty. `defaultChoice` is checked only as a string and is
// not compared with the ids of the choices.
std::optional<JsonError> check_option(const json::value& value) {
  auto object = object_of(value, "struct ModelOption");
  if (!object) return object.error();
  const auto& option = **object;
  for (const auto key : {"id", "label", "defaultChoice"}) {
    if (auto text = fields::req_string_view(option, key); !text) return text.error();
  }
  auto choices = array_member(option, "choices", true);
  if (!choices) return choices.error();
  for (const auto& choice : **choices) {
    auto read = object_of(choice, "struct ModelOptionChoice");
    if (!read) return read.error();
    for (const auto key : {"id", "label"}) {
      if (auto text = fields::req_string_view(**read, key); !text) return text.error();
    }
  }
  return std::nullopt;
}

// The way back from `reasoning_levels`: the enum values become their wire words again, in the same
// order. An empty list gives `[]`, not null.
json::array level_words(const std::vector<proto::ReasoningEffort>& levels) {
  json::array out;
  for (const auto level : levels) out.emplace_back(proto::reasoning_effort_word(level));
  return out;
}

// The row is built only after every member has passed, options included, although the options do
// not appear in it. A model with a malformed option is therefore refused even though its shown
// members are fine.
Read<json::object> read_model(const json::value& value) {
  auto object = object_of(value, "struct Model");
  if (!object) return std::unexpected(object.error());
  const auto& model = **object;
  auto id = fields::req_string(model, "id");
  if (!id) return std::unexpected(id.error());
  auto label = fields::req_string(model, "label");
  if (!label) return std::unexpected(label.error());
  auto description = fields::opt_string(model, "description");
  if (!description) return std::unexpected(description.error());
  auto levels = reasoning_levels(model);
  if (!levels) return std::unexpected(levels.error());
  auto options = array_member(model, "options", false);
  if (!options) return std::unexpected(options.error());
  for (const auto& option : **options) {
    if (auto error = check_option(option)) return std::unexpected(*error);
  }
  json::object row;
  row["id"] = std::move(*id);
  row["label"] = std::move(*label);
  // An absent description is written as an explicit null, so each row has the same members.
  row["description"] = *description ? json::value(json::string(**description)) : json::value();
  row["reasoningLevels"] = level_words(*levels);
  return row;
}

}  // namespace

// The variant has two alternatives, so when the first is not held the second one is read. A new
// alternative would need its own branch here, or `std::get` would throw.
std::string to_string(const HarnessListError& error) {
  if (const auto* json = std::get_if<JsonError>(&error.cause)) return json->message;
  return std::get<proto::HarnessKindError>(error.cause).message;
}

// One bad entry discards those already read. An empty array is a valid reply and gives an empty
// list.
std::expected<std::vector<HarnessEntry>, HarnessListError> read_harness_list(
    const json::value& reply) {
  if (!reply.is_array()) return std::unexpected(util::invalid_type(reply, "a sequence"));
  std::vector<HarnessEntry> entries;
  for (const auto& element : reply.as_array()) {
    auto entry = read_harness_entry(element);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<std::vector<proto::HarnessKind>, HarnessListError> read_active_logins(
    const json::value& reply) {
  auto object = object_of(reply, "struct AgentAccountsSnapshot");
  if (!object) return std::unexpected(object.error());
  auto accounts = array_member(**object, "accounts", true);
  if (!accounts) return std::unexpected(accounts.error());
  // Both arrays are looked up before any account is read, so `{"accounts":[]}` fails with the
  // missing `warnings` even though there is no account to check.
  auto warnings = array_member(**object, "warnings", true);
  if (!warnings) return std::unexpected(warnings.error());
  std::vector<proto::HarnessKind> active;
  for (const auto& account : **accounts) {
    auto live = read_account(account);
    if (!live) return std::unexpected(live.error());
    // A harness with two active accounts is added twice. The join in `fetch_harness_catalog` only
    // asks whether the count is above zero, so duplicates do no harm there.
    if (*live) active.push_back(**live);
  }
  for (const auto& warning : **warnings) {
    if (auto error = check_warning(warning)) return std::unexpected(*error);
  }
  return active;
}

// Gives finished JSON rows rather than a struct, since nothing has to be joined to a model
// afterwards. Like the harness list, it is all or nothing, and the order of the reply is kept.
std::expected<json::array, util::JsonError> read_model_list(const json::value& reply) {
  if (!reply.is_array()) return std::unexpected(util::invalid_type(reply, "a sequence"));
  json::array rows;
  for (const auto& element : reply.as_array()) {
    auto row = read_model(element);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

json::object harness_row(const HarnessEntry& entry) {
  // `enabled` is an optional, and an empty optional compares unequal to false. So none and true
  // both pass, and only an explicit false makes the program unavailable.
  const bool available = entry.installed && entry.enabled != false;
  json::object row;
  row["id"] = entry.id.wire_name();
  row["name"] = entry.name;
  row["available"] = available;
  // Uses the same comparison: an unknown login counts as connected. An available program with
  // `signed_in` none shows `connected` true beside `signedIn` null.
  row["connected"] = available && entry.signed_in != false;
  row["signedIn"] = entry.signed_in ? json::value(*entry.signed_in) : json::value();
  row["installed"] = entry.installed;
  // Needs both: a program that supports steering but only at turn boundaries, or that names no
  // steering mode, shows false.
  row["steersMidTurn"] = entry.supports_steering && entry.step_boundary;
  row["reasoningLevels"] = level_words(entry.reasoning_levels);
  return row;
}

// ListHarnesses joined with the active logins of ListAgentAccounts, asked only once the
// harnesses have read (an accounts list that does not read leaves every login unknown).
asio::awaitable<std::expected<json::array, ToolError>> fetch_harness_catalog(
    engine::EngineLink& link, std::optional<std::string> target) {
  // The label is worked out once, for the error texts only. The calls get the target itself, so
  // "local" is never sent as a device id.
  const auto label = device_label(target);
  std::string harnesses_method = "ListHarnesses";
  json::value harnesses_params = target_params(target);
  auto reply = co_await link.call(harnesses_method, harnesses_params);
  // A failed call and a reply that does not read get different texts, so the agent can tell an
  // unreachable device from a reply of an unexpected shape.
  if (!reply)
    co_return std::unexpected(ToolError("harness catalog on device " + label, reply.error()));
  auto entries = read_harness_list(*reply);
  if (!entries)
    co_return std::unexpected(ToolError("ListHarnesses: unexpected catalog on device " + label,
                                        util::KeptError(std::move(entries.error()))));
  std::string accounts_method = "ListAgentAccounts";
  json::value accounts_params = target_params(target);
  auto listed = co_await link.call(accounts_method, accounts_params);
  // A failed call or an unreadable accounts reply is dropped without an error: the harness list is
  // still useful without logins, and `signed_in` stays none for every entry.
  if (listed) {
    if (auto active = read_active_logins(*listed)) {
      // Once the accounts have read, each entry gets a definite answer. A harness with no active
      // account becomes false, not unknown, which also turns its `connected` to false.
      for (auto& entry : *entries) entry.signed_in = std::ranges::count(*active, entry.id) > 0;
    }
  }
  json::array rows;
  for (const auto& entry : *entries) rows.push_back(harness_row(entry));
  co_return rows;
}

// Without a device the engine is not asked at all, and the none returned here leads the fetch
// functions to send no `targetDeviceId`. A reference that does not resolve is an error and does
// not fall back to the local device.
asio::awaitable<std::expected<std::optional<std::string>, ToolError>> named_device(
    engine::EngineLink& link, std::optional<std::string> device) {
  if (!device) co_return std::nullopt;
  auto id = co_await engine::resolve_device(link, device);
  if (!id) co_return std::unexpected(id.error());
  co_return std::optional<std::string>(*id);
}

asio::awaitable<std::expected<json::array, ToolError>> fetch_model_catalog(
    engine::EngineLink& link, std::optional<std::string> target, proto::HarnessKind harness) {
  json::object params;
  params["harness"] = harness.wire_name();
  // The member is left out rather than set to null when there is no target, as `target_params`
  // does for the other calls.
  if (target) params["targetDeviceId"] = *target;
  const auto label = device_label(target);
  std::string models_method = "ListModels";
  json::value models_params = std::move(params);
  auto reply = co_await link.call(models_method, models_params);
  if (!reply)
    co_return std::unexpected(ToolError("model catalog on device " + label, reply.error()));
  auto rows = read_model_list(*reply);
  if (!rows)
    co_return std::unexpected(
        ToolError("ListModels: unexpected catalog on device " + label, std::move(rows.error())));
  co_return std::move(*rows);
}

// Trimming applies to the lookup only. For example " codex " is accepted, while " gpt" is refused
// with its leading space still in the message. Case counts: "Codex" is not the wire name "codex".
std::expected<proto::HarnessKind, ToolError> parse_harness_argument(std::string_view text) {
  auto kind = proto::HarnessKind::from_wire_name(util::trim(text));
  if (!kind) return std::unexpected(ToolError("unknown harness: " + engine::quote_text(text)));
  return *kind;
}

// The pointer leads into `catalog`, so it is good only while that array lives and is not changed.
// Rows that are not objects are passed over.
const json::object* catalog_entry(const json::array& catalog, proto::HarnessKind harness) {
  for (const auto& row : catalog) {
    if (row.is_object() && text_of(row.as_object(), "id") == harness.wire_name())
      return &row.as_object();
  }
  return nullptr;
}

// The table is built on the first call and kept for the whole run, so the returned reference stays
// valid. C++ makes the initialisation of a local static happen once, even with several threads.
const ChatFamily& chat_family(proto::HarnessKind kind) {
  static const auto families = [] {
    std::array<ChatFamily, proto::HarnessKind::kCount> all;
    for (auto each : proto::HarnessKind::all()) {
      const auto& traits = harness::traits_of(each);
      // Stored at the kind's own index because the lookup below uses that index. Every kind that
      // `all()` leaves out would keep the defaults, with all flags false.
      all[each.index()] = {.preferred = traits.preferred,
                           .named_only = traits.named_only,
                           .cloud = traits.runs_on_cloud};
    }
    return all;
  }();
  return families[kind.index()];
}

// Worked out once. If several families are both preferred and run by the Cloud, the first in the
// order of `HarnessKind::all()` wins.
proto::HarnessKind cloud_default_harness() {
  static const proto::HarnessKind chosen = [] {
    for (auto each : proto::HarnessKind::all())
      if (chat_family(each).preferred && chat_family(each).cloud) return each;
    // Reached only when no family has both flags, so the function has a result whatever the
    // records say.
    return proto::HarnessKind(proto::HarnessKind::ClaudeCode);
  }();
  return chosen;
}

std::expected<proto::HarnessKind, ToolError> choose_harness(const json::array& catalog) {
  // Four passes, the first match wins: a preferred family, then any other that is not
  // named-only, first among the programs not known to be signed out, then among all usable ones.
  for (const bool signed_out_ok : {false, true}) {
    // The login state outranks the preference. With a preferred program signed out and another
    // one's login unknown, the first pass skips the former and the second takes the latter; the
    // preferred one gets its turn only in the third.
    for (const bool preferred_only : {true, false}) {
      for (const auto& element : catalog) {
        // Each element must be an object, as `harness_row` makes them; `as_object` throws on
        // another type, where `catalog_entry` would skip it.
        const auto& row = element.as_object();
        auto kind = proto::HarnessKind::from_wire_name(text_of(row, "id").value_or(""));
        if (!kind || chat_family(*kind).named_only) continue;
        // The wider pass does not exclude preferred families. It need not, as a usable one would
        // already have been returned by the pass before.
        if (preferred_only && !chat_family(*kind).preferred) continue;
        if (!flag(row, "available", false)) continue;
        const auto* signed_in = row.if_contains("signedIn");
        // Only an explicit false counts as signed out. A null or missing `signedIn` means unknown,
        // and such a program stays eligible in the first round.
        const bool signed_out = signed_in && signed_in->is_bool() && !signed_in->as_bool();
        if (signed_out && !signed_out_ok) continue;
        return *kind;
      }
    }
  }
  // Reached when the catalogue is empty, or when each row is unavailable, named-only or of an
  // unknown family. A signed-out login alone does not lead here.
  return std::unexpected(ToolError("no harness is available on this device (see list_harnesses)"));
}

}  // namespace rovedizi::mcp::tools
