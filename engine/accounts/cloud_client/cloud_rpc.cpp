/*
 * Answers the Cloud, vault and GitHub-listing methods by turning them into requests on the edge
 * and reshaping the replies. handle_cloud_rpc finds the handler in a constant table; the handler
 * reads its params, builds a request with route(), awaits it and has the body copied through a
 * table of Field rows, so the keys and defaults a caller sees are set here and not by the edge.
 * Failures travel as CloudError until failure() makes them an error reply. Handlers share no
 * mutable state: the tables are constant and each call owns its request.
 */
#include "engine/accounts/cloud_client/cloud_rpc.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <span>
#include <vector>

#include "engine/accounts/cloud_client/cloud_replies.h"
#include "engine/error/method_map.h"
#include "engine/error/params_reply.h"
#include "engine/error/wire_form.h"
#include "engine/wire/rpc_types/cloud_results.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/remote_params.h"
#include "engine/wire/rpc_types/repo_params.h"
#include "engine/wire/rpc_types/write_result.h"
#include "rpc/method_table.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace rovedizi::cloud_client {

namespace asio = boost::asio;
namespace json = boost::json;
using rpc::RpcReply;

// Keeps the edge's message and status for a refusal, so callers can still tell one status from
// another. A body is not a failure: callers rule it out before they convert an outcome.
CloudError CloudError::of_outcome(const EdgeOutcome& outcome) {
  if (const auto* refused = std::get_if<Refused>(&outcome)) {
    CloudError error = made(Case::Refused);
    error.message = refused->message;
    error.status = refused->status;
    return error;
  }
  if (const auto* failed = std::get_if<Failed>(&outcome)) return CloudError::failed(*failed);
  // An outcome that is neither a refusal nor a failure ends as a bare Failed case, with no failure
  // detail filled in here.
  return made(Case::Failed);
}

// Gives just the detail that goes into a longer message: a Missing fault on `status` becomes
// "missing field `status`", and to_string(CloudError) puts the request's subject in front of it.
std::string to_string(const ShapeFault& fault) {
  switch (fault.which) {
    case ShapeFault::Case::Missing:
      return "missing field `" + fault.field + "`";
    case ShapeFault::Case::WrongType:
      return "invalid type for field `" + fault.field + "`";
    case ShapeFault::Case::UnknownWord:
      return "unknown word in field `" + fault.field + "`";
    case ShapeFault::Case::WrongElement:
      return "invalid type in field `" + fault.field + "`";
    case ShapeFault::Case::OutOfRange:
      return "invalid value for field `" + fault.field + "`";
  }
  // Reached only by a value outside the enumerators; the switch has a case for each of them.
  return {};
}

namespace {

// Detail for a reply that parsed as JSON but is of the wrong form as a whole, so there is no field
// name to give.
std::string_view lacked(CloudError::Form form) {
  using Form = CloudError::Form;
  switch (form) {
    case Form::Object:
      return "expected an object";
    case Form::RepositoryList:
      return "expected a list of repositories";
    case Form::GithubRepo:
      return "expected struct GithubRepo";
  }
  return {};
}

}  // namespace

std::string to_string(const CloudError& error) {
  using Case = CloudError::Case;
  switch (error.what) {
    case Case::Failed:
      // The failure is optional, and a Failed error without one reads as empty text.
      return error.failure ? to_string(*error.failure) : std::string();
    case Case::Refused:
      return error.message;
    case Case::UnexpectedReply:
      // The most exact detail wins: a faulty field, then the parser's own message, then the form
      // that was expected. With none of them set, the detail is empty.
      if (error.shape) return unexpected_reply(error.subject, to_string(*error.shape));
      if (error.json) return unexpected_reply(error.subject, error.json->message);
      return unexpected_reply(error.subject, error.form ? lacked(*error.form) : "");
    case Case::NotKeyProvider:
      return error.subject + " is not an API-key provider (use anthropic-key or openai-key)";
    case Case::NoKey:
      return "Paste an API key first.";
    case Case::KeyHasSpaces:
      return "That doesn't look like an API key (it contains spaces).";
    case Case::Required:
      return error.subject + " is required";
    case Case::GithubNotConnected:
      return "github_not_connected: GitHub isn't connected for this device — connect it in "
             "Settings → Cloud";
  }
  return {};
}

namespace {

// The one place where a CloudError becomes a reply; the overload for a transport failure wraps it
// first and comes through here as well.
RpcReply failure(CloudError error) {
  return engine::error_reply(engine::EngineError::from(std::move(error)));
}
RpcReply failure(Failed failed) {
  return failure(CloudError::failed(std::move(failed)));
}

// Reads a 2xx body as a JSON object, or the unexpected reply.
std::expected<json::object, CloudError> reply_object(const std::string& body,
                                                     std::string_view action) {
  // Two different errors come out of this: a body such as `{` carries the parser's message, while
  // `[]` is valid JSON and fails with "expected an object".
  auto parsed = util::json_parse(body);
  if (!parsed) return std::unexpected(CloudError::not_json(action, std::move(parsed.error())));
  if (!parsed->is_object())
    return std::unexpected(CloudError::unexpected_reply(action, CloudError::Form::Object));
  return parsed->get_object();
}

// Copies `from` into the record's key order with the defaults of absent keys; keys the record
// does not know are dropped. A key of the wrong type, a required key that is absent, a word
// outside the field's words and an array element that does not read as the field's element
// record are errors naming the key.
// The range of a whole-number field.
enum class Whole : std::uint8_t { i64, u32, u64 };

// One row of a record's table. The tables fill it by position, so member order matters. `words`
// needs the string kind, and `items` and `text_items` need the array kind, because shaped_value
// reads the value by that kind without asking again. The spans own nothing; they point at arrays
// that must outlive the row.
struct Field {
  std::string_view key;
  json::kind kind;  // string, int64 (a whole number in `whole`), double (any number), bool,
                    // array, object
  std::optional<json::value> fallback;
  // Null counts as absent, so a required key that holds null is refused too. A fallback on a
  // required field would have no effect.
  bool required = false;
  std::span<const std::string_view> words = {};  // the words a text may hold, when fixed
  std::span<const Field> items = {};             // the record of each element of an array
  // Looked at only when `kind` is int64.
  Whole whole = Whole::i64;
  bool text_items = false;  // an array whose every element is a text
};

// Expects a value already known to be a signed or unsigned integer. The JSON parser stores whole
// numbers as int64 while they fit and as uint64 above that, so 9223372036854775808 fails i64 and
// passes u64. For u32, 4294967295 passes and 4294967296 does not.
bool in_range(const json::value& value, Whole whole) {
  switch (whole) {
    case Whole::i64:
      return value.is_int64();
    case Whole::u64:
      // The unsigned test comes first because get_int64 may only be used on a signed value.
      return value.is_uint64() || value.get_int64() >= 0;
    case Whole::u32:
      return value.is_int64() && value.get_int64() >= 0 &&
             value.get_int64() <= std::numeric_limits<std::uint32_t>::max();
  }
  return false;
}

// Returns the bare unexpected value, which converts to the result type of both shaped and
// shaped_value.
std::unexpected<ShapeFault> fault(ShapeFault::Case which, std::string_view field) {
  return std::unexpected(ShapeFault{which, std::string(field)});
}

// Declared ahead because the two functions call each other: shaped reads a record key by key
// through shaped_value, and shaped_value reads each element of a record array through shaped.
std::expected<json::value, ShapeFault> shaped_value(const json::value& value, const Field& field);

// Walks the table and not the input, which gives the output its key order and drops unknown keys.
// With kCloudStatusFields, {"extra":1,"state":"ready"} becomes
// {"state":"ready","awakeSessions":0,"maxAwakeSessions":0,"available":false}. The first fault in
// table order ends the reading.
std::expected<json::object, ShapeFault> shaped(const json::object& from,
                                               std::span<const Field> fields) {
  json::object out;
  for (const auto& field : fields) {
    const auto* value = from.if_contains(field.key);
    if (value == nullptr || value->is_null()) {
      if (field.required) return fault(ShapeFault::Case::Missing, field.key);
      // A fallback may itself be JSON null, which keeps the key present with a null value. Without
      // a fallback the key is left out.
      if (field.fallback) out[field.key] = *field.fallback;
      continue;
    }
    auto copied = shaped_value(*value, field);
    // A fault inside a nested record comes up unchanged, so a connection without `updatedAt` is
    // reported as `updatedAt` and not as `connections`.
    if (!copied) return std::unexpected(copied.error());
    out[field.key] = std::move(*copied);
  }
  return out;
}

std::expected<json::value, ShapeFault> shaped_value(const json::value& value, const Field& field) {
  bool ok = false;
  switch (field.kind) {
    case json::kind::string:
      ok = value.is_string();
      break;
    case json::kind::int64:
      // A number written as 5.0 parses as a double, so it is a wrong type here and not a whole
      // number.
      ok = value.is_int64() || value.is_uint64();
      break;
    case json::kind::double_:
      // Takes whole numbers too, and copies them as they are: credits of 5 stay an integer.
      // Readers that want a double have to convert.
      ok = value.is_number();
      break;
    case json::kind::bool_:
      ok = value.is_bool();
      break;
    case json::kind::array:
      ok = value.is_array();
      break;
    default:
      ok = value.is_object();
      break;
  }
  // This has to come before the checks below, which use accessors that require the matching kind.
  if (!ok) return fault(ShapeFault::Case::WrongType, field.key);
  if (field.kind == json::kind::int64 && !in_range(value, field.whole))
    return fault(ShapeFault::Case::OutOfRange, field.key);
  // An empty word list means free text. Otherwise the match is exact, case included.
  if (!field.words.empty() &&
      std::find(field.words.begin(), field.words.end(), std::string_view(value.get_string())) ==
          field.words.end()) {
    return fault(ShapeFault::Case::UnknownWord, field.key);
  }
  if (field.text_items) {
    for (const auto& item : value.get_array()) {
      // One element that isn't text fails the whole array, and the fault names the array's key.
      if (!item.is_string()) return fault(ShapeFault::Case::WrongElement, field.key);
    }
  }
  // With no element record the value is copied whole. Arrays of text leave here, and so does the
  // usage record's `days`, whose elements read_usage checks itself.
  if (field.items.empty()) return value;
  json::array out;
  for (const auto& item : value.get_array()) {
    // An element that isn't an object has no inner key to blame, so the fault names the array.
    // Faults further in name the inner key.
    if (!item.is_object()) return fault(ShapeFault::Case::WrongElement, field.key);
    auto element = shaped(item.get_object(), field.items);
    if (!element) return std::unexpected(element.error());
    out.push_back(std::move(*element));
  }
  return out;
}

// A state outside this list is refused, not passed on. In a list of sessions that fails the whole
// listing, so a state the edge starts to send must be added here first.
constexpr std::array<std::string_view, 8> kCloudStates = {
    "off", "provisioning", "starting", "ready", "sleeping", "stopping", "deleting", "error"};
constexpr std::array<std::string_view, 5> kProviders = {"codex", "claude", "github",
                                                        "anthropic-key", "openai-key"};
constexpr std::array<std::string_view, 2> kConnectionStates = {"connected", "needsReconnect"};
constexpr std::array<std::string_view, 3> kGithubConnectStates = {"pending", "connected", "failed"};
// Names for the positional booleans in the rows below.
constexpr bool kRequired = true;
constexpr bool kTextItems = true;

// Only `state` is required. `available` is passed on as the edge sends it, false when absent; the
// Cloud status paths don't set it afterwards, unlike the vault ones.
const std::array<Field, 9> kCloudStatusFields = {{
    {"state", json::kind::string, std::nullopt, kRequired, kCloudStates},
    {"deviceId", json::kind::string, std::nullopt},
    {"error", json::kind::string, std::nullopt},
    {"failedAction", json::kind::string, std::nullopt},
    {"lastActiveAt", json::kind::int64, std::nullopt},
    {"awakeSessions", json::kind::int64, json::value(0), false, {}, {}, Whole::u32},
    {"maxAwakeSessions", json::kind::int64, json::value(0), false, {}, {}, Whole::u32},
    {"available", json::kind::bool_, json::value(false)},
    {"credits", json::kind::double_, std::nullopt},
}};
// The devices a vault connection or account lets use it: their ids.
const Field kAuthorizedDevices{
    "authorizedDevices", json::kind::array, json::value(json::array()), false, {}, {},
    Whole::i64,          kTextItems};
// kAuthorizedDevices is copied in by value, so it has to stay defined above the tables that use
// it: constants in one file are initialized from top to bottom.
const std::array<Field, 7> kVaultConnectionFields = {{
    {"provider", json::kind::string, std::nullopt, kRequired, kProviders},
    {"status", json::kind::string, std::nullopt, kRequired, kConnectionStates},
    kAuthorizedDevices,
    {"account", json::kind::string, std::nullopt},
    {"updatedAt", json::kind::int64, std::nullopt, kRequired},
    {"accounts", json::kind::int64, json::value(0), false, {}, {}, Whole::u32},
    {"hasActive", json::kind::bool_, json::value(false)},
}};
// `kind` has no word list here, so any text passes.
const std::array<Field, 5> kVaultDeviceFields = {{
    {"deviceId", json::kind::string, std::nullopt, kRequired},
    {"kind", json::kind::string, std::nullopt, kRequired},
    {"enrolledAt", json::kind::int64, std::nullopt, kRequired},
    {"revokedAt", json::kind::int64, std::nullopt},
    {"parentId", json::kind::string, std::nullopt},
}};
// No key is required, so an empty object reads as a valid status with two empty arrays. The
// connections and devices inside are strict: one bad entry fails the whole status.
const std::array<Field, 4> kVaultStatusFields = {{
    {"connections",
     json::kind::array,
     json::value(json::array()),
     false,
     {},
     kVaultConnectionFields},
    {"devices", json::kind::array, json::value(json::array()), false, {}, kVaultDeviceFields},
    {"available", json::kind::bool_, json::value(false)},
    {"githubInstallUrl", json::kind::string, std::nullopt},
}};
// Used for a single session as well as for each entry of the sessions list, so a key made required
// here affects both.
const std::array<Field, 10> kCloudSessionFields = {{
    {"chatId", json::kind::string, std::nullopt, kRequired},
    {"deviceId", json::kind::string, std::nullopt, kRequired},
    {"spaceId", json::kind::string, std::nullopt, kRequired},
    {"repo", json::kind::string, std::nullopt},
    {"path", json::kind::string, std::nullopt},
    {"state", json::kind::string, std::nullopt, kRequired, kCloudStates},
    {"error", json::kind::string, std::nullopt},
    {"failedAction", json::kind::string, std::nullopt},
    {"lastActiveAt", json::kind::int64, std::nullopt},
    {"createdAt", json::kind::int64, std::nullopt, kRequired},
}};
const std::array<Field, 2> kCloudSessionsFields = {{
    {"sessions", json::kind::array, json::value(json::array()), false, {}, kCloudSessionFields},
    {"available", json::kind::bool_, json::value(false)},
}};
// `intervalSecs` must not be negative, since -1 is out of range for u64, while `expiresAt` may be
// any signed 64-bit value.
const std::array<Field, 5> kGithubDeviceFlowFields = {{
    {"flowId", json::kind::string, std::nullopt, kRequired},
    {"userCode", json::kind::string, std::nullopt, kRequired},
    {"verificationUri", json::kind::string, std::nullopt, kRequired},
    {"intervalSecs", json::kind::int64, std::nullopt, kRequired, {}, {}, Whole::u64},
    {"expiresAt", json::kind::int64, std::nullopt, kRequired},
}};
// A `failed` state is still a well-formed answer: its `error` text goes to the caller as data and
// does not become an error reply.
const std::array<Field, 3> kGithubConnectProgressFields = {{
    {"state", json::kind::string, std::nullopt, kRequired, kGithubConnectStates},
    {"account", json::kind::string, std::nullopt},
    {"error", json::kind::string, std::nullopt},
}};

// Looser about time than a vault connection: both timestamps may be missing here, where a
// connection must have `updatedAt`. `active` has no default, so an account without it is refused.
const std::array<Field, 12> kVaultAccountFields = {{
    {"slot", json::kind::string, std::nullopt, kRequired},
    {"status", json::kind::string, std::nullopt, kRequired, kConnectionStates},
    {"active", json::kind::bool_, std::nullopt, kRequired},
    {"kind", json::kind::string, std::nullopt, kRequired},
    {"account", json::kind::string, std::nullopt},
    {"email", json::kind::string, std::nullopt},
    {"displayName", json::kind::string, std::nullopt},
    {"organization", json::kind::string, std::nullopt},
    {"plan", json::kind::string, std::nullopt},
    kAuthorizedDevices,
    {"createdAt", json::kind::int64, std::nullopt},
    {"updatedAt", json::kind::int64, std::nullopt},
}};
// A reply without `accounts` reads as an empty list. read_account_list relies on the key being
// there afterwards.
const std::array<Field, 1> kAccountListFields = {{
    {"accounts", json::kind::array, json::value(json::array()), false, {}, kVaultAccountFields},
}};

// Reads in two stages, first the body as an object and then the object by its table. Both name
// `action` in their errors, so the user sees which request got the odd reply.
std::expected<json::object, CloudError> read_record(const std::string& body,
                                                    std::string_view action,
                                                    std::span<const Field> fields) {
  auto object = reply_object(body, action);
  if (!object) return std::unexpected(object.error());
  auto out = shaped(*object, fields);
  if (!out) {
    return std::unexpected(CloudError::misshapen(action, std::move(out.error())));
  }
  return std::move(*out);
}

}  // namespace

// Leaves the query alone; callers add their pairs to the returned request. In this file GET and
// DELETE pass no body, while a POST with nothing to say passes an empty object, which is not the
// same as no body.
EdgeRequest route(const CloudClient& client, std::string method, std::vector<std::string> segments,
                  std::string action, std::optional<json::object> body) {
  EdgeRequest request;
  request.client = client;
  request.method = std::move(method);
  request.segments = std::move(segments);
  request.action = std::move(action);
  request.body = std::move(body);
  return request;
}

namespace {

// Sends the request and reads the reply as the record; every outcome but a body fails.
asio::awaitable<std::expected<json::object, CloudError>> send_for(EdgeRequest request,
                                                                  std::span<const Field> fields) {
  // Copied before the request is moved away, because errors found after the wait still need the
  // name.
  const std::string action = request.action;
  // Calling a coroutine only creates it; nothing is sent until the co_await on the next line. The
  // other coroutines here follow the same two steps.
  auto sending = edge_request(std::move(request));
  EdgeOutcome outcome = co_await std::move(sending);
  if (const auto* body = std::get_if<std::string>(&outcome)) {
    // An empty table means no shaping: the caller gets every key the edge sent and has to check
    // them itself. `fields` is only a view, so the table must live until the reply has been read,
    // as the constant ones here do.
    if (fields.empty()) {
      co_return reply_object(*body, action);
    }
    co_return read_record(*body, action, fields);
  }
  co_return std::unexpected(CloudError::of_outcome(outcome));
}

RpcReply answer(std::expected<json::object, CloudError> result) {
  if (!result) return failure(result.error());
  return RpcReply::value(std::move(*result));
}

// The request sent, and its record (shaped by `fields`) or its failure as the answer.
asio::awaitable<RpcReply> send_and_answer(EdgeRequest request, std::span<const Field> fields) {
  auto sending = send_for(std::move(request), fields);
  auto sent = co_await std::move(sending);
  co_return answer(std::move(sent));
}

// An empty list gives [], so the key is still sent with an empty array.
json::array device_array(const std::vector<std::string>& devices) {
  json::array out;
  for (const auto& id : devices) out.emplace_back(id);
  return out;
}

// Returns an owned string because it ends up as a path segment, and put_api_key also uses it as
// the subject of an error.
std::string provider_word(rpc_types::VaultProvider provider) {
  return std::string(rpc_types::word_of(provider));
}

// The byte length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  // The order from high to low matters, as 0xF0 would also pass the later tests. 0xE2 gives 3 and
  // an ASCII letter gives 1. A stray continuation byte, such as 0xA0, also counts as 1, so a scan
  // moves on over malformed text.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Splits without copying: the views point into `text` and are valid only while it is. The bytes 61
// C2 A0 62 give three pieces, the middle one two bytes long.
std::vector<std::string_view> code_points(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    // Capped at what is left, so a sequence cut off by the end of the text becomes a shorter last
    // piece and `i` stops exactly at the end.
    const std::size_t len =
        std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// Asks about whole code points, because a blank outside ASCII takes several bytes and none of them
// shows it alone.
bool has_white_space(std::string_view text) {
  for (auto point : code_points(text)) {
    if (util::is_blank(point)) return true;
  }
  return false;
}

// Having no client and being refused by the edge are both answered as an empty list with
// `available` false, so a caller can show the Cloud as unavailable without handling an error. A
// request that failed, or a reply that doesn't read, is an error.
asio::awaitable<RpcReply> cloud_sessions(std::optional<CloudClient> client) {
  json::object unavailable{{"sessions", json::array()}, {"available", false}};
  if (!client) co_return RpcReply::value(unavailable);
  auto sending = edge_request(route(*client, "GET", {"cloud", "sessions"}, "Cloud sessions"));
  EdgeOutcome outcome = co_await std::move(sending);
  if (std::holds_alternative<Refused>(outcome)) co_return RpcReply::value(unavailable);
  if (const auto* failed = std::get_if<Failed>(&outcome)) co_return failure(*failed);
  // Only a body can be left here. The two checks above must stay in front, as std::get throws on
  // any other alternative.
  auto record = read_record(std::get<std::string>(outcome), "Cloud sessions", kCloudSessionsFields);
  if (!record) co_return failure(record.error());
  (*record)["available"] = true;
  co_return RpcReply::value(std::move(*record));
}

// Follows the same rule as cloud_sessions: no client or a refusal gives the default status, and
// only failures and unreadable replies are errors.
asio::awaitable<RpcReply> vault_status(std::optional<CloudClient> client) {
  if (!client) co_return RpcReply::value(default_vault_status());
  auto sending = edge_request(route(*client, "GET", {"vault"}, "Vault status"));
  EdgeOutcome outcome = co_await std::move(sending);
  if (std::holds_alternative<Refused>(outcome)) co_return RpcReply::value(default_vault_status());
  if (const auto* failed = std::get_if<Failed>(&outcome)) co_return failure(*failed);
  auto record = read_record(std::get<std::string>(outcome), "Vault status", kVaultStatusFields);
  if (!record) co_return failure(record.error());
  (*record)["available"] = true;
  co_return RpcReply::value(std::move(*record));
}

// Every key has a default, which lets read_usage take each one without looking whether it is
// there. The elements of `days` are not described here.
const std::array<Field, 5> kCloudUsageFields = {{
    {"from", json::kind::string, json::value("")},
    {"to", json::kind::string, json::value("")},
    {"days", json::kind::array, json::value(json::array())},
    {"credits", json::kind::double_, json::value(0.0)},
    {"balance", json::kind::double_, json::value(0.0)},
}};
constexpr std::string_view kUsageAction = "Cloud usage";

// The edge's usage record; a day that is not {"day": text, "credits": number} is an error.
std::expected<rpc_types::CloudUsage, CloudError> read_usage(const std::string& body) {
  auto record = read_record(body, kUsageAction, kCloudUsageFields);
  if (!record) return std::unexpected(record.error());
  rpc_types::CloudUsage usage;
  usage.from = std::string((*record)["from"].get_string());
  usage.to = std::string((*record)["to"].get_string());
  // Converts instead of reading a double directly, since a total sent as 12 is still an integer
  // after the shaping.
  usage.credits = (*record)["credits"].to_number<double>();
  usage.balance = (*record)["balance"].to_number<double>();
  for (const auto& item : (*record)["days"].get_array()) {
    const auto* day = item.if_object();
    const auto* name = day ? day->if_contains("day") : nullptr;
    const auto* credits = day ? day->if_contains("credits") : nullptr;
    // A day that isn't an object leaves both pointers null and is caught here too. One bad day
    // fails the whole record, so the list is never shortened without notice. Unlike the table
    // rows, `day` and `credits` have no defaults.
    if (!name || !name->is_string() || !credits || !credits->is_number()) {
      return std::unexpected(
          CloudError::misshapen(kUsageAction, {ShapeFault::Case::WrongElement, "days"}));
    }
    usage.days.push_back({std::string(name->get_string()), credits->to_number<double>()});
  }
  usage.available = true;
  return usage;
}

// Goes through the typed record's own writer and back to a JSON value, so every usage answer,
// available or not, has the same form.
RpcReply usage_reply(const rpc_types::CloudUsage& usage) {
  auto text = rpc_types::write_result(usage);
  if (!text) return engine::error_reply(engine::EngineError::from(text.error()));
  return RpcReply::value(rpc_types::result_value(*text));
}

// CloudUsage: the credit use over the days asked for (the edge's own range when neither end is
// given). Without a client, or where the edge has no usage route, an unavailable empty record.
asio::awaitable<RpcReply> cloud_usage(json::value params, std::optional<CloudClient> client) {
  auto read = engine::read_params_or_error<rpc_types::UsageParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  // Filled before the client is looked at, because both unavailable answers below repeat the range
  // that was asked for, with empty text for an end not given.
  rpc_types::CloudUsage unavailable;
  unavailable.from = read->from.value_or("");
  unavailable.to = read->to.value_or("");
  if (!client) co_return usage_reply(unavailable);
  auto request = route(*client, "GET", {"cloud", "usage"}, std::string(kUsageAction));
  // Each end is sent only when given, so a request with `from` alone leaves the other end to the
  // edge.
  if (read->from) request.query.emplace_back("from", *read->from);
  if (read->to) request.query.emplace_back("to", *read->to);
  auto sending = edge_request(std::move(request));
  EdgeOutcome outcome = co_await std::move(sending);
  // Any refusal counts as the edge not offering usage, whatever its status.
  if (std::holds_alternative<Refused>(outcome)) co_return usage_reply(unavailable);
  if (const auto* failed = std::get_if<Failed>(&outcome)) co_return failure(*failed);
  auto usage = read_usage(std::get<std::string>(outcome));
  if (!usage) co_return failure(usage.error());
  co_return usage_reply(*usage);
}

// A vault change answered with the vault status, `available` set.
asio::awaitable<RpcReply> vault_change(EdgeRequest request) {
  // A refusal is an error here, unlike in vault_status: a change that did not happen must not look
  // like a vault that is merely unavailable.
  auto sending = send_for(std::move(request), kVaultStatusFields);
  auto record = co_await std::move(sending);
  if (!record) co_return failure(record.error());
  (*record)["available"] = true;
  co_return RpcReply::value(std::move(*record));
}

// Sends two requests in a fixed order: the key is saved, then the agent is switched over to it.
// The answer is the status the save returned, read before the switch. When the switch fails, the
// caller gets that failure although the save has already gone through.
asio::awaitable<RpcReply> put_api_key(rpc_types::PutKeyParams params,
                                      std::optional<CloudClient> client) {
  const std::string provider = provider_word(params.provider);
  // The checks on the input come before the session check, so a wrong provider or a badly pasted
  // key is reported even when there is no session.
  if (params.provider != rpc_types::VaultProvider::anthropic_key &&
      params.provider != rpc_types::VaultProvider::openai_key) {
    co_return failure(CloudError::about(CloudError::Case::NotKeyProvider, provider));
  }
  // Blanks around a pasted key are dropped, and only inner ones are refused: " abc " is saved as
  // "abc", "a bc" fails with KeyHasSpaces, and blanks alone fail with NoKey.
  const std::string clean(util::trim(params.key));
  if (clean.empty()) co_return failure(CloudError::of(CloudError::Case::NoKey));
  if (has_white_space(clean)) co_return failure(CloudError::of(CloudError::Case::KeyHasSpaces));
  auto session = require_session(client);
  if (!session) co_return failure(session.error());
  json::object body;
  body["material"] = json::object{{"key", clean}};
  body["authorizedDevices"] = device_array(params.authorizedDevices.value);
  auto saving = send_for(route(*session, "PUT", {"vault", "credentials", provider},
                               "Save credential", std::move(body)),
                         kVaultStatusFields);
  auto saved = co_await std::move(saving);
  // Leaves before the switch, so the active account is untouched when the save fails.
  if (!saved) co_return failure(saved.error());
  (*saved)["available"] = true;
  // The accounts route goes by agent and not by key provider: anthropic-key belongs to claude,
  // openai-key to codex. The two-way choice holds only because other providers were turned away
  // above.
  const std::string agent =
      params.provider == rpc_types::VaultProvider::anthropic_key ? "claude" : "codex";
  // No slot is named, so the edge receives "slot": null.
  auto switching = switch_cloud_account(session.value(), agent, std::nullopt);
  auto switched = co_await std::move(switching);
  if (!switched) co_return failure(switched.error());
  co_return RpcReply::value(std::move(*saved));
}

// `description` and `pushedAt` have defaults, so each repository has both keys: an absent
// description becomes null and an absent push time 0.
const std::array<Field, 6> kGithubRepoFields = {{
    {"fullName", json::kind::string, std::nullopt, kRequired},
    {"cloneUrl", json::kind::string, std::nullopt, kRequired},
    {"defaultBranch", json::kind::string, std::nullopt, kRequired},
    {"private", json::kind::bool_, std::nullopt, kRequired},
    {"description", json::kind::string, json::value(nullptr)},
    {"pushedAt", json::kind::int64, json::value(0)},
}};

// The edge's repository list: a bare array or {"repos": [...]}, each entry a GithubRepo.
std::expected<json::array, CloudError> read_repos(const std::string& body) {
  constexpr std::string_view kAction = "GitHub repositories";
  const auto unexpected = [&](CloudError::Form form) {
    return std::unexpected(CloudError::unexpected_reply(kAction, form));
  };
  auto parsed = util::json_parse(body);
  if (!parsed) return std::unexpected(CloudError::not_json(kAction, std::move(parsed.error())));
  // Still null after the branches below when the reply is neither of the two forms; that is how
  // the error is recognized.
  const json::array* items = nullptr;
  // Declared out here because `items` may point at it until the loop is done.
  json::array empty;
  if (parsed->is_array()) {
    items = &parsed->get_array();
  } else if (parsed->is_object()) {
    const auto* repos = parsed->get_object().if_contains("repos");
    // An object without `repos` is an empty listing, but `repos` with null or another type is an
    // error, since the pointer then stays unset.
    if (repos == nullptr) {
      items = &empty;
    } else if (repos->is_array()) {
      items = &repos->get_array();
    }
  }
  if (items == nullptr) return unexpected(CloudError::Form::RepositoryList);
  json::array out;
  for (const auto& item : *items) {
    if (!item.is_object()) return unexpected(CloudError::Form::GithubRepo);
    auto repo = shaped(item.get_object(), kGithubRepoFields);
    if (!repo) return std::unexpected(CloudError::misshapen(kAction, std::move(repo.error())));
    out.push_back(std::move(*repo));
  }
  return out;
}

}  // namespace

// The GitHub repositories the Cloud can reach, searched by `query` when it has text; the
// listing's refusal of 404 means GitHub isn't connected. Every caller lists through here.
asio::awaitable<std::expected<json::array, CloudError>> list_repos_via_cloud(
    std::optional<CloudClient> client, std::optional<std::string> query) {
  // Without a session nothing is sent; the reason comes back as a failed request would.
  auto session = require_session(client);
  if (!session) co_return std::unexpected(CloudError::failed(std::move(session.error())));
  auto request = route(*session, "GET", {"vault", "github", "repos"}, "GitHub repositories");
  if (query) {
    // A query of blanks counts as none: "  " sends no `q`, and " api " sends `q` as "api".
    std::string text(util::trim(*query));
    if (!text.empty()) request.query.emplace_back("q", std::move(text));
  }
  auto sending = edge_request(std::move(request));
  EdgeOutcome outcome = co_await std::move(sending);
  // Only 404 has this meaning. Other refusals go on to the next check and keep the edge's own
  // message.
  if (const auto* refused = std::get_if<Refused>(&outcome); refused && refused->status == 404) {
    co_return std::unexpected(CloudError::of(CloudError::Case::GithubNotConnected));
  }
  if (!std::holds_alternative<std::string>(outcome))
    co_return std::unexpected(CloudError::of_outcome(outcome));
  co_return read_repos(std::get<std::string>(outcome));
}

// Lets the Cloud session start read a record by the same rules as the session methods here, with
// the table kept private to this file.
std::expected<json::object, CloudError> read_cloud_session(const std::string& body,
                                                           std::string_view action) {
  return read_record(body, action, kCloudSessionFields);
}

namespace {

asio::awaitable<RpcReply> list_github_repos(json::value params, std::optional<CloudClient> client) {
  auto read = engine::read_params_or_error<rpc_types::ListGithubReposParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  auto listing = list_repos_via_cloud(std::move(client), read->query);
  auto repos = co_await std::move(listing);
  if (!repos) co_return failure(repos.error());
  co_return RpcReply::value(json::object{{"repos", std::move(*repos)}});
}

// Answers a bare array of {name, current}, with the default branch first when the caller named
// one. The edge supplies only the names; `current` comes from comparing them with `defaultBranch`.
asio::awaitable<RpcReply> list_cloud_branches(json::value params,
                                              std::optional<CloudClient> client) {
  auto read = engine::read_params_or_error<rpc_types::ListCloudBranchesParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  const std::string repo = read->repo;
  const std::optional<std::string> default_branch = read->defaultBranch;
  auto session = require_session(client);
  if (!session) co_return failure(session.error());
  auto request = route(*session, "GET", {"vault", "github", "branches"}, "GitHub branches");
  request.query.emplace_back("repo", repo);
  // Sent with an empty table, so the object arrives unshaped and `branches` is checked by hand
  // below.
  auto sending = send_for(std::move(request), {});
  auto reply = co_await std::move(sending);
  if (!reply) co_return failure(reply.error());
  std::vector<std::string> names;
  // Missing or null branches are no error and leave the list empty, though a default branch is
  // still added to it further down.
  if (const auto* branches = reply->if_contains("branches"); branches && !branches->is_null()) {
    bool shaped_ok = branches->is_array();
    if (shaped_ok) {
      for (const auto& name : branches->get_array()) {
        if (!name.is_string()) {
          shaped_ok = false;
          break;
        }
        names.emplace_back(name.get_string());
      }
    }
    if (!shaped_ok) {
      // One fault covers both cases, `branches` not being an array and an entry not being text.
      co_return failure(
          CloudError::misshapen("GitHub branches", {ShapeFault::Case::WrongType, "branches"}));
    }
  }
  if (default_branch) {
    // Moves the default to the front and keeps the others in the edge's order: dev, main, test
    // with default main becomes main, dev, test.
    std::stable_partition(names.begin(), names.end(),
                          [&](const std::string& name) { return name == *default_branch; });
    // A default the edge did not list is added in front, so the caller finds it in the answer even
    // when the edge returned no names at all.
    if (std::find(names.begin(), names.end(), *default_branch) == names.end()) {
      names.insert(names.begin(), *default_branch);
    }
  }
  json::array out;
  for (const auto& name : names) {
    // Without a default branch, every entry has `current` false.
    out.push_back(
        json::object{{"name", name}, {"current", default_branch && name == *default_branch}});
  }
  co_return RpcReply::value(std::move(out));
}

}  // namespace

// Holds the same keys and values that {"state":"off"} gets from kCloudStatusFields. A default
// changed in one place has to change in the other, or the two ways to an off status would differ.
json::object default_cloud_status() {
  return {{"state", "off"}, {"awakeSessions", 0}, {"maxAwakeSessions", 0}, {"available", false}};
}

// No client and most refusals are answered as an off Cloud, so callers need no special case for an
// organization without one.
asio::awaitable<std::expected<json::object, CloudError>> cloud_status(
    std::optional<CloudClient> client) {
  if (!client) co_return default_cloud_status();
  auto sending = edge_request(route(*client, "GET", {"cloud"}, "Cloud status"));
  EdgeOutcome outcome = co_await std::move(sending);
  if (const auto* refused = std::get_if<Refused>(&outcome)) {
    // HTTP uses 503 for a service that can't answer at the moment. Reporting the Cloud as off
    // would then be a false statement about its state, so this one stays an error.
    if (refused->status == 503) co_return std::unexpected(CloudError::of_outcome(outcome));
    co_return default_cloud_status();
  }
  if (const auto* failed = std::get_if<Failed>(&outcome))
    co_return std::unexpected(CloudError::failed(*failed));
  co_return read_record(std::get<std::string>(outcome), "Cloud status", kCloudStatusFields);
}

// Equal to what an empty object gets from kVaultStatusFields, so the fallback and a reply without
// any keys look the same.
json::object default_vault_status() {
  return {{"connections", json::array()}, {"devices", json::array()}, {"available", false}};
}

// Leaves `available` as the body has it, false when absent, whereas vault_status and vault_change
// set it to true themselves.
std::expected<json::object, CloudError> read_vault_status(const std::string& body,
                                                          std::string_view action) {
  return read_record(body, action, kVaultStatusFields);
}

std::expected<json::array, CloudError> read_account_list(const std::string& body,
                                                         std::string_view action) {
  auto list = read_record(body, action, kAccountListFields);
  if (!list) return std::unexpected(list.error());
  // The key is present and an array at this point, by the table's default. The list is moved out
  // of the local record, not copied.
  return std::move((*list)["accounts"].as_array());
}

// Makes one account of `provider` the active one and returns the account list from the edge's
// reply.
asio::awaitable<std::expected<json::array, CloudError>> switch_cloud_account(
    std::optional<CloudClient> client, std::string provider, std::optional<std::string> slot) {
  auto session = require_session(client);
  if (!session) co_return std::unexpected(CloudError::failed(std::move(session.error())));
  json::object body;
  // The key is sent in either case: a missing slot becomes an explicit null, not an absent key.
  body["slot"] = slot ? json::value(json::string(*slot)) : json::value(nullptr);
  const std::string action = "Switch the Cloud account";
  auto sending = edge_request(
      route(*session, "POST", {"vault", "accounts", provider, "active"}, action, std::move(body)));
  EdgeOutcome outcome = co_await std::move(sending);
  if (const auto* reply = std::get_if<std::string>(&outcome))
    co_return read_account_list(*reply, action);
  co_return std::unexpected(CloudError::of_outcome(outcome));
}

namespace {

// The handler table needs one signature, so methods without params still take the JSON value and
// ignore it.
asio::awaitable<RpcReply> cloud_status_reply(json::value, std::optional<CloudClient> client) {
  auto reading = cloud_status(std::move(client));
  auto status = co_await std::move(reading);
  co_return answer(std::move(status));
}

// A plain function and not a coroutine: it hands on the awaitable of vault_status, which keeps the
// client in its own frame, so nothing here has to outlive the call.
asio::awaitable<RpcReply> vault_status_reply(json::value, std::optional<CloudClient> client) {
  return vault_status(std::move(client));
}

asio::awaitable<RpcReply> cloud_sessions_reply(json::value, std::optional<CloudClient> client) {
  return cloud_sessions(std::move(client));
}

enum class CloudSwitch : std::uint8_t { enable, remove };

// Without a client both directions answer the off status and send nothing. The session and
// credential changes fail through require_session instead.
asio::awaitable<RpcReply> switch_cloud(std::optional<CloudClient> client, CloudSwitch to) {
  if (!client) co_return RpcReply::value(default_cloud_status());
  auto request = to == CloudSwitch::enable
                     ? route(*client, "POST", {"cloud", "enable"}, "Turn on Cloud", json::object())
                     : route(*client, "DELETE", {"cloud"}, "Delete Cloud");
  auto answering = send_and_answer(std::move(request), kCloudStatusFields);
  co_return co_await std::move(answering);
}

asio::awaitable<RpcReply> cloud_enable(json::value, std::optional<CloudClient> client) {
  return switch_cloud(std::move(client), CloudSwitch::enable);
}

asio::awaitable<RpcReply> cloud_delete(json::value, std::optional<CloudClient> client) {
  return switch_cloud(std::move(client), CloudSwitch::remove);
}

enum class SessionStep : std::uint8_t { wake, sleep, remove };

// The shared path of wake, sleep and delete: they differ only in verb, last segment and the action
// named in failures. Each is answered with a session record, so even the reply to a delete must
// hold the required session keys.
asio::awaitable<RpcReply> step_cloud_session(json::value params, std::optional<CloudClient> client,
                                             SessionStep step) {
  auto read = engine::read_params_or_error<rpc_types::CloudChatParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  const std::string chat = read->chatId;
  // The id becomes a path segment, so it is validated before any request is built from it.
  if (auto valid = validate_id(chat, "chatId"); !valid) co_return failure(valid.error());
  auto session = require_session(client);
  if (!session) co_return failure(session.error());
  EdgeRequest request;
  // Each step assigns a whole request. A new enumerator needs its own case, or an empty request
  // would be sent.
  switch (step) {
    case SessionStep::remove:
      request = route(*session, "DELETE", {"cloud", "sessions", chat}, "Delete the Cloud session");
      break;
    case SessionStep::wake:
      request = route(*session, "POST", {"cloud", "sessions", chat, "wake"},
                      "Wake the Cloud session", json::object());
      break;
    case SessionStep::sleep:
      request = route(*session, "POST", {"cloud", "sessions", chat, "sleep"},
                      "Put the Cloud session to sleep", json::object());
      break;
  }
  auto answering = send_and_answer(std::move(request), kCloudSessionFields);
  co_return co_await std::move(answering);
}

asio::awaitable<RpcReply> cloud_session_wake(json::value params,
                                             std::optional<CloudClient> client) {
  return step_cloud_session(std::move(params), std::move(client), SessionStep::wake);
}

asio::awaitable<RpcReply> cloud_session_sleep(json::value params,
                                              std::optional<CloudClient> client) {
  return step_cloud_session(std::move(params), std::move(client), SessionStep::sleep);
}

asio::awaitable<RpcReply> cloud_session_delete(json::value params,
                                               std::optional<CloudClient> client) {
  return step_cloud_session(std::move(params), std::move(client), SessionStep::remove);
}

asio::awaitable<RpcReply> vault_put_api_key(json::value params, std::optional<CloudClient> client) {
  auto read = engine::read_params_or_error<rpc_types::PutKeyParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  auto putting = put_api_key(std::move(*read), std::move(client));
  co_return co_await std::move(putting);
}

enum class ProviderChange : std::uint8_t { authorize, disconnect };

// Both changes use the same path and params type: authorize sends PATCH with the new device list,
// and disconnect sends DELETE and ignores any list given. The answer is the vault status after the
// change, as the edge returns it.
asio::awaitable<RpcReply> change_provider(json::value params, std::optional<CloudClient> client,
                                          ProviderChange change) {
  auto read = engine::read_params_or_error<rpc_types::ProviderParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  const std::string provider = provider_word(read->provider);
  auto session = require_session(client);
  if (!session) co_return failure(session.error());
  auto request =
      change == ProviderChange::authorize
          ? route(*session, "PATCH", {"vault", "credentials", provider}, "Update devices",
                  json::object{{"authorizedDevices", device_array(read->authorizedDevices.value)}})
          : route(*session, "DELETE", {"vault", "credentials", provider}, "Disconnect");
  auto changing = vault_change(std::move(request));
  co_return co_await std::move(changing);
}

asio::awaitable<RpcReply> vault_authorize(json::value params, std::optional<CloudClient> client) {
  return change_provider(std::move(params), std::move(client), ProviderChange::authorize);
}

asio::awaitable<RpcReply> vault_disconnect(json::value params, std::optional<CloudClient> client) {
  return change_provider(std::move(params), std::move(client), ProviderChange::disconnect);
}

asio::awaitable<RpcReply> vault_revoke_device(json::value params,
                                              std::optional<CloudClient> client) {
  auto read = engine::read_params_or_error<rpc_types::VaultDeviceParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  const std::string device = read->deviceId;
  // Asked before validate_id so that a blank id gives the plain "deviceId is required".
  if (util::trim(device).empty())
    co_return failure(CloudError::about(CloudError::Case::Required, "deviceId"));
  if (auto valid = validate_id(device, "deviceId"); !valid) co_return failure(valid.error());
  auto session = require_session(client);
  if (!session) co_return failure(session.error());
  auto changing = vault_change(route(*session, "POST", {"vault", "devices", device, "revoke"},
                                     "Revoke device", json::object()));
  co_return co_await std::move(changing);
}

// Begins the GitHub sign-in; the `flowId` in its answer is what github_connect_poll expects.
asio::awaitable<RpcReply> github_connect_start(json::value params,
                                               std::optional<CloudClient> client) {
  auto read = engine::read_params_or_error<rpc_types::DevicesParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  auto session = require_session(client);
  if (!session) co_return failure(session.error());
  auto request =
      route(*session, "POST", {"vault", "github", "device"}, "Connect GitHub",
            json::object{{"authorizedDevices", device_array(read->authorizedDevices.value)}});
  auto answering = send_and_answer(std::move(request), kGithubDeviceFlowFields);
  co_return co_await std::move(answering);
}

// Asks once per call and never waits. While the sign-in is unfinished the answer is an ordinary
// `pending` record, and asking again is up to the caller.
asio::awaitable<RpcReply> github_connect_poll(json::value params,
                                              std::optional<CloudClient> client) {
  auto read = engine::read_params_or_error<rpc_types::FlowParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  const std::string flow = read->flowId;
  // Follows the same order as the device id in vault_revoke_device: blank first, then malformed,
  // then the session.
  if (util::trim(flow).empty())
    co_return failure(CloudError::about(CloudError::Case::Required, "flowId"));
  if (auto valid = validate_id(flow, "flowId"); !valid) co_return failure(valid.error());
  auto session = require_session(client);
  if (!session) co_return failure(session.error());
  auto request = route(*session, "POST", {"vault", "github", "device", flow}, "Connect GitHub",
                       json::object());
  auto answering = send_and_answer(std::move(request), kGithubConnectProgressFields);
  co_return co_await std::move(answering);
}

using CloudHandler = asio::awaitable<RpcReply> (*)(json::value, std::optional<CloudClient>);

using CloudHandlers = engine::MethodMap<CloudHandler>;

// The group's handlers: the Cloud's methods but the vault's sign-ins (which the Cloud accounts
// serve), and the edge's GitHub listings.
constexpr CloudHandlers::Entry kCloudHandlers[] = {
    {"CloudStatus", &cloud_status_reply},
    {"CloudEnable", &cloud_enable},
    {"CloudDelete", &cloud_delete},
    {"CloudSessions", &cloud_sessions_reply},
    {"CloudSessionWake", &cloud_session_wake},
    {"CloudSessionSleep", &cloud_session_sleep},
    {"CloudSessionDelete", &cloud_session_delete},
    {"CloudUsage", &cloud_usage},
    {"VaultStatus", &vault_status_reply},
    {"VaultPutApiKey", &vault_put_api_key},
    {"VaultAuthorize", &vault_authorize},
    {"VaultDisconnect", &vault_disconnect},
    {"VaultRevokeDevice", &vault_revoke_device},
    {"GithubConnectStart", &github_connect_start},
    {"GithubConnectPoll", &github_connect_poll},
    {"ListGithubRepos", &list_github_repos},
    {"ListCloudBranches", &list_cloud_branches},
};
// Checked at compile time against the method table: no name twice, none that belongs to another
// group, and no edge listing left out. Completeness is asserted for the listings alone, because
// the vault sign-ins are served elsewhere.
static_assert(rpc::holds_each_once(kCloudHandlers));
static_assert(rpc::holds_only(kCloudHandlers, {rpc::Served::cloud, rpc::Served::edge_listing}));
static_assert(rpc::holds_every(kCloudHandlers, rpc::Served::edge_listing));

}  // namespace

asio::awaitable<std::optional<RpcReply>> handle_cloud_rpc(std::string method, json::value params,
                                                          std::optional<CloudClient> client) {
  const CloudHandler* handler = engine::method_map_of<kCloudHandlers>().find(method);
  // No value means "not one of these methods", which is not an error reply; the caller can go on
  // to other handlers.
  if (handler == nullptr) co_return std::nullopt;
  auto handling = (*handler)(std::move(params), std::move(client));
  co_return co_await std::move(handling);
}

// Asks the shared method table and not the handlers above. The assertions keep the two in
// agreement on listings.
bool is_edge_listing_method(std::string_view method) {
  return rpc::is_served_by(method, rpc::Served::edge_listing);
}

// Tests the prefix only, hyphen included: "cloud-7" is a machine, while plain "cloud", the Cloud
// itself, is not.
bool is_cloud_machine_id(std::string_view device_id) {
  return device_id.starts_with("cloud-");
}

}  // namespace rovedizi::cloud_client
