/*
 * Waits for a chat's turn in two stages that share one deadline. follow_row reads session rows
 * from a stream, and judge turns a row into an outcome or into no decision yet.
 * watch_session_status then reads the transcript, repeating while an answer or a question is still
 * due, and builds the report from the outcome, the last row and the new assistant messages.
 * wait_for_sent_turn runs the same wait for a send, taking from its pending entry the baseline row
 * and the known entry ids that tell a new turn from an old one.
 */
#include "mcp/tools/turn_wait.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "mcp/tools/chat_rows.h"
#include "mcp/transcript/render.h"
#include "mcp/transcript/watch.h"
#include "proto/status.h"
#include "util/json_fields.h"
#include "util/time.h"

namespace rovedizi::mcp::tools {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using engine::Row;
using engine::text_of;
using engine::ToolError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kDefaultWait{600};
constexpr std::chrono::seconds kLongestWait{3600};
constexpr std::chrono::milliseconds kResubscribePause{300};
constexpr std::chrono::milliseconds kStreamingPoll{100};
// How long a turn that awaits input is read again for its question, which may reach the
// transcript after the session row says the turn awaits input.
constexpr std::chrono::seconds kQuestionGrace{5};

using util::json_fields::member_or_null;

bool is_stale(const json::object& row) {
  return is_row_stale(row, std::chrono::system_clock::now());
}

bool interrupted(const json::object& row) {
  const auto* last = row.if_contains("lastTurnOutcome");
  return last && last->is_object() &&
         text_of(last->as_object(), "status") == std::optional<std::string>("interrupted");
}

// Whether the row shows something the baseline did not: a later update, another finished
// turn or another outcome of the last turn.
bool changed_since(const json::object& row, const std::optional<json::object>& baseline) {
  if (!baseline) return true;
  const auto at = row_time(row, "updatedAt");
  const auto before = row_time(*baseline, "updatedAt");
  // The times settle the matter only when both rows have one and the new one is later. With equal
  // times, a different lastCompletedTurn or lastTurnOutcome still counts as a change.
  if (at && before && *at > *before) return true;
  return member_or_null(row, "lastCompletedTurn") !=
             member_or_null(*baseline, "lastCompletedTurn") ||
         member_or_null(row, "lastTurnOutcome") != member_or_null(*baseline, "lastTurnOutcome");
}

// The end of follow_row. The row is empty when the chat had no row and any turn would do, or when
// time ran out with neither a baseline nor a row seen.
struct Phase1 {
  std::string outcome;
  std::optional<json::object> row;
};

// One look at the chat's row: the outcome it decides, or none to keep waiting.
std::optional<std::string> judge(const json::object& row,
                                 const std::optional<json::object>& baseline, bool require_new_turn,
                                 bool& seen_activity) {
  const bool changed = changed_since(row, baseline);
  // A stale row's status says nothing about the turn, so it neither ends the wait nor sets
  // seen_activity.
  if (is_stale(row)) return std::nullopt;
  const auto status = proto::session_live_status(session_activity(row));
  switch (status) {
    case proto::SessionStatus::AwaitingInput:
      // A question already open in the baseline is not news: it counts once the row has changed or
      // work was seen during this wait.
      if (changed || seen_activity) return "awaitingInput";
      return std::nullopt;
    case proto::SessionStatus::Errored:
      if (changed || seen_activity) return "errored";
      return std::nullopt;
    case proto::SessionStatus::Working:
      // When a new turn is required, only the row's own "status" of "working" is proof of it. A
      // row that is live as Working for another reason keeps the wait going but leaves
      // seen_activity alone.
      if (!require_new_turn || text_of(row, "status") == std::optional<std::string>("working"))
        seen_activity = true;
      return std::nullopt;
    case proto::SessionStatus::Idle:
      break;
  }
  if (interrupted(row)) {
    // An interrupt the baseline already had stays in the row until another outcome replaces it. If
    // only updatedAt moved on, changed is true but same_interrupt is too, so the old interrupt is
    // not reported as the new turn's.
    const bool same_interrupt = baseline && member_or_null(*baseline, "lastTurnOutcome") ==
                                                member_or_null(row, "lastTurnOutcome");
    if (!require_new_turn || seen_activity || (changed && !same_interrupt)) return "interrupted";
  }
  // An idle row equal to the baseline in lastCompletedTurn may just predate the turn, so it waits
  // on unless work was seen. This holds even when require_new_turn is false.
  if (baseline) {
    if (member_or_null(row, "lastCompletedTurn") !=
            member_or_null(*baseline, "lastCompletedTurn") ||
        seen_activity)
      return "completed";
    return std::nullopt;
  }
  const auto* turn = row.if_contains("lastCompletedTurn");
  // With no baseline to compare, a finished turn in the row is itself new: a null or absent
  // lastCompletedTurn keeps a wait for a new turn going.
  if (!require_new_turn || (turn && !turn->is_null()) || seen_activity) return "completed";
  return std::nullopt;
}

// The context and the chat are taken by value because the coroutine suspends and must own what it
// uses after that.
asio::awaitable<std::expected<Phase1, ToolError>> follow_row(std::shared_ptr<McpContext> context,
                                                             Row chat, Clock::time_point deadline,
                                                             std::optional<json::object> baseline,
                                                             bool require_new_turn) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Both kept and seen_activity live outside the loops, so a new subscription does not forget the
  // last row or the work already seen. A timeout before the first row reports the baseline.
  std::optional<json::object> kept = baseline;
  bool seen_activity = false;
  for (;;) {
    if (Clock::now() >= deadline) co_return Phase1{"timedOut", kept};
    std::string method = "WatchSessions";
    json::value params = json::object();
    auto opened = co_await context->link->open_stream(method, params);
    if (!opened) co_return std::unexpected(ToolError(opened.error()));
    auto stream = std::move(*opened);
    for (;;) {
      timer.expires_at(deadline);
      // The first of the two to finish cancels the other: index 0 is a stream result, index 1 the
      // deadline. as_tuple makes the timer deliver its error code as a value, so a cancelled wait
      // does not throw.
      auto either =
          co_await (stream.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (either.index() == 1) co_return Phase1{"timedOut", kept};
      auto item = std::get<0>(std::move(either));
      if (!item) break;
      if (auto error = engine::session_rows_error(*item)) {
        spdlog::warn("WatchSessions: unexpected item error={}", error->message);
        continue;
      }
      auto row = session_row_for(*item, chat);
      if (!row) {
        // A chat without a row has nothing running, which is enough when any turn will do. A wait
        // for a new turn goes on, since the row may still appear.
        if (!require_new_turn) co_return Phase1{"completed", std::nullopt};
        continue;
      }
      auto outcome = judge(*row, baseline, require_new_turn, seen_activity);
      if (outcome) co_return Phase1{std::move(*outcome), std::move(row)};
      kept = std::move(row);
    }
    // A stream the engine itself failed fails the wait, as a refused start does; one that ended
    // with its connection (the engine restarted, the connection dropped) is looked at again
    // shortly.
    if (auto error = stream.error(); error && !error->connection_failed())
      co_return std::unexpected(ToolError(engine::EngineLinkError::of_call(method, *error)));
    timer.expires_after(kResubscribePause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

json::value pending_of(const std::vector<transcript::TranscriptView>& views) {
  auto pending = transcript::latest_pending_input(views);
  return pending ? json::value(std::move(*pending)) : json::value();
}

}  // namespace

std::chrono::seconds wait_limit(std::optional<std::uint64_t> timeout_secs) {
  if (!timeout_secs) return kDefaultWait;
  // The minimum is taken on the unsigned value before it becomes seconds, so a huge request cannot
  // turn negative. 7200 gives 3600, and 0 gives a wait that times out at once.
  return std::chrono::seconds(std::min<std::uint64_t>(*timeout_secs, kLongestWait.count()));
}

std::string status_at_send(const std::optional<json::object>& row) {
  if (!row) return "idle";
  const auto status =
      proto::status_with_grace(session_activity(*row), std::chrono::system_clock::now());
  return std::string(proto::status_word(status));
}

engine::Lookup<json::object> watch_session_status(std::shared_ptr<McpContext> context, Row chat,
                                                  std::chrono::seconds limit,
                                                  std::vector<std::string> known_entry_ids,
                                                  std::optional<json::object> baseline,
                                                  bool require_new_turn) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limit;
  auto followed = co_await follow_row(context, chat, deadline, baseline, require_new_turn);
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  std::string outcome = std::move(followed->outcome);
  const std::optional<json::object> row = std::move(followed->row);

  const std::string chat_id = text_of(chat, "id").value_or("");
  const auto host = text_of(chat, "deviceId");
  std::optional<std::vector<transcript::TranscriptView>> views;
  json::array replies;
  asio::steady_timer timer(executor);
  // The grace starts when the row has decided the outcome, not when the whole wait began.
  const auto question_deadline = Clock::now() + kQuestionGrace;
  for (;;) {
    if (Clock::now() >= deadline) {
      // Time ran out before a completed turn's answer was seen, so the caller is told to treat it
      // as unfinished. Other outcomes stand, because the row alone establishes them.
      if (outcome == "completed" && require_new_turn) outcome = "timedOut";
      break;
    }
    timer.expires_at(deadline);
    auto either = co_await (transcript::watch_transcript(*context->link, chat_id, host) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (either.index() == 1) {
      outcome = "timedOut";
      break;
    }
    auto entries = std::get<0>(std::move(either));
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    // Reasoning is left out and tool lines are kept. Each pass renders the whole transcript again,
    // which is why replies is cleared before it is refilled.
    views = transcript::render_transcript_text(*entries, false, true);
    replies.clear();
    bool answered = false;
    for (const auto& view : *views) {
      if (view.role != chat_doc::EntryRole::Assistant) continue;
      // A view carries the id of its message's first entry, so continuations added to an already
      // known message are skipped with it.
      if (std::ranges::find(known_entry_ids, view.id) != known_entry_ids.end()) continue;
      replies.push_back(transcript::render_transcript_json(view));
      // An entry without a status also counts as answered, since an empty optional differs from
      // Streaming.
      if (view.status != chat_doc::EntryStatus::Streaming) answered = true;
    }
    // A completed turn's answer may still be streaming in, and the question of a turn that
    // awaits input may reach the transcript after the session row says so.
    const bool answer_to_come = require_new_turn && outcome == "completed" && !answered;
    const bool question_to_come = outcome == "awaitingInput" && Clock::now() < question_deadline &&
                                  !transcript::latest_pending_input(*views);
    if (!answer_to_come && !question_to_come) break;
    // The pause never runs past the deadline: with 30 ms left it sleeps 30 ms, not 100, and the
    // test at the top of the loop then ends the wait.
    timer.expires_after(std::min<Clock::duration>(kStreamingPoll, deadline - Clock::now()));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  const auto now = std::chrono::system_clock::now();
  const bool stale = row && is_row_stale(*row, now);
  json::object out;
  out["outcome"] = outcome;
  out["status"] = turn_status_word(chat, row ? &*row : nullptr, now);
  out["sessionStatus"] = row ? member_or_null(*row, "status") : json::value();
  out["lastTurnOutcome"] = row ? member_or_null(*row, "lastTurnOutcome") : json::value();
  out["statusStale"] = stale;
  out["terminalActivity"] = row ? member_or_null(*row, "terminalActivity") : json::value();
  out["timedOut"] = outcome == "timedOut";
  // Null for a stale row, and also when the transcript was never read, as after a timeout in the
  // first stage.
  out["pendingInput"] = !stale && views ? pending_of(*views) : json::value();
  out["replies"] = std::move(replies);
  co_return out;
}

engine::Lookup<json::object> wait_for_sent_turn(std::shared_ptr<McpContext> context, Row chat,
                                                std::chrono::seconds limit,
                                                std::shared_ptr<const PendingWait> pending) {
  auto result = co_await watch_session_status(context, chat, limit, pending->known_entry_ids,
                                              pending->baseline, true);
  if (!result) co_return result;
  // A wait that timed out or failed leaves the entry in place, with its baseline and known ids.
  // The comparison below is of pointers, so equal contents in another entry do not match.
  if (!result->at("timedOut").as_bool()) {
    const auto id = text_of(chat, "id").value_or("");
    auto found = context->pending_waits.find(id);
    // An entry a newer send put stays.
    if (found != context->pending_waits.end() && found->second == pending)
      context->pending_waits.erase(found);
  }
  co_return result;
}

}  // namespace rovedizi::mcp::tools
