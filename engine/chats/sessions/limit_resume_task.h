#pragma once

// The background task that watches usage-limit waits and sends a stopped turn again once its
// limit has reset, and the resend itself (also reached through the LimitResume method).
//
// Engine-thread coroutines. The task runs until its stop token is cancelled, its coroutine is
// cancelled or the sessions engine's status channel closes (the engine's shutdown), so give it
// that channel.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/message_part.h"
#include "engine/chats/sessions/auto_resume.h"
#include "engine/chats/sessions/limit_resume.h"
#include "engine/error/engine_error.h"
#include "proto/harness_kind.h"
#include "util/cancel_token.h"
#include "util/watch.h"

namespace rovedizi::sessions {

class SessionsEngine;

// The chat's last user message: its id, its first text part and its images' paths; none when
// the newest user message has no text part.
struct LastUserMessage {
  std::string id;
  std::string text;
  std::vector<std::string> attachments;
};
std::optional<LastUserMessage> last_user_message(
    const std::vector<chat_doc::SessionMessageEntry>& messages);

// `answered_after` (whether the message was answered) is shared with auto-resume.

// The prompt of a resend whose turn had already begun.
std::string limit_continuation_prompt(std::string_view request);

struct LimitTaskOptions {
  std::function<LimitTime()> now = [] { return std::chrono::system_clock::now(); };
  // The reset time the agent accounts know for the family (it waits for the accounts list);
  // absent: none is known.
  std::function<boost::asio::awaitable<std::optional<LimitTime>>(proto::HarnessKind)>
      lookup_reset_time;
  // Whether the registry may be acted on now; absent: always (an engine without a sync room).
  std::function<bool()> registry_ready;
  std::chrono::milliseconds interval{15'000};
  // Cancelled by the shutdown before it stops the runs: the task ends at its next wake (nudge
  // the table to wake it now) and sends nothing more; a resend under way finishes first.
  util::CancelToken stop;
};

// Sends the chat's stopped turn again. True when a run was dispatched, false when nothing was
// done; an error otherwise (the record is then "failed").
boost::asio::awaitable<std::expected<bool, engine::EngineError>> resume_chat(SessionsEngine& engine,
                                                                             std::string chat_id,
                                                                             LimitTime now,
                                                                             bool manual);

// The watching task: wakes every interval, on a nudge of the table and on every change of the
// status rows; ends when `rows` closes.
boost::asio::awaitable<void> run_limit_resume(
    SessionsEngine& engine,
    util::WatchReceiver<std::shared_ptr<const std::vector<registry::Session>>> rows,
    LimitTaskOptions options);

}  // namespace rovedizi::sessions
