#include "engine/error/inner_errors.h"
#include "util/overloaded.h"

#include <array>

namespace rovedizi::engine {
namespace {

using util::Overloaded;

std::string crdt_code_name(crdt::CrdtErrorCode code) {
  static constexpr std::array<const char*, 6> kNames = {"Malformed",          "ChecksumMismatch",
                                                        "UnsupportedVersion", "IndexOutOfRange",
                                                        "InvalidRange",       "CounterOverflow"};
  const auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

std::string debug_crdt(const crdt::CrdtError& error, DebugStyle style) {
  return debug_struct(
      "CrdtError", {{"code", crdt_code_name(error.code)}, {"detail", debug_quoted(error.detail)}},
      style);
}

std::string debug_json(const util::JsonError& error, DebugStyle style) {
  return debug_struct("JsonError", {{"message", debug_quoted(error.message)}}, style);
}

std::string debug_sqlite(const util::sqlite::SqliteError& error, DebugStyle style) {
  return debug_struct("SqliteError",
                      {{"code", std::to_string(error.code)},
                       {"extended_code", std::to_string(error.extended_code)},
                       {"message", debug_quoted(error.message)}},
                      style);
}

std::string discovery_kind_name(harness::DiscoveryFailureKind kind) {
  switch (kind) {
    case harness::DiscoveryFailureKind::Timeout:
      return "Timeout";
    case harness::DiscoveryFailureKind::Failed:
      return "Failed";
    case harness::DiscoveryFailureKind::MissingExecutable:
      return "MissingExecutable";
    case harness::DiscoveryFailureKind::AuthRequired:
      return "AuthRequired";
  }
  return "Unknown";
}

}  // namespace

std::string inner_display(const AccessTokenError& error) {
  return sync::edge::to_string(error);
}
std::string inner_display(const crdt::DocError& error) {
  return crdt::to_string(error);
}
std::string inner_display(const JournalError& error) {
  return journal::to_string(error);
}
std::string inner_display(const StoreError& error) {
  return error.message();
}
std::string inner_display(const HarnessError& error) {
  return error.to_string();
}

std::string inner_debug(const AccessTokenError& error, DebugStyle style) {
  if (const auto* unavailable =
          std::get_if<AccessTokenError::TemporarilyUnavailable>(&error.value)) {
    return debug_tuple("TemporarilyUnavailable", debug_quoted(unavailable->detail), style);
  }
  return "SignedOut";
}

std::string inner_debug(const crdt::DocError& error, DebugStyle style) {
  return std::visit(Overloaded{
                        [&](const crdt::DocError::Crdt& e) {
                          return debug_tuple("Crdt", debug_crdt(e.error, style), style);
                        },
                        [&](const crdt::DocError::Json& e) {
                          return debug_tuple("Json", debug_json(e.error, style), style);
                        },
                        [&](const crdt::DocError::Schema& e) {
                          return debug_tuple("Schema", debug_quoted(e.text()), style);
                        },
                    },
                    error.value);
}

std::string inner_debug(const JournalError& error, DebugStyle style) {
  if (const auto* io = std::get_if<JournalError::Io>(&error.value)) {
    return debug_tuple("Io", debug_io(io->error, style), style);
  }
  return debug_tuple("Json", debug_quoted(std::get<JournalError::Json>(error.value).message),
                     style);
}

std::string inner_debug(const StoreError& error, DebugStyle style) {
  if (const auto* sqlite = error.sqlite_cause()) {
    return debug_tuple("Sqlite", debug_sqlite(*sqlite, style), style);
  }
  return debug_tuple("Io", debug_io(*error.io_cause(), style), style);
}

std::string inner_debug(const HarnessError& error, DebugStyle style) {
  return std::visit(Overloaded{
                        [&](const HarnessError::BinaryNotFound& e) {
                          return debug_tuple("BinaryNotFound", debug_quoted(e.message), style);
                        },
                        [&](const HarnessError::Protocol& e) {
                          return debug_tuple("Protocol", debug_quoted(e.text()), style);
                        },
                        [&](const HarnessError::AdapterInstall& e) {
                          return debug_tuple("AdapterInstall", debug_quoted(e.text()), style);
                        },
                        [&](const HarnessError::ModelDiscovery& e) {
                          return debug_struct("ModelDiscovery",
                                              {{"kind", discovery_kind_name(e.kind)},
                                               {"message", debug_quoted(e.message)}},
                                              style);
                        },
                        [&](const HarnessError::Io& e) {
                          if (!e.text.empty())
                            return debug_tuple("Io", debug_quoted(e.text), style);
                          return debug_tuple("Io", debug_io(e.error, style), style);
                        },
                        [&](const HarnessError::Other& e) {
                          return debug_tuple("Other", debug_quoted(e.message), style);
                        },
                    },
                    error.value());
}

std::vector<std::string> inner_causes(const AccessTokenError&) {
  return {};
}

std::vector<std::string> inner_causes(const crdt::DocError& error) {
  if (const auto* crdt = error.crdt_cause()) return {crdt->message()};
  if (const auto* json = error.json_cause()) return {json->message};
  return {};
}

std::vector<std::string> inner_causes(const JournalError& error) {
  if (const auto* io = std::get_if<JournalError::Io>(&error.value)) {
    return {io->error.message()};
  }
  return {std::get<JournalError::Json>(error.value).message};
}

std::vector<std::string> inner_causes(const StoreError& error) {
  if (const auto* sqlite = error.sqlite_cause()) return {sqlite->message};
  return {error.io_cause()->message()};
}

std::vector<std::string> inner_causes(const HarnessError& error) {
  if (const auto* io = error.as<HarnessError::Io>()) return {io->description()};
  return {};
}

}  // namespace rovedizi::engine
