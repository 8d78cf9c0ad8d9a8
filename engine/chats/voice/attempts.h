#pragma once

// The registry of preparation attempts, keyed by the client's attempt key: a retried
// PrepareVoiceV2 joins its attempt, a CancelVoiceAttemptV2 that overtakes its PrepareVoiceV2
// still wins, and the table holds at most 256 entries.
//
// An entry is stale once it is 300 s old and cancelled or failed, or granted for a session that
// has ended (the session's end cancels the attempt's token) or that is no longer the current
// one. Stale entries are swept when an attempt is registered and when an unknown key is
// cancelled. Without the last rule every successful session would hold its entry for the life
// of the engine, and 256 sessions never cancelled would lock voice out.
//
// Engine-thread use only; the clock is the caller's (tests move it).

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "engine/wire/rpc_types/voice_results.h"
#include "registry/chats.h"
#include "util/watch.h"
#include "voice_media/lease.h"
#include "voice_media/media_token.h"
#include "voice_media/voice_reason.h"

namespace rovedizi::voice {

using voice_media::VoiceReason;
using Clock = std::chrono::steady_clock;

struct Pending {};
using VoiceGrant = rpc_types::VoicePreparation;
// pending, granted or failed; any state becomes failed InvalidLease by a cancellation.
using AttemptState = std::variant<Pending, VoiceGrant, VoiceReason>;
using AttemptCell = util::Watch<AttemptState>;

struct AttemptParams {
  std::optional<std::string> voice;
  registry::ChatConfig config;
  bool operator==(const AttemptParams&) const = default;
};

struct VoiceAttempt {
  Clock::time_point created_at;
  voice_media::MediaToken token;
  std::shared_ptr<AttemptCell> state;
  std::optional<AttemptParams> params;  // none for an entry made by a cancellation
};

struct Registered {
  std::shared_ptr<AttemptCell> state;
  voice_media::MediaToken token;
  bool is_new = false;
};

class AttemptRegistry {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::chrono::seconds kStaleAfter{300};

  // Whether a granted lease still names the current session.
  using LeaseCurrent = std::function<bool(const voice_media::Lease&)>;
  AttemptRegistry(boost::asio::any_io_executor executor, LeaseCurrent current)
      : executor_(std::move(executor)), current_(std::move(current)) {}

  // Joins or registers: InvalidLease for a cancelled key, Protocol for a key used with other
  // params, Overflow when 256 entries that are not stale remain.
  std::expected<Registered, VoiceReason> prepare(const std::string& key, AttemptParams params,
                                                 Clock::time_point now);
  // The lease of a granted attempt whose session must end; Overflow when an unknown key finds
  // the table full.
  std::expected<std::optional<voice_media::Lease>, VoiceReason> cancel(const std::string& key,
                                                                       Clock::time_point now);
  // Fails every attempt still pending (InvalidLease) and cancels its preparation.
  void abort_pending();
  std::size_t size() const { return entries_.size(); }

 private:
  bool stale(const VoiceAttempt& attempt, Clock::time_point now) const;
  void sweep(Clock::time_point now);

  boost::asio::any_io_executor executor_;
  LeaseCurrent current_;
  std::map<std::string, VoiceAttempt, std::less<>> entries_;
};

}  // namespace rovedizi::voice
