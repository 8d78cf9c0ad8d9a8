// Folding the agent's events into the chat: segments, subagents, images and turn ends.
#include "engine/chats/sessions/run.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/live_parts.h"
#include "chat_doc/meta.h"
#include "chat_doc/queue_delivery.h"
#include "chat_doc/session_command.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/journal/markers.h"
#include "engine/chats/sessions/image_intake.h"
#include "engine/chats/sessions/run_helpers.h"
#include "store/fault_points.h"
#include "util/blocking.h"
#include "util/uuid.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;

void Run::sync_now() {
  if (segment_.dirty) {
    auto synced = sync_segment(doc_, segment_, engine_.device_id());
    if (!synced)
      spdlog::warn("segment sync failed chat={} error={}", chat_id_, synced.error().message());
    segment_.dirty = false;
  }
  flush_sinks();
}

bool Run::journaled_in_batches(const AgentEvent& event) {
  return std::holds_alternative<ev::TextDelta>(event.value) ||
         std::holds_alternative<ev::ReasoningDelta>(event.value);
}

bool Run::streaming_on(Clock::time_point now) const {
  const bool sync_due = segment_.dirty && now >= sync_deadline_;
  if (!live_->wake->injected.empty() || sync_due || parked_since_ || stop_requested_ ||
      *live_->interrupt_requested || stop_deadline_)
    return false;
  if (!inbox_->items.empty()) return journaled_in_batches(inbox_->items.front());
  // Nothing to fold yet: the run waits for more of the stream, unless the stream has ended or
  // a quiet turn may be due to be parked.
  return !inbox_->ended && !(timings_.quiesce && now >= last_output_ + quiet_time());
}

asio::awaitable<void> Run::catch_up_journal() {
  if (!journal_behind_) co_return;
  auto writing = engine_.journal_written(chat_id_);
  co_await std::move(writing);
  journal_behind_ = false;
}

void Run::flush_sinks() {
  for (auto& [id, sink] : sinks_) {
    if (!sink.segment.dirty) continue;
    auto synced = sync_segment(*sink.entry->doc, sink.segment, engine_.device_id());
    if (!synced)
      spdlog::warn("subagent sink flush failed doc={} error={}", sink.doc_id,
                   synced.error().message());
    sink.segment.dirty = false;
  }
}

void Run::finish_sink(Sink& sink, EntryOutcome outcome) {
  auto finished = finish_segment(*sink.entry->doc, sink.segment, engine_.device_id(), outcome);
  if (!finished)
    spdlog::warn("subagent sink finish failed doc={} error={}", sink.doc_id,
                 finished.error().message());
}

void Run::poke_host() {
  // The document host's drain sends the queue's next message once the chat is idle; wake it in
  // case the status changed after its last look.
  s_.entry->change.send(s_.entry->change.borrow() + 1);
}

bool Run::has_queued_work() {
  return prompt_on_its_way(doc_);
}

asio::awaitable<void> Run::route_subagent(AgentEvent wrapped) {
  const auto& sub = std::get<ev::Subagent>(wrapped.value);
  const std::string parent = sub.parent_tool_use_id;
  const AgentEvent& inner = *sub.event;
  const bool inner_done = std::holds_alternative<ev::Done>(inner.value);
  if (std::holds_alternative<ev::Steered>(inner.value) ||
      std::holds_alternative<ev::UserMessage>(inner.value)) {
    closed_subagents_.erase(parent);
  } else if (closed_subagents_.contains(parent) && !sinks_.contains(parent)) {
    co_return;
  }
  const std::string doc_id = subagent_doc_id(chat_id_, parent);
  const bool in_segment =
      std::any_of(segment_.parts.begin(), segment_.parts.end(), [&](const MessagePart& p) {
        const auto* tool = std::get_if<MessagePart::Tool>(&p.value);
        return tool && tool->id == parent;
      });
  if (in_segment) {
    if (!sinks_.contains(parent) && !inner_done) {
      for (auto& p : segment_.parts) {
        auto* tool = std::get_if<MessagePart::Tool>(&p.value);
        if (tool && tool->id == parent && chat_doc::is_agent_tool_call(tool->call))
          tool->subagent_ref = doc_id;
      }
    }
    chat_doc::parts::fold_event(segment_.parts, wrapped);
    if (!segment_.dirty) {
      segment_.dirty = true;
      sync_deadline_ = Clock::now() + timings_.sync_delay;
    }
  }
  if (!sinks_.contains(parent) && !inner_done && engine_.doc_host()) {
    auto opening = engine_.doc_host()->get_chat_doc(doc_id);
    auto opened = co_await std::move(opening);
    if (!opened) {
      spdlog::warn("subagent doc open failed (chip-only) doc={} error={}", doc_id,
                   engine::to_string(opened.error()));
    } else if (!sinks_.contains(parent)) {
      Sink sink{doc_id, std::move(*opened), {}};
      sink.segment.restart(util::new_uuid(), now_ms());
      sinks_.emplace(parent, std::move(sink));
      engine_.set_running_subagents(chat_id_, static_cast<std::uint32_t>(sinks_.size()));
      if (!in_segment) {
        (void)chat_doc::schema::write_subagent_part(doc_, parent, doc_id,
                                                    chat_doc::SubagentStatus::Running);
      }
    }
  }
  if (inner_done) {
    closed_subagents_.insert(parent);
    if (!in_segment) {
      const auto& d = std::get<ev::Done>(inner.value);
      (void)chat_doc::schema::write_subagent_part(doc_, parent, std::nullopt,
                                                  d.status == DoneStatus::Errored
                                                      ? chat_doc::SubagentStatus::Failed
                                                      : chat_doc::SubagentStatus::Done);
    }
  }
  auto it = sinks_.find(parent);
  if (it == sinks_.end()) co_return;
  Sink& sink = it->second;
  if (const auto* user = std::get_if<ev::UserMessage>(&inner.value)) {
    // The subagent's reply so far closes before the message sent into it.
    auto closed =
        finish_segment(*sink.entry->doc, sink.segment, engine_.device_id(), EntryOutcome::Complete);
    if (!closed)
      spdlog::warn("subagent segment close failed doc={} error={}", sink.doc_id,
                   closed.error().message());
    chat_doc::SessionMessageEntry message;
    message.id = util::new_uuid();
    message.role = chat_doc::EntryRole::User;
    message.status = chat_doc::EntryStatus::Complete;
    message.created_at = now_ms();
    message.device_id = engine_.device_id();
    message.parts.push_back(MessagePart{MessagePart::Text{"t0", user->text}});
    {
      std::lock_guard lock(sink.entry->doc->write_lock());  // a transcript read sees it whole
      if (auto appended = chat_doc::schema::append_message(*sink.entry->doc, message); !appended)
        spdlog::warn("subagent steer write failed doc={} error={}", sink.doc_id,
                     appended.error().message());
    }
    sink.segment.restart(util::new_uuid(), now_ms());
  } else if (inner_done) {
    const auto& d = std::get<ev::Done>(inner.value);
    chat_doc::parts::fold_event(sink.segment.parts, inner);
    finish_sink(sink, outcome_for(d.status));
    // The subagent's transcript becomes a sidecar named after its document.
    engine_.publish_sink_transcript(chat_id_, sink.doc_id, sink.entry->doc);
    sinks_.erase(it);
    engine_.set_running_subagents(chat_id_, static_cast<std::uint32_t>(sinks_.size()));
  } else {
    chat_doc::parts::fold_event(sink.segment.parts, inner);
    if (!sink.segment.dirty && !segment_.dirty && sync_deadline_ <= Clock::now())
      sync_deadline_ = Clock::now() + timings_.sync_delay;
    sink.segment.dirty = true;
  }
}

asio::awaitable<void> Run::fold(AgentEvent event) {
  const AgentEvent* inner = &event;
  while (const auto* sub = std::get_if<ev::Subagent>(&inner->value)) inner = sub->event.get();
  if (std::holds_alternative<ev::GeneratedImage>(inner->value)) {
    auto op = fold_image(std::move(event));
    co_await std::move(op);
    co_return;
  }
  auto op = process(std::move(event));
  co_await std::move(op);
}

// A generated image is copied into the upload cache before it is shown; one the transcript
// already has (same key) is dropped, and one that cannot be copied shows as a failed tool
// result and an error. The events keep the subagent nesting they came with.
asio::awaitable<void> Run::fold_image(AgentEvent event) {
  std::vector<std::string> path;
  const AgentEvent* inner = &event;
  while (const auto* sub = std::get_if<ev::Subagent>(&inner->value)) {
    path.push_back(sub->parent_tool_use_id);
    inner = sub->event.get();
  }
  const ev::GeneratedImage image = std::get<ev::GeneratedImage>(inner->value);
  std::string key = chat_id_;
  for (const auto& parent : path) key += parent;
  key += image.id;
  if (image_keys_.contains(key)) co_return;
  std::expected<IngestedImage, ImageIntakeError> taken =
      std::unexpected(ImageIntakeError::of(ImageIntakeError::Case::NotConfigured));
  if (const auto& intake = engine_.options().image_intake) {
    auto job = [source = image.path, folder = intake->folder, root = intake->allowed_root, key] {
      return ingest_generated_image(source, root, key, folder);
    };
    taken = co_await util::run_blocking(job);
  }
  std::vector<AgentEvent> out;
  if (taken) {
    image_keys_.insert(key);
    out.push_back(
        AgentEvent{ev::GeneratedImage{image.id, taken->path, taken->name, taken->mime_type}});
  } else {
    spdlog::warn("generated image import failed chat={} error={}", chat_id_,
                 to_string(taken.error()));
    std::string tool_id = image.id;
    if (tool_id.ends_with(kImageSuffix)) tool_id.resize(tool_id.size() - kImageSuffix.size());
    out.push_back(AgentEvent{ev::ToolResult{tool_id, true, std::nullopt, std::nullopt}});
    out.push_back(AgentEvent{ev::Error{"Generated image unavailable"}});
  }
  for (auto& e : out) {
    for (auto parent = path.rbegin(); parent != path.rend(); ++parent) {
      e = AgentEvent{ev::Subagent{*parent, std::make_shared<const AgentEvent>(std::move(e))}};
    }
    auto op = process(std::move(e));
    co_await std::move(op);
  }
}

Run::ParkExit Run::leave_park(const AgentEvent& event) {
  // A session started without a turn is parked from its start: the agent's first session
  // report still names the provider session it opened. Any later one belongs to no turn.
  if (std::holds_alternative<ev::SessionStarted>(event.value))
    return {.folds = s_.idle && !session_started_};
  // A Steered is the agent taking the oldest turn handed to it, which the steer itself takes
  // off the pending list: taken here too, a second turn would leave the list before the agent
  // had it.
  if (!live_->pending->turns.empty() && !std::holds_alternative<ev::Steered>(event.value)) {
    // A turn was handed to the parked session: its output is that turn's, not a continuation
    // (a Done that comes first ends that turn).
    live_->pending->turns.erase(live_->pending->turns.begin());
    parked_since_.reset();
    *live_->turn_running = true;
    segment_.restart(util::new_uuid(), now_ms());
    return {.folds = true, .turn_handed = true};
  }
  const bool early = Clock::now() - *parked_since_ < std::chrono::seconds(1);
  if (const auto* t = std::get_if<ev::TextDelta>(&event.value)) {
    if (early || t->text.empty()) return {};
  }
  if (const auto* call = std::get_if<ev::ToolCall>(&event.value)) {
    if (early || (seen_tools_.contains(call->id) && call->id != "acp-plan")) return {};
  }
  if (std::holds_alternative<ev::TextDelta>(event.value) ||
      std::holds_alternative<ev::ToolCall>(event.value)) {
    spdlog::info("parked session resumed by self-continued agent output chat={}", chat_id_);
    parked_since_.reset();
    self_continued_ = true;
    *live_->turn_running = true;
    segment_.restart(util::new_uuid(), now_ms());
    status(SessionStatus::Working, true);
  } else if (const auto* req = std::get_if<ev::InputRequested>(&event.value)) {
    auto it = live_->waiters->find(req->request_id);
    if (it != live_->waiters->end()) {
      InputWaiter waiter = it->second;
      live_->waiters->erase(it);
      waiter.complete(std::vector<harness::UserInputAnswer>{});
    }
    spdlog::debug("parked session: post-turn input request auto-declined chat={}", chat_id_);
    return {};
  } else if (std::holds_alternative<ev::Steered>(event.value)) {
    parked_since_.reset();
    *live_->turn_running = true;
    status(SessionStatus::Working, true);
  } else if (std::holds_alternative<ev::Done>(event.value)) {
    parked_since_.reset();
  } else {
    return {};
  }
  return {.folds = true};
}

void Run::fold_streamed(AgentEvent event, Clock::time_point now) {
  note_limit_signal(event);
  if (now >= next_touch_) {
    engine_.touch_status(chat_id_);
    next_touch_ = now + std::chrono::seconds(1);
  }
  last_output_ = now;
  if (parked_since_ && !leave_park(event).folds) return;
  if (const auto* r = std::get_if<ev::ReasoningDelta>(&event.value); r && r->text.empty()) return;
  chat_doc::parts::fold_event(segment_.parts, event);
  engine_.post_journal_event(chat_id_, std::move(event));
  journal_behind_ = true;
  note_segment_change();
}

void Run::note_segment_change() {
  if (!segment_.parts.empty() && !segment_.dirty) {
    segment_.dirty = true;
    sync_deadline_ = Clock::now() + timings_.sync_delay;
  }
}

bool Run::fold_if_streamed(AgentEvent& event, Clock::time_point now) {
  if (!journaled_in_batches(event)) return false;
  fold_streamed(std::move(event), now);
  return true;
}

asio::awaitable<void> Run::process(AgentEvent event) {
  if (fold_if_streamed(event, Clock::now())) co_return;
  if (const auto* limit = std::get_if<ev::LimitReached>(&event.value)) {
    note_limit_reached(*limit);
    co_return;
  }
  note_limit_signal(event);
  if (std::holds_alternative<ev::Subagent>(event.value)) {
    auto forwarding = forward_subagent(std::move(event));
    co_await std::move(forwarding);
    co_return;
  }
  engine_.touch_status(chat_id_);
  last_output_ = Clock::now();
  // Whether the request asks for an approval: its part says so, for the devices that follow.
  std::optional<bool> asks_approval;
  if (const auto* req = std::get_if<ev::InputRequested>(&event.value)) {
    asks_approval = approval_asked(*req);
    if (!asks_approval) co_return;
  }
  if (const auto* usage = std::get_if<ev::ContextUsage>(&event.value)) {
    write_context_usage(*usage);
    co_return;
  }
  // Whether a Done came while the session was parked, with no turn of the user's running.
  bool parked_at_done = false;
  if (parked_since_) {
    const ParkExit exit = leave_park(event);
    if (!exit.folds) co_return;
    parked_at_done = !exit.turn_handed;
  }
  if (repeats_shown_tool(event)) co_return;
  if (const auto* done = std::get_if<ev::Done>(&event.value); done && died_before_start(*done)) {
    auto retrying = retry_startup_crash(*done);
    if (co_await std::move(retrying)) co_return;
  }
  if (auto* done = std::get_if<ev::Done>(&event.value)) end_as_cut_off(*done, parked_at_done);
  auto noting = note_session_event(event);
  if (co_await std::move(noting)) co_return;
  // A turn's done line is written by turn_end, once the finished reply is stored.
  if (!std::holds_alternative<ev::Done>(event.value)) {
    auto journaling = engine_.journal_event(chat_id_, event);
    co_await std::move(journaling);
    journal_behind_ = false;
  }
  fold_into_segment(event, asks_approval);
  note_exec_command(event);
  if (auto* done = std::get_if<ev::Done>(&event.value)) {
    ev::Done copy = *done;
    auto ending = turn_end(std::move(copy), parked_at_done);
    co_await std::move(ending);
    co_return;
  }
  note_segment_change();
}

void Run::note_limit_reached(const ev::LimitReached& limit) {
  // A limit reported while parked belongs to no turn of the user's (one handed to the parked
  // session is that turn's).
  if (parked_since_ && (!current() || live_->pending->turns.empty())) return;
  // A later report of the same limit without its reset time does not forget the one known.
  const bool knows_reset = limit_signal_ && limit_signal_->has_value();
  if (limit.resets_at || !knows_reset) limit_signal_ = limit.resets_at;
}

asio::awaitable<void> Run::forward_subagent(AgentEvent event) {
  auto journaling = engine_.journal_event(chat_id_, event);
  co_await std::move(journaling);
  if (!sinks_.empty()) engine_.touch_status(chat_id_);
  last_subagent_event_ = Clock::now();
  auto routing = route_subagent(std::move(event));
  co_await std::move(routing);
}

std::optional<bool> Run::approval_asked(const ev::InputRequested& req) {
  std::optional<bool> asks_approval;
  if (current()) {
    if (auto waiter = live_->waiters->find(req.request_id); waiter != live_->waiters->end())
      asks_approval = waiter->second.approval;
  }
  if (!asks_approval) {
    spdlog::warn(
        "dropping harness-emitted InputRequested (unknown id; the engine input bridge owns this "
        "lifecycle) chat={} request={}",
        chat_id_, req.request_id);
  }
  return asks_approval;
}

void Run::write_context_usage(const ev::ContextUsage& usage) {
  if (auto written = chat_doc::schema::write_context_usage(doc_, usage.tokens, usage.window);
      !written) {
    spdlog::warn("context usage write failed chat_id={} error={}", chat_id_,
                 written.error().message());
  }
}

bool Run::repeats_shown_tool(const AgentEvent& event) {
  auto in_segment = [&](const std::string& id) {
    return std::any_of(segment_.parts.begin(), segment_.parts.end(), [&](const MessagePart& p) {
      const auto* tool = std::get_if<MessagePart::Tool>(&p.value);
      return tool && tool->id == id;
    });
  };
  if (const auto* call = std::get_if<ev::ToolCall>(&event.value); call && call->id != "acp-plan") {
    if (!in_segment(call->id) && seen_tools_.contains(call->id)) return true;
    seen_tools_.insert(call->id);
  }
  if (const auto* result = std::get_if<ev::ToolResult>(&event.value);
      result && result->id != "acp-plan") {
    if (!in_segment(result->id) && seen_tools_.contains(result->id)) return true;
  }
  return false;
}

asio::awaitable<bool> Run::retry_startup_crash(const ev::Done& done) {
  auto checking = resend_lost_its_images(done);
  const bool images_gone = co_await std::move(checking);
  if (!images_gone) {
    retry_after_startup_crash(done);
    co_return true;
  }
  resend_images_gone_ = true;
  co_return false;
}

void Run::end_as_cut_off(ev::Done& done, bool parked_at_done) {
  // A turn the engine's shutdown cut off ends as interrupted, whatever the agent said.
  if (done.status != DoneStatus::Completed && !parked_at_done && stop_requested_ &&
      engine_.shutting_down() && live_->interrupted_by_shutdown) {
    if (engine_.options().journal) {
      run_journal::write_shutdown_marker(engine_.options().journal->folder(), chat_id_, now_ms());
    }
    if (done.status == DoneStatus::Errored && done.error)
      spdlog::info("a turn the shutdown cut off ended with an error chat={} error={}", chat_id_,
                   *done.error);
    done.status = DoneStatus::Interrupted;
    done.error = "Run interrupted by engine shutdown";
  }
}

asio::awaitable<bool> Run::note_session_event(const AgentEvent& event) {
  if (const auto* started = std::get_if<ev::SessionStarted>(&event.value)) {
    note_session_started(*started);
  } else if (std::holds_alternative<ev::InputRequested>(event.value)) {
    status(SessionStatus::AwaitingInput);
  } else if (std::holds_alternative<ev::InputResolved>(event.value)) {
    status(SessionStatus::Working);
  } else if (std::holds_alternative<ev::Steered>(event.value)) {
    auto steering = take_steer(event);
    co_await std::move(steering);
    co_return true;
  } else if (const auto* done = std::get_if<ev::Done>(&event.value)) {
    note_done_session(*done);
  }
  co_return false;
}

void Run::note_session_started(const ev::SessionStarted& started) {
  engine_.remember_provider_session(chat_id_, started.session_id, started.cwd, kind_);
  record_handover_session(doc_, *live_->handover_given, started.session_id);
  // The session has seen the turn's own message (and what was handed over before it).
  if (!s_.idle && !history_withheld())
    write_provider_session(doc_, chat_id_, kind_, started.session_id, started.cwd, s_.message_id);
  provider_session_ = std::make_pair(started.session_id, started.cwd);
  session_started_ = true;
}

asio::awaitable<void> Run::take_steer(const AgentEvent& event) {
  const auto& steered = std::get<ev::Steered>(event.value);
  auto journaling = engine_.journal_event(chat_id_, event);
  co_await std::move(journaling);
  auto finished = finish_segment(doc_, segment_, engine_.device_id(), EntryOutcome::Complete);
  if (!finished)
    spdlog::warn("segment finish failed chat={} error={}", chat_id_, finished.error().message());
  engine_.note_last_message(chat_id_, segment_text(segment_.parts));
  segment_.restart(steered.next_assistant_message_id.value_or(util::new_uuid()), now_ms());
  status(SessionStatus::Working, true);
  if (current() && !live_->pending->turns.empty()) {
    const bool prepared = live_->pending->turns.front().prepared_prompt;
    live_->pending->turns.erase(live_->pending->turns.begin());
    // The steered turn was sent with a hand-over prompt: the provider session that took it
    // has now seen the whole conversation.
    if (prepared) {
      auto provider = engine_.remembered_provider_session(chat_id_);
      if (provider && !provider->session_id.empty())
        (void)chat_doc::schema::set_fork_history_session(doc_, provider->session_id);
    }
  }
}

void Run::note_done_session(const ev::Done& done) {
  if (done.session_id && !done.session_id->empty()) {
    engine_.remember_provider_session(chat_id_, *done.session_id, s_.config.cwd, kind_);
    record_handover_session(doc_, *live_->handover_given, *done.session_id);
    if (!provider_session_ || provider_session_->first != *done.session_id)
      provider_session_ = std::make_pair(*done.session_id, s_.config.cwd);
  }
}

void Run::fold_into_segment(const AgentEvent& event, std::optional<bool> asks_approval) {
  if (!(std::holds_alternative<ev::SessionStarted>(event.value) && !segment_.parts.empty()))
    chat_doc::parts::fold_event(segment_.parts, event);
  if (asks_approval) {
    const auto& request_id = std::get<ev::InputRequested>(event.value).request_id;
    for (auto& part : segment_.parts) {
      auto* input = std::get_if<MessagePart::Input>(&part.value);
      if (input && input->request_id == request_id) input->approval = *asks_approval;
    }
  }
}

void Run::note_exec_command(const AgentEvent& event) {
  if (const auto* call = std::get_if<ev::ToolCall>(&event.value)) {
    auto tool = chat_doc::ToolCall::deserialize(boost::json::value(call->call.value));
    if (tool) {
      if (const auto* exec = std::get_if<chat_doc::ToolCall::Exec>(&tool->value))
        exec_commands_[call->id] = exec->command;
    }
  } else if (const auto* result = std::get_if<ev::ToolResult>(&event.value)) {
    auto it = exec_commands_.find(result->id);
    if (it != exec_commands_.end()) {
      if (engine_.options().command_output_hook)
        engine_.options().command_output_hook(chat_id_, s_.config.cwd, it->second, result->output,
                                              result->is_error);
      exec_commands_.erase(it);
    }
  }
}

asio::awaitable<void> Run::turn_end(ev::Done done, bool parked_at_done) {
  // Whether the user stopped the turn: a Stop recorded for the chat counts even before its
  // signal reaches this run. Read before the done line, whose append clears the marker.
  bool stopped_by_user = stop_requested_;
  if (!stopped_by_user && engine_.options().journal) {
    auto check = [folder = engine_.options().journal->folder(), chat = chat_id_] {
      return run_journal::has_stopped_marker(folder, chat);
    };
    stopped_by_user = co_await util::run_blocking(check);
  }
  {
    auto catching_up = catch_up_journal();
    co_await std::move(catching_up);
  }
  // Open questions are dropped, never answered with nothing.
  if (current()) drop_waiters(*live_->waiters);
  for (auto& part : segment_.parts) {
    if (auto* input = std::get_if<MessagePart::Input>(&part.value)) input->resolved = true;
  }
  if (!segment_.empty()) {
    auto finished = finish_segment(doc_, segment_, engine_.device_id(), outcome_for(done.status));
    if (!finished)
      spdlog::warn("final segment finish failed chat={} error={}", chat_id_,
                   finished.error().message());
    engine_.note_last_message(chat_id_, segment_text(segment_.parts));
  }
  flush_sinks();
  // The session has seen the whole transcript up to its reply.
  if (provider_session_ && !history_withheld())
    write_provider_session(doc_, chat_id_, kind_, provider_session_->first,
                           provider_session_->second, std::nullopt);
  // The finished reply is stored before the journal says the turn ended: once the done line is
  // there, the restart's recovery no longer looks at this turn.
  if (auto* host = engine_.doc_host()) {
    auto saving = host->save_doc_snapshot(s_.entry);
    (void)co_await std::move(saving);
  }
  store::kill_point("before-done-line");
  {
    auto journaling = engine_.journal_event(chat_id_, AgentEvent{done});
    co_await std::move(journaling);
  }
  store::kill_point("after-done-line");
  if (done.status == DoneStatus::Completed) {
    if (engine_.options().journal)
      run_journal::remove_resume_marker(engine_.options().journal->folder(), chat_id_);
    // A chat still without a title gets one now (the title service passes over a titled one).
    const auto& auto_title = engine_.options().auto_title;
    if (auto_title && !s_.idle && !s_.config.prompt.empty())
      auto_title(chat_id_, kind_, s_.config.prompt);
  }
  const bool interrupted_parkable = done.status == DoneStatus::Interrupted && steering_ && parks_;
  if (interrupted_parkable && current()) live_->pending->turns.clear();
  const bool pending = current() && !live_->pending->turns.empty();
  std::optional<std::string> last_completed;
  if (done.status == DoneStatus::Completed && !parked_at_done && !stop_requested_ && !pending &&
      !has_queued_work())
    last_completed = segment_.id;
  const bool update_pending = engine_.update_pending(kind_);
  // A family that does not park between turns ends its session with the turn: its stream is
  // already ending, so a "parked" session would only swallow the next turn.
  const bool ends = done.status == DoneStatus::Errored ||
                    (done.status == DoneStatus::Interrupted && !interrupted_parkable) ||
                    !steering_ || !parks_ || stop_requested_ || update_pending;
  const std::uint8_t outcome =
      parked_at_done ? TurnOutcome::None : static_cast<std::uint8_t>(done.status);
  // Every turn's end tells the usage-limit waits what it came to, whether the session parks or
  // ends; a Done that came while parked ended no turn.
  if (resend_images_gone_) {
    if (LimitResumes* table = engine_.limit_resumes())
      table->mark_failed(chat_id_, s_.limit_attempt);
  } else if (!parked_at_done) {
    classify_turn(done.status == DoneStatus::Errored, stopped_by_user);
  }
  if (ends) {
    end_sequence(last_completed, outcome,
                 done.status == DoneStatus::Errored ? SessionStatus::Errored : SessionStatus::Idle);
    co_return;
  }
  segment_.restart(util::new_uuid(), now_ms());
  session_started_ = true;
  parked_since_ = Clock::now();
  idle_deferral_.reset();
  stop_deadline_.reset();
  interrupt_seen_ = false;
  *live_->interrupt_requested = false;
  *live_->turn_running = false;
  self_continued_ = false;
  status(pending ? SessionStatus::Working : SessionStatus::Idle, false, last_completed,
         !parked_at_done && !pending ? outcome : TurnOutcome::None);
  poke_host();
}

void Run::classify_turn(bool errored, bool stopped_by_user) {
  // A stop that reached the run while its turn was ending counts as well.
  RunExit exit{chat_id_,
               kind_,
               errored,
               stopped_by_user || stop_rx_.borrow(),
               current(),
               limit_signal_,
               last_error_ && harness::names_usage_limit(*last_error_),
               s_.limit_attempt};
  engine_.classify_exit(exit, doc_);
  // The next turn of a parked session starts without this one's signals.
  limit_signal_.reset();
  last_error_.reset();
}

void Run::end_sequence(std::optional<std::string> last_completed, std::uint8_t outcome,
                       SessionStatus final_status) {
  for (auto& [parent, sink] : sinks_) {
    (void)chat_doc::schema::write_subagent_part(doc_, parent, std::nullopt,
                                                chat_doc::SubagentStatus::Failed);
    finish_sink(sink, EntryOutcome::Aborted);
    engine_.publish_sink_transcript(chat_id_, sink.doc_id, sink.entry->doc);
  }
  sinks_.clear();
  engine_.set_running_subagents(chat_id_, 0);
  // The stop flag is set before the turns are taken: a turn handed over after this point is
  // refused instead of being answered Delivered and never run.
  std::vector<PendingTurn> orphans;
  const bool was_current = current();
  if (was_current)
    orphans = live_->pending->close_and_take();
  else
    live_->pending->stopped = true;
  // A turn the user stopped after it was handed over (the session was still parked, waiting for
  // its first output) ends here as interrupted: it is not run again in a new session.
  const std::uint64_t stops = engine_.stop_count(chat_id_);
  const auto stopped_turns = std::erase_if(
      orphans, [stops](const PendingTurn& turn) { return stops > turn.stops_at_handover; });
  if (stopped_turns > 0 && outcome == TurnOutcome::None) outcome = TurnOutcome::Interrupted;
  live_->commands->close();
  engine_.remove_live_if_current(chat_id_, run_id_);
  status(final_status, false, last_completed, outcome);
  if (!engine_.shutting_down() && !orphans.empty()) {
    engine_.tasks_.spawn(engine_.redispatch_orphans(chat_id_, std::move(orphans), kind_),
                         "orphaned steer re-dispatch");
  }
  ended_ = true;
  poke_host();
}

}  // namespace rovedizi::sessions
