/*
 * Lets automations drive chats in the engine: start a run's chat, send it prompts, interrupt or
 * archive it, and judge how its last turn ended. Chat rows go through the registry handle, prompts
 * are queued as commands for the chat, and the verdict on a turn combines the chat's document with
 * the run journal on disk. start_run_chat saves the chat before it queues the prompt;
 * resume_run_chat and ended_turn work from what is stored, so they also serve after a restart. The
 * chat host is held weakly and locked anew by each method that uses it.
 */
#include "engine/core/assembly/automation_hooks.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "chat_doc/transcript_read.h"
#include "engine/chats/desktop_notify/banners.h"
#include "engine/chats/dochost/command_drain.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/sessions_port.h"
#include "engine/chats/journal/journal_paths.h"
#include "engine/chats/journal/turn_scan.h"
#include "engine/chats/sessions/idle_settle.h"
#include "engine/checkouts/repos/branch_checkouts.h"
#include "engine/checkouts/repos/worktree_alloc.h"
#include "engine/core/assembly/recovery.h"
#include "engine/dispatch/chat_handlers.h"
#include "platform/notify/notifications.h"
#include "proto/path_rules.h"
#include "registry/chat_rows.h"
#include "registry/chats.h"
#include "registry/create_chat.h"
#include "registry/registry.h"
#include "registry/sessions.h"
#include "store/fault_points.h"
#include "util/blocking.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::engine {

namespace {

using automations::ChatInfo;
using automations::ProjectInfo;
using automations::RunChatError;

using automations::EndedTurn;
namespace ev = harness::event;

// File times come from the kernel's coarse clock and entries' times from the wall clock.
constexpr std::int64_t kClockSlackMs = 1'000;

// Whether the chat's agent works, waits for an answer, or is about to resume its turn.
bool agent_at_work(dochost::DocHost& chats, const std::string& chat_id) {
  // Without a sessions engine the state cannot be told, and true keeps ended_turn from judging a
  // turn that may still run.
  auto* sessions = chats.sessions_engine();
  if (!sessions) return true;
  if (sessions->live_session(chat_id)) return true;
  const auto status = sessions->session_status(chat_id);
  return status == dochost::SessionStatus::Working ||
         status == dochost::SessionStatus::AwaitingInput;
}

// When the chat's last prompt was stored, once no prompt is left to run; none otherwise.
std::optional<std::int64_t> answered_prompt_time(chat_doc::ChatDoc& doc) {
  // The document is read under its write lock, so commands and messages come from the same state.
  std::lock_guard lock(doc.write_lock());
  auto commands = chat_doc::schema::read_commands(doc);
  if (!commands) return std::nullopt;
  const bool waiting = std::ranges::any_of(*commands, [](const chat_doc::SessionCommandEntry& c) {
    return dochost::is_prompt(c) && c.status == chat_doc::SessionCommandStatus::Pending;
  });
  // A prompt still pending would begin a turn of its own, so the last turn in the journal could
  // not be matched to the last prompt.
  if (waiting) return std::nullopt;
  auto messages = chat_doc::schema::read_messages(doc);
  if (!messages) return std::nullopt;
  for (auto m = messages->rbegin(); m != messages->rend(); ++m) {
    if (m->role == chat_doc::EntryRole::User) return m->created_at;
  }
  return std::nullopt;
}

// Whether the chat's last prompt was answered in full: after its last user entry the chat holds
// an assistant entry and every one there is complete. Such a reply was stored before the journal
// could say the turn ended.
bool reply_complete(chat_doc::ChatDoc& doc) {
  std::lock_guard lock(doc.write_lock());
  auto messages = chat_doc::schema::read_messages(doc);
  if (!messages) return false;
  auto last_user = std::find_if(messages->rbegin(), messages->rend(),
                                [](const auto& m) { return m.role == chat_doc::EntryRole::User; });
  if (last_user == messages->rend()) return false;
  bool replied = false;
  // base() of the reverse iterator is the entry right after the last user entry. With user,
  // assistant, user, assistant, the search stops at index 2 and this loop begins at 3. If nothing
  // follows, replied stays false and the reply is not taken as complete.
  for (auto m = last_user.base(); m != messages->end(); ++m) {
    if (m->role != chat_doc::EntryRole::Assistant) continue;
    if (m->status != chat_doc::EntryStatus::Complete) return false;
    replied = true;
  }
  return replied;
}

// How the chat's journal says its last turn ended: its newest line is the turn's end, written
// after `asked_ms`. A turn the restart's recovery resumes, or that waits for an answer, has not
// ended. Blocking.
std::optional<EndedTurn> journal_turn_end(const std::filesystem::path& folder,
                                          const std::string& chat_id, std::int64_t asked_ms) {
  std::error_code ec;
  const auto at = std::filesystem::last_write_time(run_journal::journal_path(folder, chat_id), ec);
  if (ec) return std::nullopt;
  const auto written = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::file_clock::to_sys(at).time_since_epoch())
                           .count();
  // A journal last written before the prompt can only tell of an earlier turn. For a prompt stored
  // at 10,000 ms, a file time of 9,200 passes thanks to the slack, and 8,900 gives none.
  if (written < asked_ms - kClockSlackMs) return std::nullopt;
  auto last = run_journal::newest_event(folder, chat_id);
  const auto* done = last ? std::get_if<ev::Done>(&last->value) : nullptr;
  // No event, or one of another kind, means the turn's end is not the newest line, so there is no
  // verdict.
  if (!done) return std::nullopt;
  switch (done->status) {
    case harness::DoneStatus::Completed:
      return EndedTurn::Completed;
    case harness::DoneStatus::Errored:
      return EndedTurn::Errored;
    // An interruption alone says too little: the note decides whether the turn goes on, was cut
    // off by a restart or was stopped otherwise.
    case harness::DoneStatus::Interrupted:
      break;
  }
  // The note is kept as a copy: a view of what value_or returns would outlive it.
  const std::string note = done->error.value_or("");
  if (note == kResumingNote || note == kAwaitingAnswerNote) return std::nullopt;
  if (note == kSkipNote || note == kExhaustedNote || note == kShutdownCutOff)
    return EndedTurn::CutOffByRestart;
  return EndedTurn::Interrupted;
}

// Methods lock the registry's mutex only around short reads and writes of the replica, and no
// co_await stands inside such a block, as the mutex would otherwise stay held while the coroutine
// is suspended. The fields are const: calls share no state that this class changes itself.
class EngineAutomationHooks final : public automations::AutomationHostHooks {
  using Case = RunChatError::Case;
  using Fail = std::unexpected<RunChatError>;

 public:
  EngineAutomationHooks(std::string device_id, registry::RegistryHandle registry,
                        std::weak_ptr<dochost::DocHost> chats, repos::RepoContext repos,
                        NoticeSettings notices, std::filesystem::path journals)
      : device_id_(std::move(device_id)),
        registry_(std::move(registry)),
        chats_(std::move(chats)),
        repos_(std::move(repos)),
        notices_(std::move(notices)),
        journals_(std::move(journals)) {}

  std::optional<ProjectInfo> project_of(const std::string& project_id) override {
    if (!registry_.shared) return std::nullopt;
    std::optional<registry::Space> space;
    {
      // The space is copied out so that the lock can go before the result is built.
      std::lock_guard lock(registry_.shared->mutex);
      space = registry::get_space(registry_.shared->replica, project_id);
    }
    // A project whose space belongs to another device counts as unknown, since its path names a
    // folder there, not here.
    if (!space || space->device_id != device_id_) return std::nullopt;
    return ProjectInfo{space->id, proto::display_name(space->name, space->path), space->path,
                       space->github_repo};
  }

  std::optional<ChatInfo> chat_info(const std::string& chat_id) override {
    if (!registry_.shared) return std::nullopt;
    auto chat = registry::read_chat_row(registry_, chat_id);
    if (!chat) return std::nullopt;
    return ChatInfo{chat->cwd, chat->archived, chat->branch};
  }

  // Works in a fixed order: worktree, its recording, the chat row, the save, then the prompt. A
  // failure in one of these ends the start with its error, so no prompt is queued for a chat that
  // was not saved. Title and branch are extras whose failure is ignored.
  boost::asio::awaitable<std::expected<void, RunChatError>> start_run_chat(
      automations::RunChatRequest request) override {
    auto chats = chats_.lock();
    if (!chats || !registry_.shared) co_return Fail(RunChatError::of(Case::Unavailable));
    auto harness = proto::HarnessKind::from_wire_name(request.harness);
    if (!harness) co_return Fail(RunChatError::of(Case::UnknownAgent, request.harness));
    registry::ChatConfig config;
    config.harness = *harness;
    config.model = request.model;
    if (request.reasoning) {
      // Text that names no known effort leaves the config without one instead of failing the run;
      // the sandbox below is treated the same way and keeps the config's default.
      if (auto effort = proto::reasoning_effort_from(*request.reasoning))
        config.reasoning = *effort;
    }
    if (auto sandbox = proto::sandbox_mode_from(request.sandbox)) config.sandbox = *sandbox;

    std::string cwd = request.project_folder;
    std::optional<std::string> branch;
    if (request.worktree_base) {
      auto op = repos::create_worktree(repos_, request.project_folder, *request.worktree_base);
      auto made = co_await std::move(op);
      if (!made) co_return Fail(RunChatError::failed(std::move(made.error())));
      cwd = made->path;
      branch = made->branch;
      if (request.worktree_made) {
        auto recording = request.worktree_made(cwd);
        auto recorded = co_await std::move(recording);
        if (!recorded) {
          // A worktree that could not be recorded is removed again, as no record would lead back
          // to it. The result of the removal is dropped: the caller gets the recording's error,
          // which came first.
          auto removing = repos::remove_worktree(repos_, request.project_folder, cwd);
          co_await std::move(removing);
          co_return Fail(std::move(recorded.error()));
        }
      }
    }
    registry::CreateChatInput input;
    input.chat_id = request.chat_id;
    input.space_id = request.project_id;
    input.device_id = device_id_;
    input.config = config;
    input.cwd = cwd;
    {
      std::lock_guard lock(registry_.shared->mutex);
      auto created = registry::create_chat(registry_.shared->replica, input);
      if (!created) co_return Fail(RunChatError::failed(std::move(created.error())));
    }
    (void)registry::set_chat_title(registry_, request.chat_id, request.title);
    if (branch) (void)registry::set_chat_branch(registry_, request.chat_id, *branch);
    registry_.announce();
    store::kill_point("before-run-chat-saved");
    // The run counts as started once its chat is on disk: a crash from here on finds it.
    if (registry_.persist) {
      auto saving = registry_.persist();
      auto saved = co_await std::move(saving);
      if (!saved) co_return Fail(RunChatError::failed(std::move(saved.error())));
    }
    store::kill_point("after-run-chat-saved");

    chat_doc::SessionCommandPayload::Run run;
    run.message_id = util::new_uuid();
    run.request.prompt = request.prompt;
    run.request.harness = *harness;
    run.request.model = request.model;
    // Taken from config, not from the request, so the run gets the parsed effort or none, the same
    // as the chat row was given.
    run.request.reasoning = config.reasoning;
    run.request.cwd = cwd;
    run.request.sandbox = config.sandbox;
    run.request.auto_approve = request.auto_approve;
    rpc_types::QueueCommandParams params;
    params.chatId = request.chat_id;
    params.command.value = std::move(run);
    auto op = dispatch::handle_queue_command(*chats, std::move(params));
    auto queued = co_await std::move(op);
    if (!queued) co_return Fail(RunChatError::failed(std::move(queued.error())));
    store::kill_point("after-run-prompt-queued");
    co_return std::expected<void, RunChatError>{};
  }

  // The answer is also true when the host is gone, the document does not open or its commands
  // cannot be read. False is kept for a chat whose commands were read and showed no prompt pending
  // or applied, and where no user entry was found either.
  boost::asio::awaitable<bool> resume_run_chat(std::string chat_id) override {
    auto chats = chats_.lock();
    if (!chats) co_return true;
    auto opening = chats->open_chat_doc(chat_id);
    auto entry = co_await std::move(opening);
    if (!entry) co_return true;
    bool holds_prompt = false;
    {
      std::lock_guard lock((*entry)->doc->write_lock());
      auto commands = chat_doc::schema::read_commands(*(*entry)->doc);
      if (!commands) co_return true;
      // A refused or dropped prompt holds nothing: only one still to run or one that ran, or
      // the turn it began (which the restart resumes even when the prompt reads as refused).
      holds_prompt = std::ranges::any_of(*commands, [](const chat_doc::SessionCommandEntry& c) {
        return dochost::is_prompt(c) && (c.status == chat_doc::SessionCommandStatus::Pending ||
                                         c.status == chat_doc::SessionCommandStatus::Applied);
      });
      if (!holds_prompt) {
        auto messages = chat_doc::schema::read_messages(*(*entry)->doc);
        holds_prompt = messages && std::ranges::any_of(*messages, [](const auto& m) {
                         return m.role == chat_doc::EntryRole::User;
                       });
      }
    }
    // The chat is kicked with either answer, and only after the block above has released the
    // document's write lock.
    dochost::kick_chat(*chats, *entry);
    co_return holds_prompt;
  }

  // Gives a verdict only when the agent is idle, no prompt waits, and the last prompt was stored
  // no earlier than `since` less the slack; an older prompt belongs to a turn the caller did not
  // ask about. The journal on disk is read last, once these checks have passed. None means not
  // ended or not known, and is no sign of failure.
  boost::asio::awaitable<std::optional<EndedTurn>> ended_turn(std::string chat_id,
                                                              automations::Instant since) override {
    auto chats = chats_.lock();
    if (!chats || journals_.empty() || agent_at_work(*chats, chat_id)) co_return std::nullopt;
    auto opening = chats->open_chat_doc(chat_id);
    auto entry = co_await std::move(opening);
    if (!entry) co_return std::nullopt;
    auto asked = answered_prompt_time(*(*entry)->doc);
    const auto since_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count();
    if (!asked || *asked < since_ms - kClockSlackMs) co_return std::nullopt;
    // The lambda carries copies, so the blocking read touches neither this object nor the
    // coroutine's locals.
    auto read = [folder = journals_, chat_id, at = *asked] {
      return journal_turn_end(folder, chat_id, at);
    };
    auto ended = co_await util::run_blocking(read);
    // An engine killed after it stored the whole reply and before it journaled the turn's end
    // leaves the restart to end that turn: the turn completed all the same.
    if (ended == EndedTurn::CutOffByRestart && reply_complete(*(*entry)->doc))
      co_return EndedTurn::Completed;
    co_return ended;
  }

  // A chat whose agent is working or waiting for an answer takes the prompt as a steer; any
  // other chat starts a new turn with its own agent settings, so a chat idle since a restart
  // needs no earlier run of this engine.
  boost::asio::awaitable<std::expected<std::optional<std::string>, RunChatError>> send_to_chat(
      std::string chat_id, std::string prompt, bool auto_approve) override {
    auto chats = chats_.lock();
    if (!chats || !registry_.shared) co_return Fail(RunChatError::of(Case::Unavailable));
    auto chat = registry::read_chat_row(registry_, chat_id);
    if (!chat) co_return Fail(RunChatError::of(Case::ChatGone));
    std::optional<registry::Session> session;
    std::optional<std::string> space_folder;
    {
      std::lock_guard lock(registry_.shared->mutex);
      // There is no break at a match: if several rows name this chat, the last one listed counts.
      for (auto& row : registry::list_sessions(registry_.shared->replica)) {
        if (row.chat_id == chat_id) session = std::move(row);
      }
      if (chat->space_id) {
        if (auto space = registry::get_space(registry_.shared->replica, *chat->space_id))
          space_folder = space->path;
      }
    }
    const bool live = session && (session->status == registry::SessionStatus::Working ||
                                  session->status == registry::SessionStatus::AwaitingInput);
    rpc_types::QueueCommandParams params;
    params.chatId = chat_id;
    // A steer joins the running turn, so folder, agent settings and auto_approve are not sent with
    // it; they matter only for a new run.
    if (live) {
      chat_doc::SessionCommandPayload::Steer steer;
      steer.prompt = std::move(prompt);
      steer.message_id = util::new_uuid();
      params.command.value = std::move(steer);
    } else {
      // A path of blanks counts as no folder, so a chat whose cwd is two spaces falls back to its
      // space's folder. Trimming serves the test alone; the path is passed on as stored.
      auto folder = [](const std::optional<std::string>& path) {
        return path && !util::trim(*path).empty();
      };
      std::string cwd;
      if (folder(chat->cwd)) {
        cwd = *chat->cwd;
      } else if (folder(space_folder)) {
        cwd = *space_folder;
      } else {
        co_return Fail(RunChatError::of(Case::NoFolder));
      }
      chat_doc::SessionCommandPayload::Run run;
      run.message_id = util::new_uuid();
      run.request.prompt = std::move(prompt);
      run.request.cwd = std::move(cwd);
      run.request.auto_approve = auto_approve;
      // A chat without a stored config leaves these request fields at their defaults.
      if (chat->config) {
        run.request.harness = chat->config->harness;
        run.request.model = chat->config->model;
        run.request.reasoning = chat->config->reasoning;
        run.request.model_options = chat->config->model_options;
        run.request.sandbox = chat->config->sandbox;
      }
      params.command.value = std::move(run);
    }
    auto op = dispatch::handle_queue_command(*chats, std::move(params));
    auto queued = co_await std::move(op);
    if (!queued) co_return Fail(RunChatError::failed(std::move(queued.error())));
    // The session row was copied before the prompt was queued, so this is the turn that was last
    // completed before the new prompt, and a caller can tell a later turn from it. A chat without
    // a session row gets an empty optional, which is still a success.
    if (session) co_return session->last_completed_turn;
    co_return std::optional<std::string>();
  }

  boost::asio::awaitable<void> interrupt_run(std::string chat_id) override {
    auto chats = chats_.lock();
    if (!chats) co_return;
    rpc_types::QueueCommandParams params;
    params.chatId = chat_id;
    params.command.value = chat_doc::SessionCommandPayload::Interrupt{};
    auto op = dispatch::handle_queue_command(*chats, std::move(params));
    auto queued = co_await std::move(op);
    // This method has no result to carry an error, so a failure to queue shows only in the log.
    if (!queued)
      spdlog::warn("automation interrupt failed chat={} error={}", chat_id,
                   to_string(queued.error()));
  }

  // An update of the chat's existing row: a chat deleted meanwhile, here or on another device,
  // is not brought back by it.
  void archive_run_chat(const std::string& chat_id) override {
    if (!registry_.shared) return;
    if (auto archived = sessions::set_chat_archived(registry_, chat_id, true); !archived) {
      spdlog::warn("archiving an automation chat failed error={}", to_string(archived.error()));
    }
  }

  boost::asio::awaitable<std::expected<void, RunChatError>> remove_worktree(
      std::string repo_folder, std::string worktree_folder) override {
    auto op = repos::remove_worktree(repos_, repo_folder, std::move(worktree_folder));
    auto removed = co_await std::move(op);
    if (!removed) co_return Fail(RunChatError::failed(removed.error()));
    co_return std::expected<void, RunChatError>{};
  }

  void notify(const std::string& title, const std::string& body,
              const std::optional<std::string>& chat_id) override {
    // Logged before any switch is looked at, so a notice that is not shown can still be found in
    // the log.
    spdlog::info("automation notice title={} body={}", title, body);
    if (!notify::notifications_available()) return;
    // Only explicit switches count: an unreadable file is the defaults.
    const auto settings = desktop_notify::read_settings(notices_.data_dir);
    if (!settings.notifications_enabled) return;
    // With no foreground function the app counts as in the background, and background_only then
    // holds nothing back.
    const bool foreground = notices_.app_in_foreground && notices_.app_in_foreground();
    if (settings.background_only && foreground) return;
    notify::post_from_any_thread(title, body, chat_id);
  }

  void ensure_registry_replica() override {}

 private:
  const std::string device_id_;
  const registry::RegistryHandle registry_;
  // A strong pointer here would keep the chat host alive for as long as someone holds these hooks.
  const std::weak_ptr<dochost::DocHost> chats_;
  const repos::RepoContext repos_;
  const NoticeSettings notices_;
  // With an empty path ended_turn answers none for each chat, as there is no journal to read.
  const std::filesystem::path journals_;
};

}  // namespace

std::shared_ptr<automations::AutomationHostHooks> make_automation_hooks(
    std::string device_id, registry::RegistryHandle registry, std::weak_ptr<dochost::DocHost> chats,
    repos::RepoContext repos, NoticeSettings notices, std::filesystem::path journals) {
  return std::make_shared<EngineAutomationHooks>(std::move(device_id), std::move(registry),
                                                 std::move(chats), std::move(repos),
                                                 std::move(notices), std::move(journals));
}

}  // namespace rovedizi::engine
