#include "preview/messages.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <vector>

#include <boost/json.hpp>

#include "util/json_error.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/json_write.h"

namespace rovedizi::preview {
namespace json = boost::json;
namespace {

constexpr std::array<std::string_view, 5> kSdpTypes = {"offer", "pranswer", "answer", "rollback",
                                                       "Unspecified"};
constexpr std::array<std::string_view, 3> kIncomingTypes = {"catalog", "signal", "gone"};

using MessageKind = MessageError::Kind;

std::unexpected<MessageError> message_fault(MessageKind kind, std::string_view key = {}) {
  return std::unexpected(MessageError{.kind = kind, .key = std::string(key)});
}

std::expected<std::string, MessageError> string_key(const json::object& object,
                                                    std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) return message_fault(MessageKind::Missing, key);
  if (!value->is_string()) return message_fault(MessageKind::NotText, key);
  return std::string(value->get_string());
}

template <class T>
std::expected<T, MessageError> unsigned_key(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) return message_fault(MessageKind::Missing, key);
  std::uint64_t number = 0;
  if (value->is_uint64()) {
    number = value->get_uint64();
  } else if (value->is_int64() && value->get_int64() >= 0) {
    number = static_cast<std::uint64_t>(value->get_int64());
  } else {
    return message_fault(MessageKind::NotUnsigned, key);
  }
  if (number > std::numeric_limits<T>::max()) return message_fault(MessageKind::OutOfRange, key);
  return static_cast<T>(number);
}

std::expected<SignalDescription, MessageError> read_description(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) return message_fault(MessageKind::NotRecord, "sdp");
  auto type = string_key(*object, "type");
  if (!type) return std::unexpected(type.error());
  auto sdp = string_key(*object, "sdp");
  if (!sdp) return std::unexpected(sdp.error());
  for (std::size_t i = 0; i < kSdpTypes.size(); ++i) {
    if (*type == kSdpTypes[i]) return SignalDescription{static_cast<SdpType>(i), std::move(*sdp)};
  }
  return std::unexpected(
      MessageError{.kind = MessageKind::UnknownSdpType, .word = std::move(*type)});
}

}  // namespace

std::string to_string(const MessageError& error) {
  const auto of_type = [&error](std::string_view expected) {
    return "invalid type for `" + error.key + "`: expected " + std::string(expected);
  };
  const std::string types = "expected " + util::expected_words(kIncomingTypes);
  switch (error.kind) {
    case MessageKind::Syntax:
      return error.syntax.message;
    case MessageKind::NotRecord:
      return error.key.empty() ? "invalid type: expected an object" : of_type("an object");
    case MessageKind::NoType:
      return "missing field `type`, " + types;
    case MessageKind::TypeNotText:
      return "invalid type for `type`, " + types;
    case MessageKind::UnknownType:
      return util::unknown_variant(error.word, kIncomingTypes).message;
    case MessageKind::Missing:
      return "missing field `" + error.key + "`";
    case MessageKind::NotText:
      return of_type("a string");
    case MessageKind::NotUnsigned:
      return of_type("an unsigned integer");
    case MessageKind::OutOfRange:
      return "invalid value for `" + error.key + "`: out of range";
    case MessageKind::NotBoolean:
      return of_type("a boolean");
    case MessageKind::NotSequence:
      return of_type("a sequence");
    case MessageKind::UnknownField:
      return "unknown field `" + error.key + "`, expected one of \"kind\", \"session\" or \"sdp\"";
    case MessageKind::UnknownSdpType:
      return util::unknown_variant(error.word, kSdpTypes).message;
    case MessageKind::Length:
      return "invalid length " + std::to_string(error.count) + ", expected 13 elements";
    case MessageKind::NotService:
      return "invalid type: expected a preview service";
    case MessageKind::Duplicate:
      return "duplicate field `" + error.key + "`";
  }
  return error.syntax.message;
}

json::value signal_json(const Signal& signal) {
  json::object object;
  object["kind"] = signal.kind;
  object["session"] = signal.session;
  if (signal.sdp) {
    json::object description;
    description["type"] = kSdpTypes[static_cast<std::size_t>(signal.sdp->type)];
    description["sdp"] = signal.sdp->sdp;
    object["sdp"] = std::move(description);
  }
  return object;
}

std::expected<Signal, MessageError> read_signal(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) return message_fault(MessageKind::NotRecord, "signal");
  for (const auto& member : *object) {
    if (member.key() != "kind" && member.key() != "session" && member.key() != "sdp")
      return message_fault(MessageKind::UnknownField, member.key());
  }
  Signal signal;
  auto kind = string_key(*object, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto session = string_key(*object, "session");
  if (!session) return std::unexpected(session.error());
  signal.kind = std::move(*kind);
  signal.session = std::move(*session);
  if (const json::value* sdp = object->if_contains("sdp"); sdp != nullptr && !sdp->is_null()) {
    auto description = read_description(*sdp);
    if (!description) return std::unexpected(description.error());
    signal.sdp = std::move(*description);
  }
  return signal;
}

namespace {

// The 13 keys of a preview service in record order, which is also the order of its array form.
constexpr std::array<std::string_view, 13> kServiceKeys = {
    "id",   "projectId", "projectName", "projectCwd", "deviceId",  "deviceName",   "hostname",
    "name", "port",      "pid",         "cwd",        "startedAt", "rovediziOwned"};

}  // namespace

std::expected<PreviewService, MessageError> read_service_record(const json::value& value) {
  // The positional form: the 13 values in record order, read as the object they stand for.
  json::object positional;
  if (const json::array* values = value.if_array()) {
    if (values->size() != kServiceKeys.size())
      return std::unexpected(MessageError{.kind = MessageKind::Length, .count = values->size()});
    for (std::size_t i = 0; i < kServiceKeys.size(); ++i)
      positional[kServiceKeys[i]] = (*values)[i];
  }
  const json::object* object = value.is_array() ? &positional : value.if_object();
  if (object == nullptr) return message_fault(MessageKind::NotService);
  PreviewService service;
  struct Text {
    std::string_view key;
    std::string PreviewService::*field;
  };
  static constexpr Text kTexts[] = {
      {"id", &PreviewService::id},
      {"projectId", &PreviewService::project_id},
      {"projectName", &PreviewService::project_name},
      {"projectCwd", &PreviewService::project_cwd},
      {"deviceId", &PreviewService::device_id},
      {"deviceName", &PreviewService::device_name},
      {"hostname", &PreviewService::hostname},
      {"name", &PreviewService::name},
  };
  // Read in record order, so that of two faults the one of the earlier key is reported.
  for (const Text& text : kTexts) {
    auto read = string_key(*object, text.key);
    if (!read) return std::unexpected(read.error());
    service.*text.field = std::move(*read);
  }
  auto port = unsigned_key<std::uint16_t>(*object, "port");
  if (!port) return std::unexpected(port.error());
  auto pid = unsigned_key<std::uint32_t>(*object, "pid");
  if (!pid) return std::unexpected(pid.error());
  auto cwd = string_key(*object, "cwd");
  if (!cwd) return std::unexpected(cwd.error());
  service.cwd = std::move(*cwd);
  auto started = unsigned_key<std::uint64_t>(*object, "startedAt");
  if (!started) return std::unexpected(started.error());
  const json::value* owned = object->if_contains("rovediziOwned");
  if (owned == nullptr) return message_fault(MessageKind::Missing, "rovediziOwned");
  if (!owned->is_bool()) return message_fault(MessageKind::NotBoolean, "rovediziOwned");
  service.port = *port;
  service.pid = *pid;
  service.started_at = *started;
  service.rovedizi_owned = owned->get_bool();
  return service;
}

namespace {

constexpr std::size_t kMessageDepth = 64;

// A key of its own that a record of the message gives twice: every key of a signal, the two of
// its description, the 13 of a service and the variant's own keys; a repeat anywhere else (keys
// the readers skip, values inside them) keeps its last value.
std::optional<std::string> own_key_repeated(const std::vector<util::JsonRepeatedKey>& repeats,
                                            std::string_view type) {
  for (const util::JsonRepeatedKey& repeat : repeats) {
    const auto& path = repeat.path;
    const auto& key = repeat.key;
    const auto step_is = [&](std::size_t at, std::string_view name) {
      const auto* step = std::get_if<std::string>(&path[at]);
      return step != nullptr && *step == name;
    };
    if (path.empty()) {
      const bool own = key == "type" ||
                       (type == "catalog" && (key == "device" || key == "services")) ||
                       (type == "signal" && (key == "from" || key == "signal")) ||
                       (type == "gone" && key == "device");
      if (own) return key;
    } else if (type == "signal" && path.size() == 1 && step_is(0, "signal")) {
      return key;
    } else if (type == "signal" && path.size() == 2 && step_is(0, "signal") && step_is(1, "sdp")) {
      if (key == "type" || key == "sdp") return key;
    } else if (type == "catalog" && path.size() == 2 && step_is(0, "services") &&
               std::holds_alternative<std::size_t>(path[1])) {
      if (std::ranges::find(kServiceKeys, key) != kServiceKeys.end()) return key;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Incoming, MessageError> read_incoming(std::string_view text) {
  auto parsed =
      util::json_parse_noting_repeats(text, util::JsonReadOptions{.max_depth = kMessageDepth});
  if (!parsed)
    return std::unexpected(
        MessageError{.kind = MessageKind::Syntax, .syntax = std::move(parsed.error())});
  const json::object* object = parsed->value.if_object();
  if (object == nullptr) return message_fault(MessageKind::NotRecord);
  const json::value* tag = object->if_contains("type");
  if (tag == nullptr) return message_fault(MessageKind::NoType);
  if (!tag->is_string()) return message_fault(MessageKind::TypeNotText);
  std::string_view type = tag->get_string();
  if (auto repeated = own_key_repeated(parsed->repeats, type))
    return message_fault(MessageKind::Duplicate, *repeated);
  if (type == "catalog") {
    auto device = string_key(*object, "device");
    if (!device) return std::unexpected(device.error());
    const json::value* services = object->if_contains("services");
    if (services == nullptr) return message_fault(MessageKind::Missing, "services");
    if (!services->is_array()) return message_fault(MessageKind::NotSequence, "services");
    IncomingCatalog catalog{std::move(*device), {}};
    for (const json::value& entry : services->get_array()) {
      auto service = read_service_record(entry);
      if (!service) return std::unexpected(service.error());
      catalog.services.push_back(std::move(*service));
    }
    return catalog;
  }
  if (type == "signal") {
    auto from = string_key(*object, "from");
    if (!from) return std::unexpected(from.error());
    const json::value* signal = object->if_contains("signal");
    if (signal == nullptr) return message_fault(MessageKind::Missing, "signal");
    auto read = read_signal(*signal);
    if (!read) return std::unexpected(read.error());
    return IncomingSignal{std::move(*from), std::move(*read)};
  }
  if (type == "gone") {
    auto device = string_key(*object, "device");
    if (!device) return std::unexpected(device.error());
    return IncomingGone{std::move(*device)};
  }
  return std::unexpected(MessageError{.kind = MessageKind::UnknownType, .word = std::string(type)});
}

std::string write_catalog_message(const std::vector<PreviewService>& services) {
  json::object message;
  message["type"] = "catalog";
  json::array list;
  for (const PreviewService& service : services) list.push_back(service_json(service));
  message["services"] = std::move(list);
  return util::json_compact(message);
}

std::string write_signal_message(std::string_view to, const Signal& signal) {
  json::object message;
  message["type"] = "signal";
  message["to"] = to;
  message["signal"] = signal_json(signal);
  return util::json_compact(message);
}

}  // namespace rovedizi::preview
