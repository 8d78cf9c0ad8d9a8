// The registry replica's registry room side: the joined room's handle, the presence map the
// device rows' lastSeenAt follow, and the deaf-socket tripwire. Private to the host's files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/registry_replica/registry_replica.h"
#include "sync/registry_room/urls.h"
#include "util/cancel_token.h"
#include "util/http/types.h"
#include "util/kept_error.h"

namespace rovedizi::registry_replica {

// Why one request of the registry's HTTP fallback failed: no room URL for it (the provider's
// error, kept whole), no HTTP address from that URL (the URL reader's error), the request's own
// failure (the client's, kept whole), or a status outside 2xx. The sync side gets it whole and
// shows it by `to_string`.
struct RegistryRequestError {
  enum class Case {
    NoUrl,     // the provider's error, as it reads
    NoTarget,  // the URL reader's error, as it reads
    Unsent,    // the HTTP client's message
    Status,    // "registry <push|pull> http <status>[ <reason phrase>]"
  };
  Case which = Case::Unsent;
  std::optional<sync::registry_room::RegistryUrlError> target;  // NoTarget
  std::optional<util::KeptError> provider;                      // NoUrl
  std::optional<util::http::Failure> failure;                   // Unsent
  bool push = false;                                            // Status
  long status = 0;                                              // Status

  static RegistryRequestError no_url(util::KeptError provider) {
    return {Case::NoUrl, std::nullopt, std::move(provider), std::nullopt, false, 0};
  }
  static RegistryRequestError no_target(sync::registry_room::RegistryUrlError target) {
    return {Case::NoTarget, std::move(target), std::nullopt, std::nullopt, false, 0};
  }
  static RegistryRequestError unsent(util::http::Failure failure) {
    return {Case::Unsent, std::nullopt, std::nullopt, std::move(failure), false, 0};
  }
  static RegistryRequestError refused(bool push, long status) {
    return {Case::Status, std::nullopt, std::nullopt, std::nullopt, push, status};
  }
};

std::string to_string(const RegistryRequestError& error);

struct RegistryReplica::RoomSide {
  std::optional<sync::registry_room::RegistryRoomHandle> handle;
  std::int64_t activity_ms = 0;  // the last room event that applied rows
  // When the room was first joined in this run (0 before): presence seen since then is all
  // there is to judge a device by.
  std::int64_t presence_started_ms = 0;
  // Device id to the last time (ms since the Unix epoch) the device was seen alive: by its
  // room presence or by the relay probe.
  std::map<std::string, std::int64_t, std::less<>> presence;
  // The tripwire: some peer was live since the last redial; a probe was asked in this dark
  // period; when the dark period began (0: none).
  bool armed = false;
  bool probed = false;
  std::int64_t dark_since = 0;
  // Cancelled when the host closes: every registry, relay and health request ends.
  util::CancelToken cancel;
};

}  // namespace rovedizi::registry_replica
