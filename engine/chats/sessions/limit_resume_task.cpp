/*
 * Watches the table of usage-limit waits and sends a stopped message again once its limit has
 * reset. Each pass of the loop settles stale resends, drops unwanted waits, looks up missing reset
 * times, marks late waits overdue and resends those that are due. A resend first claims the record
 * with a new attempt number and saves it, then opens the chat, rebuilds the run settings and
 * starts the run. Records can be removed or replaced during any await, so code after one looks the
 * record up again or settles it by attempt number.
 */
#include "engine/chats/sessions/limit_resume_task.h"

#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>

#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/dochost/turn_handoff.h"
#include "engine/chats/journal/harness_session.h"
#include "engine/chats/journal/turn_scan.h"
#include "engine/chats/sessions/session_error.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "registry/chat_rows.h"
#include "util/blocking.h"
#include "util/utf8.h"
#include "util/wake_set.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;
using chat_doc::MessagePart;

namespace {

constexpr std::chrono::seconds kSilence{90};
constexpr std::chrono::seconds kSettle{30};
constexpr std::chrono::seconds kNeverStarted{120};
constexpr std::chrono::hours kOverdue{12};
// Added to the reset time: a limit that resets at 10:00:00 is acted on from 10:00:30.
constexpr std::chrono::seconds kAfterReset{30};

// Takes the attempt back (the engine is shutting down or nothing could be dispatched).
void refresh(SessionsEngine& engine, const std::string& chat_id) {
  // clear_status takes the wait from the table and writes it to the session row, so call this
  // after the table has changed.
  engine.clear_status(chat_id);
}

}  // namespace

std::optional<LastUserMessage> last_user_message(
    const std::vector<chat_doc::SessionMessageEntry>& messages) {
  // The newest user entry alone decides the answer.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != chat_doc::EntryRole::User) continue;
    LastUserMessage out;
    out.id = m->id;
    bool have_text = false;
    for (const auto& part : m->parts) {
      // The first text part is the message text and later ones are ignored, while images are
      // collected in order. Parts "a", image p1, "b" give the text "a" and the attachment p1.
      if (const auto* text = std::get_if<MessagePart::Text>(&part.value); text && !have_text) {
        out.text = text->text;
        have_text = true;
      } else if (const auto* image = std::get_if<MessagePart::Image>(&part.value)) {
        out.attachments.push_back(image->path);
      }
    }
    // A message without text is nothing to resend; older user messages are not tried.
    if (!have_text) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string limit_continuation_prompt(std::string_view request) {
  std::string out =
      "Your previous turn stopped because a usage limit was reached. The limit has reset. "
      "Continue where you left off. Anything you already completed, such as edits, commands or "
      "commits, is done: check before repeating it. The request is below for reference; if it "
      "is not in your history yet, handle it now.\n\n<request>\n";
  out += request;
  out += "\n</request>";
  return out;
}

namespace {

engine::EngineError refusal(SessionError::Case which) {
  return engine::EngineError::from(SessionError{which, {}});
}

// Steps 2 to 7 of a resend, after the attempt was taken. True when a run was dispatched.
asio::awaitable<std::expected<bool, engine::EngineError>> dispatch_resend(
    SessionsEngine& engine, std::string chat_id, std::uint64_t attempt, std::string message_id,
    std::vector<std::string> images) {
  LimitResumes& table = *engine.limit_resumes();
  dochost::HostPort* host = engine.doc_host();
  // An error returned from here on is settled by resume_chat, which marks the record failed.
  // Before each `co_return false` this function settles the record itself, by rolling it back or
  // dropping it.
  if (!host) co_return std::unexpected(refusal(SessionError::Case::NoDocHost));
  if (engine.shutting_down()) {
    // Rolled back and not dropped, so the wait stays in the table with this resend uncounted.
    table.roll_back(chat_id, attempt);
    co_return false;
  }
  auto opening = host->get_chat_doc(chat_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  dochost::OpenChatDocPtr entry = std::move(*opened);
  // The last user message and what came after it: all a resend looks at.
  auto messages = chat_doc::schema::read_user_tail(*entry->doc);
  auto last = last_user_message(messages);
  // A newer user message, or a last one without text, makes this wait pointless, so the record
  // goes.
  if (!last || last->id != message_id) {
    table.drop_attempt(chat_id, attempt);
    co_return false;
  }

  // The run request: the chat's last run, else its stored settings, else its last provider
  // session in the journal.
  std::optional<harness::RunConfig> config;
  std::optional<proto::HarnessKind> kind;
  if (auto last_run = engine.last_run_config(chat_id)) {
    config = harness::RunConfig{};
    config->cwd = last_run->cwd;
    config->model = last_run->model;
    config->reasoning = last_run->reasoning;
    config->model_options = last_run->model_options;
    config->sandbox = last_run->sandbox;
    // Set only from a last run. The other two sources leave the default of RunConfig in place.
    config->bypass_permissions = last_run->auto_approve;
    kind = last_run->harness;
  } else if (auto stored = engine.chat_run_config(chat_id, last->text)) {
    config = harness::RunConfig{};
    config->cwd = stored->cwd;
    config->model = stored->model;
    config->reasoning = stored->reasoning;
    config->model_options = stored->model_options;
    config->sandbox = stored->sandbox;
    kind = stored->harness;
  } else if (engine.options().journal) {
    auto job = [journal = engine.options().journal, chat_id] {
      return journal->harness_sessions().find(chat_id);
    };
    auto found = co_await util::run_blocking(job);
    if (found) {
      config = harness::RunConfig{};
      // The journal gives just the directory and the harness; the model and the other settings
      // come from the chat row below, if it has them.
      config->cwd = found->cwd;
      kind = found->harness;
    }
  }
  if (!config) co_return std::unexpected(refusal(SessionError::Case::NoRunToResume));
  // Settings on the chat row win over those found above, so a model changed since the limit was
  // hit takes effect. The working directory and bypass_permissions still come from the earlier
  // source.
  if (engine.options().registry) {
    if (auto row = registry::read_chat_row(*engine.options().registry, chat_id);
        row && row->config) {
      kind = row->config->harness;
      config->model = row->config->model;
      config->reasoning = row->config->reasoning;
      config->model_options = row->config->model_options;
      config->sandbox = row->config->sandbox;
    }
  }
  const proto::HarnessKind harness = kind.value_or(proto::HarnessKind::ClaudeCode);
  config->chat_harness = harness;
  config->prompt = last->text;

  // The prompt: a continuation when the stopped turn had already begun, else the message again.
  bool began = false;
  if (engine.options().journal) {
    auto folder = engine.options().journal->folder();
    auto job = [folder, chat_id] {
      return run_journal::scan_last_turn(folder, chat_id, true).output;
    };
    began = co_await util::run_blocking(job);
  }
  std::optional<std::string> continuation;
  // Both signs are needed: output in the journal for the last turn and an answer after this
  // message in the transcript. With either missing, the agent might be told to continue work it
  // had not begun, so the message is repeated, provided its images still exist.
  if (began && answered_after(messages, message_id)) {
    continuation = limit_continuation_prompt(last->text);
  } else {
    // The job copies the list because the request below still needs it. A path that cannot be
    // checked counts as gone.
    auto job = [images] {
      for (const auto& path : images) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return false;
      }
      return true;
    };
    const bool present = co_await util::run_blocking(job);
    if (!present) co_return std::unexpected(refusal(SessionError::Case::ImageGone));
  }

  // A parked session is stopped first, so the resend starts fresh with its own settings.
  if (engine.live_session(chat_id) && !dochost::is_chat_running(engine, chat_id)) {
    auto stopping = engine.stop_live_session(chat_id);
    co_await std::move(stopping);
    // The stop gives no answer that is used; what counts is whether the session is still there.
    if (engine.live_session(chat_id))
      co_return std::unexpected(refusal(SessionError::Case::ParkedRuntimeStays));
  }

  StartRequest request;
  request.chat_id = chat_id;
  request.config = std::move(*config);
  request.harness = harness;
  request.message_id = message_id;
  request.images = std::move(images);
  // Ties the run to this attempt. When a run ends, classify_exit leaves a record with an attempt
  // alone unless the run carries the same number.
  request.limit_attempt = attempt;
  request.continuation_prompt = std::move(continuation);
  auto starting = engine.start_task(std::move(request));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // An empty result means no run began. During shutdown the attempt is taken back so the wait
  // survives; otherwise the wait is dropped.
  if (!started->empty()) co_return true;
  if (engine.shutting_down())
    table.roll_back(chat_id, attempt);
  else
    table.drop_attempt(chat_id, attempt);
  co_return false;
}

}  // namespace

asio::awaitable<std::expected<bool, engine::EngineError>> resume_chat(SessionsEngine& engine,
                                                                      std::string chat_id,
                                                                      LimitTime now, bool manual) {
  LimitResumes* table = engine.limit_resumes();
  if (!table) co_return false;
  LimitResumeRecord* record = table->find(chat_id);
  // From this test to the save there is no await, so two callers cannot claim the same record: the
  // second finds resuming_since set and returns false.
  if (!record || record->resuming_since || record->superseded) co_return false;
  const std::uint64_t attempt = table->next_attempt();
  record->attempt = attempt;
  record->resuming_since = now;
  record->started = false;
  // Automatic resends count 1, 2, 3. If the third also hits the limit, classify_exit carries the 3
  // over and gives up. A manual resend starts again at 0, which allows three more.
  record->resumes = manual ? 0 : record->resumes + 1;
  // Copied out because `record` may dangle after the await below.
  const std::string message_id = record->message_id;
  std::vector<std::string> images = record->attachments;
  // Puts resumingSince in the file before the run starts, so a restart finds a resend under way
  // and not a plain wait.
  table->save();
  // With resuming_since set the table reports no wait, so the row stops showing one while the
  // resend is tried.
  refresh(engine, chat_id);

  auto dispatching = dispatch_resend(engine, chat_id, attempt, message_id, std::move(images));
  auto result = co_await std::move(dispatching);
  // Matches on the attempt, so a record that was removed or replaced during the dispatch is not
  // marked failed.
  if (!result) table->mark_failed(chat_id, attempt);
  // Shows the outcome: the failure, or the wait again after a roll back.
  refresh(engine, chat_id);
  co_return result;
}

asio::awaitable<void> run_limit_resume(
    SessionsEngine& engine,
    util::WatchReceiver<std::shared_ptr<const std::vector<registry::Session>>> rows,
    LimitTaskOptions options) {
  LimitResumes* table = engine.limit_resumes();
  if (!table) co_return;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<LimitTime> last_wake;
  LimitTime hold_until{};
  for (;;) {
    if (options.stop.cancelled()) co_return;
    // A nudge already pending skips the wait and starts the pass at once.
    if (!table->take_nudge()) {
      // The interval, a nudge or a change of the status rows, whichever comes first.
      util::WakeSet wakes(executor);
      wakes.add(table->wake());
      wakes.add(rows);
      auto waiting = wakes.wait(std::chrono::steady_clock::now() + options.interval);
      co_await std::move(waiting);
      if (rows.poll() == false) co_return;  // the engine's status channel closed
      if (options.stop.cancelled()) co_return;
      // Clears the nudge that ended this wait; left set, it would cause a second pass straight
      // away.
      table->take_nudge();
    }
    const LimitTime now = options.now();
    // The first pass, or one after a long gap, starts a hold. With passes at 10:00:00 and 10:02:00
    // the gap is 120 seconds, over 90, so resends are held until 10:02:30.
    if (!last_wake || now - *last_wake > kSilence) hold_until = now + kSettle;
    last_wake = now;
    // The hold stops resends alone. Failing, dropping, looking up and marking overdue go on during
    // it.
    const bool held = now < hold_until || (options.registry_ready && !options.registry_ready());

    // Loops over a copy of the ids, since the body erases records and awaits. An id may have lost
    // its record by its turn.
    for (const std::string& chat_id : table->chat_ids()) {
      LimitResumeRecord* record = table->find(chat_id);
      if (!record || record->superseded) continue;
      if (record->resuming_since) {
        // A live session means the resend got going, however long ago. Without one, the record
        // fails after 120 seconds instead of staying in flight for good.
        if (now - *record->resuming_since > kNeverStarted && !engine.live_session(chat_id)) {
          spdlog::warn("a resend after a usage limit never started chat={}", chat_id);
          table->mark_failed(chat_id, record->attempt);
          engine.clear_status(chat_id);
        }
        continue;
      }
      // False for a chat that is archived, has no row, belongs to another device or has automatic
      // resending turned off. Whatever its state, the wait is then removed.
      if (!engine.limit_still_wanted(chat_id)) {
        table->take_for_chat(chat_id);
        engine.clear_status(chat_id);
        continue;
      }
      if (record->state == LimitState::NoResetTime && !record->looked_up) {
        std::optional<LimitTime> found;
        if (options.lookup_reset_time) {
          const proto::HarnessKind harness = record->harness;
          auto looking = options.lookup_reset_time(harness);
          found = co_await std::move(looking);
        }
        // The lookup may have taken a while, so the record is fetched again and its state checked
        // again before the time is stored.
        record = table->find(chat_id);
        if (!record) continue;
        // Set even when no time was found or no lookup is configured, and saved, so a record is
        // looked up once and not on every pass.
        record->looked_up = true;
        if (found && reset_in_horizon(*found, now) && record->state == LimitState::NoResetTime &&
            !record->resuming_since) {
          record->resets_at = found;
          record->state = LimitState::Waiting;
        }
        table->save();
        engine.clear_status(chat_id);
      }
      if (record->state != LimitState::Waiting || !record->resets_at) continue;
      // Tested ahead of the hold and the running check. With a reset at 08:00, a pass at 20:01
      // marks the wait overdue and does not resend it.
      if (now - *record->resets_at > kOverdue) {
        table->mark_overdue(chat_id);
        engine.clear_status(chat_id);
        continue;
      }
      // A wait that is not due, is held or whose chat is busy stays as it is and is tried again on
      // a later pass.
      if (now < *record->resets_at + kAfterReset || held ||
          dochost::is_chat_running(engine, chat_id))
        continue;
      // Checked again because a lookup or an earlier chat's resend in this pass may have awaited
      // while a stop was requested.
      if (options.stop.cancelled()) co_return;
      auto resuming = resume_chat(engine, chat_id, now, false);
      auto resumed = co_await std::move(resuming);
      if (resumed)
        spdlog::info("resumed after a usage limit chat={}", chat_id);
      else
        spdlog::warn("resuming after a usage limit failed chat={} error={}", chat_id,
                     engine::to_string(resumed.error()));
    }
  }
}

}  // namespace rovedizi::sessions
