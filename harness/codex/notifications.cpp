/*
 * Reads the JSON params of app server notifications with the tolerant readers of read.h and turns
 * them into agent events, texts or updates of records the caller owns. No state is kept here: the
 * turn book, the reasoning state, the stored rate limits and the last error come in by reference
 * and carry what one call leaves for the next. The turn helpers form a cycle in which an id is
 * adopted, used as a filter and then retired, so a late notification can't bring a finished turn
 * back.
 */
#include "harness/codex/notifications.h"

#include <algorithm>
#include <limits>

#include "harness/codex/errors.h"
#include "harness/codex/items.h"
#include "harness/codex/read.h"
#include "proto/status.h"

namespace rovedizi::harness::codex {

namespace json = boost::json;

bool TurnBook::is_finished(std::string_view id) const {
  return std::find(finished.begin(), finished.end(), id) != finished.end();
}

std::string turn_id_of(const json::value& params) {
  return text(object_of(field(object_of(params), "turn")), "id");
}

std::string ending_turn_id(const TurnBook& book, const json::value& params) {
  const auto& turn = object_of(field(object_of(params), "turn"));
  auto id = text(turn, "id");
  auto root = text(turn, {"rootTurnId", "root_turn_id"});
  // An empty `in_flight` equals no string, so the root id is used only while that turn runs. With
  // "t1" in flight, a turn "r2" whose root is "t1" gives "t1"; with nothing in flight it gives
  // "r2".
  if (!root.empty() && root != id && book.in_flight == root) return root;
  return id;
}

bool is_turn_in_flight(const TurnBook& book, std::string_view id) {
  // A missing id can't be told apart from the current turn's, so it passes. With "a" finished and
  // "b" in flight, "" and "b" pass while "a" and "c" don't.
  if (id.empty()) return true;
  if (book.is_finished(id)) return false;
  return !book.in_flight || *book.in_flight == id;
}

void finish_turn_id(TurnBook& book, const std::string& id) {
  if (id.empty()) return;
  // A second end of the same turn must not take another of the 32 places, which would push out an
  // older id too early.
  if (!book.is_finished(id)) {
    book.finished.push_back(id);
    if (book.finished.size() > TurnBook::kFinishedKept) book.finished.pop_front();
  }
  // The end of some other turn leaves the one in flight untouched.
  if (book.in_flight == id) book.in_flight.reset();
}

void remember_turn_id(TurnBook& book, const std::string& id) {
  if (book.in_flight || id.empty() || book.is_finished(id)) return;
  book.in_flight = id;
}

std::optional<AgentEvent> context_usage(const json::value& params) {
  const auto& p = object_of(params);
  const auto* usage = field(p, {"tokenUsage", "token_usage"}).if_object();
  if (!usage) return std::nullopt;
  // The token count comes from the "last" record, while the window is read from the usage object
  // around it.
  const auto& last = object_of(field(*usage, "last"));
  std::optional<std::uint64_t> tokens = as_u64(field(last, {"totalTokens", "total_tokens"}));
  if (!tokens) {
    auto input = as_u64(field(last, {"inputTokens", "input_tokens"}));
    if (input) {
      auto output = as_u64(field(last, {"outputTokens", "output_tokens"})).value_or(0);
      auto max = std::numeric_limits<std::uint64_t>::max();
      // Comparing against `max - output` keeps the sum from wrapping: an input of max - 1 with an
      // output of 5 gives max.
      tokens = *input > max - output ? max : *input + output;
    }
  }
  auto window = as_u64(field(*usage, {"modelContextWindow", "model_context_window"}));
  // A window of 0 counts as unknown, so that alone makes no event.
  if (window == 0u) window.reset();
  if (!tokens && !window) return std::nullopt;
  return AgentEvent{event::ContextUsage{tokens, window}};
}

std::vector<AgentEvent> plan_to_todo(const json::value& params) {
  const auto* plan = field(object_of(params), "plan").if_array();
  if (!plan) return {};
  json::array items;
  for (const auto& entry : *plan) {
    const auto& e = object_of(entry);
    json::object item;
    item["text"] = text(e, "step");
    // A status that matches neither Done nor Running leaves the item open and without a "status"
    // member.
    auto match = proto::match_status_word(text(e, "status"));
    item["done"] = match == proto::StatusWordMatch::Done;
    if (match == proto::StatusWordMatch::Running) item["status"] = "inProgress";
    items.push_back(std::move(item));
  }
  json::object call;
  call["kind"] = "todo";
  call["items"] = std::move(items);
  return tool_events(true, "acp-plan", std::move(call), false);
}

void merge_rate_limits(json::value& stored, const json::value& params) {
  const auto* limits = field(object_of(params), "rateLimits").if_object();
  if (!limits) return;
  if (!stored.is_object()) stored = json::object{};
  auto& target = stored.as_object();
  // The merge is one level deep: members the update lacks stay, and a member it has replaces the
  // stored value whole, nested objects and nulls included.
  for (const auto& entry : *limits) target[entry.key()] = entry.value();
}

ErrorNotice error_notification(const json::value& params, const json::value& rate_limits) {
  const auto& p = object_of(params);
  ErrorNotice notice;
  const auto& error = field(p, "error");
  if (error.is_object()) {
    notice.message = error_text(error, rate_limits);
  } else {
    notice.message = text(p, "message");
  }
  if (notice.message.empty()) notice.message = "Codex error";
  if (const auto* retry = field(p, "willRetry").if_bool()) notice.will_retry = *retry;
  return notice;
}

std::optional<AgentEvent> limit_from_error(const json::value& params,
                                           const json::value& rate_limits, bool turn_error) {
  const auto& p = object_of(params);
  const auto& error = turn_error ? field(object_of(field(p, "turn")), "error") : field(p, "error");
  // `field` answers null for a missing key, so an absent error and an explicit null both end here.
  if (error.is_null()) return std::nullopt;
  return limit_event(error, rate_limits);
}

std::optional<std::string> turn_failure(const json::value& params,
                                        std::optional<std::string>& last_error,
                                        const json::value& rate_limits) {
  const auto& error = field(object_of(field(object_of(params), "turn")), "error");
  // The turn's own error wins, and `last_error` then stays for the caller.
  if (!error.is_null()) return error_text(error, rate_limits);
  const auto& status = at_pointer(params, "/turn/status");
  if (status.is_string() && status.get_string() == "failed") {
    auto message = last_error.value_or("Codex turn failed");
    // Without the reset, a later failed turn with no error of its own would report this message
    // again.
    last_error.reset();
    return message;
  }
  return std::nullopt;
}

namespace {
// The members of `delta_picks`, in its order: each pair the preferred key and the other.
enum DeltaMember { kThreadId, kThreadIdSnake, kItemId, kItemIdSnake, kDelta, kTextDelta };

// The first of the pair present, as `field` takes it.
util::JsonPicked& first_present(std::vector<util::JsonPicked>& members, DeltaMember preferred) {
  // The enumerators index `members` directly, with the other spelling right after the preferred
  // one, so their order must match the key list in `delta_picks`. A preferred key of the wrong
  // type still counts as present and hides the other.
  auto& first = members[preferred];
  return first.kind != util::JsonKind::absent ? first : members[preferred + 1];
}
}  // namespace

std::vector<jsonrpc::PeerPick> delta_picks() {
  jsonrpc::PeerPick pick{"item/agentMessage/delta", {}};
  for (const char* key : {"threadId", "thread_id", "itemId", "item_id", "delta", "textDelta"})
    pick.params.push_back({{key}, std::nullopt});
  std::vector<jsonrpc::PeerPick> picks;
  picks.push_back(std::move(pick));
  return picks;
}

// Expects `message.picked` to hold the six members of `delta_picks`, as the indexing is unchecked.
// The strings are moved out, so a message can be read this way only once.
PickedDelta picked_delta(jsonrpc::PeerMessage& message) {
  PickedDelta out;
  auto& members = message.picked;
  using util::JsonKind;
  if (auto& thread = first_present(members, kThreadId);
      thread.kind == JsonKind::string && !thread.text.empty()) {
    out.thread = std::move(thread.text);
  }
  if (auto& item = first_present(members, kItemId); item.kind == JsonKind::string)
    out.item_id = std::move(item.text);
  if (auto& delta = first_present(members, kDelta);
      delta.kind == JsonKind::string && !delta.text.empty()) {
    out.delta = std::move(delta.text);
  }
  return out;
}

std::optional<std::string> delta_text(const json::value& params) {
  const auto& p = object_of(params);
  for (auto key : {"delta", "textDelta"}) {
    if (const auto* found = p.if_contains(key)) {
      // The first key present decides: an empty "delta" gives none even when "textDelta" has text.
      if (const auto* s = found->if_string(); s && !s->empty()) return std::string(*s);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_reasoning_notification(std::string_view method) {
  return method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta" ||
         method == "item/reasoning/summaryPartAdded";
}

std::vector<AgentEvent> reasoning_deltas(ReasoningState& state, std::string_view method,
                                         const json::value& params) {
  if (!is_reasoning_notification(method)) return {};
  const auto& p = object_of(params);
  auto item_id = text(p, {"itemId", "item_id"});
  bool raw = method == "item/reasoning/textDelta";
  auto index = as_u64(raw ? field(p, {"contentIndex", "content_index"})
                          : field(p, {"summaryIndex", "summary_index"}));
  if (method == "item/reasoning/summaryPartAdded") {
    // A new part makes no event; its index is kept for summary deltas of the same item that carry
    // none.
    state.summary_part = std::make_pair(item_id, index.value_or(0));
    return {};
  }
  if (!index) {
    index = 0;
    if (!raw && state.summary_part && state.summary_part->first == item_id) {
      index = state.summary_part->second;
    }
  }
  auto delta = delta_text(params);
  // Leaving before `state.last` changes means an empty delta at a new position doesn't use up the
  // separator the next text needs.
  if (!delta) return {};
  std::vector<AgentEvent> out;
  ReasoningState::Position position{item_id, raw, *index};
  // On a change of item, kind or index, the texts are kept apart by at least two newlines,
  // counting those already there. "abc" then "def" gets two added; "abc\n" then "\ndef" gets none.
  if (state.last && !(*state.last == position)) {
    auto leading = static_cast<std::size_t>(
        std::find_if(delta->begin(), delta->end(), [](char c) { return c != '\n'; }) -
        delta->begin());
    // This check also keeps the unsigned subtraction below from wrapping.
    if (leading + state.trailing_newlines < 2) {
      auto missing = 2 - leading - state.trailing_newlines;
      out.push_back(AgentEvent{event::ReasoningDelta{std::string(missing, '\n')}});
      state.trailing_newlines += missing;
    }
  }
  auto ending = static_cast<std::size_t>(
      std::find_if(delta->rbegin(), delta->rend(), [](char c) { return c != '\n'; }) -
      delta->rbegin());
  // A delta of newlines only extends the run before it: "abc\n" then "\n" makes 2. Any other
  // character starts the count afresh from the delta's end.
  if (ending == delta->size()) {
    state.trailing_newlines += ending;
  } else {
    state.trailing_newlines = ending;
  }
  state.last = position;
  out.push_back(AgentEvent{event::ReasoningDelta{std::move(*delta)}});
  return out;
}

}  // namespace rovedizi::harness::codex
