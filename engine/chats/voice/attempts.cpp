/*
 * Keeps one entry per attempt key, so that preparing and cancelling can arrive in either order.
 * `prepare` hands out the entry's shared state and token. The grant or failure is later sent
 * through that state, and `cancel`, `abort_pending` and the sweep read it back to decide what an
 * entry still stands for.
 */
#include "engine/chats/voice/attempts.h"

namespace rovedizi::voice {

bool AttemptRegistry::stale(const VoiceAttempt& attempt, Clock::time_point now) const {
  // An entry exactly 300 s old already passes. One that is still pending and not cancelled falls
  // through to false at any age.
  if (now - attempt.created_at < kStaleAfter) return false;
  if (attempt.token.cancelled()) return true;
  const AttemptState& state = attempt.state->sender.borrow();
  if (std::holds_alternative<VoiceReason>(state)) return true;
  // A granted attempt whose session is gone.
  if (const auto* grant = std::get_if<VoiceGrant>(&state))
    return !current_ || !current_(grant->lease);
  return false;
}

void AttemptRegistry::sweep(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (stale(it->second, now))
      it = entries_.erase(it);
    else
      ++it;
  }
}

std::expected<Registered, VoiceReason> AttemptRegistry::prepare(const std::string& key,
                                                                AttemptParams params,
                                                                Clock::time_point now) {
  // Sweeping before the lookup lets an old key start afresh: cancelled at 0 s, it is refused at
  // 299 s but registers as new at 300 s.
  if (!entries_.empty()) sweep(now);
  if (auto it = entries_.find(key); it != entries_.end()) {
    VoiceAttempt& found = it->second;
    if (found.token.cancelled()) return std::unexpected(VoiceReason::InvalidLease);
    if (found.params && *found.params == params) return Registered{found.state, found.token, false};
    return std::unexpected(VoiceReason::Protocol);
  }
  if (entries_.size() >= kCapacity) return std::unexpected(VoiceReason::Overflow);
  VoiceAttempt attempt{
      now, voice_media::MediaToken(executor_),
      std::make_shared<AttemptCell>(util::make_watch<AttemptState>(executor_, Pending{})),
      std::move(params)};
  Registered out{attempt.state, attempt.token, true};
  entries_.emplace(key, std::move(attempt));
  return out;
}

std::expected<std::optional<voice_media::Lease>, VoiceReason> AttemptRegistry::cancel(
    const std::string& key, Clock::time_point now) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    VoiceAttempt& found = it->second;
    found.token.cancel();
    std::optional<voice_media::Lease> lease;
    // The lease is copied out first, since the send below replaces the grant it is read from.
    if (const auto* grant = std::get_if<VoiceGrant>(&found.state->sender.borrow()))
      lease = grant->lease;
    found.state->sender.send(VoiceReason::InvalidLease);
    return lease;
  }
  sweep(now);
  if (entries_.size() >= kCapacity) return std::unexpected(VoiceReason::Overflow);
  voice_media::MediaToken token(executor_);
  // The entry is born cancelled, so a later `prepare` is refused on the token before it looks at
  // the missing params.
  token.cancel();
  auto state = std::make_shared<AttemptCell>(
      util::make_watch<AttemptState>(executor_, AttemptState{VoiceReason::InvalidLease}));
  entries_.emplace(key, VoiceAttempt{now, std::move(token), std::move(state), std::nullopt});
  return std::optional<voice_media::Lease>{};
}

void AttemptRegistry::abort_pending() {
  for (auto& [key, attempt] : entries_) {
    // Granted attempts are left alone, and so are those that already failed.
    if (!std::holds_alternative<Pending>(attempt.state->sender.borrow())) continue;
    attempt.token.cancel();
    attempt.state->sender.send(VoiceReason::InvalidLease);
  }
}

}  // namespace rovedizi::voice
