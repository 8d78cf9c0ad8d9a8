#pragma once

// Conversions of the app server's notifications that the session's turn handling and the
// sub-agent normalizer share: turn ids and the turn bookkeeping, context usage, plans, rate
// limits, errors, turn failures and text and reasoning deltas. Synchronous; the state
// records are owned by the session task.

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "harness/agent_event.h"
#include "harness/jsonrpc/peer.h"

namespace rovedizi::harness::codex {

// The turn in flight and the 32 most recently finished turn ids, oldest first.
struct TurnBook {
  static constexpr std::size_t kFinishedKept = 32;
  std::optional<std::string> in_flight;
  std::deque<std::string> finished;

  bool is_finished(std::string_view id) const;
};

// params."turn"."id", or "".
std::string turn_id_of(const boost::json::value& params);
// The id of the turn a turn notification ends: the turn's "rootTurnId" when it names the turn
// in flight (an inline review runs under a turn id of its own), else its "id".
std::string ending_turn_id(const TurnBook& book, const boost::json::value& params);
bool is_turn_in_flight(const TurnBook& book, std::string_view id);
void finish_turn_id(TurnBook& book, const std::string& id);
// Makes `id` the turn in flight when none is and it is non-empty and not finished.
void remember_turn_id(TurnBook& book, const std::string& id);

// The text deltas as the peer reads them from a few members: of such a notification the
// session and the sub-agent tracker read the thread and item ids and the delta, and nothing
// else.
std::vector<jsonrpc::PeerPick> delta_picks();

// A text delta read through `delta_picks`, read as `notification_thread_id`, the item id's
// `text` and `delta_text` read the whole notification.
struct PickedDelta {
  std::optional<std::string> thread;
  std::string item_id;
  std::optional<std::string> delta;
};
PickedDelta picked_delta(jsonrpc::PeerMessage& message);

std::optional<AgentEvent> context_usage(const boost::json::value& params);
std::vector<AgentEvent> plan_to_todo(const boost::json::value& params);
void merge_rate_limits(boost::json::value& stored, const boost::json::value& params);

struct ErrorNotice {
  std::string message;
  bool will_retry = false;
};
ErrorNotice error_notification(const boost::json::value& params,
                               const boost::json::value& rate_limits);
// The limit event of params."error" (`turn_error` false) or params."turn"."error" (true).
std::optional<AgentEvent> limit_from_error(const boost::json::value& params,
                                           const boost::json::value& rate_limits, bool turn_error);
// The failure message of a turn end. Takes `last_error` when it uses it; otherwise leaves it.
std::optional<std::string> turn_failure(const boost::json::value& params,
                                        std::optional<std::string>& last_error,
                                        const boost::json::value& rate_limits);

std::optional<std::string> delta_text(const boost::json::value& params);

// The reasoning position of one thread.
struct ReasoningState {
  struct Position {
    std::string item_id;
    bool raw = false;
    std::uint64_t index = 0;
    bool operator==(const Position&) const = default;
  };
  std::optional<Position> last;
  std::size_t trailing_newlines = 0;
  std::optional<std::pair<std::string, std::uint64_t>> summary_part;
};
// Whether `method` is one of the three reasoning notifications: "item/reasoning/textDelta",
// "item/reasoning/summaryTextDelta" and "item/reasoning/summaryPartAdded".
bool is_reasoning_notification(std::string_view method);
// The events of a reasoning notification; none for any other method.
std::vector<AgentEvent> reasoning_deltas(ReasoningState& state, std::string_view method,
                                         const boost::json::value& params);

}  // namespace rovedizi::harness::codex
