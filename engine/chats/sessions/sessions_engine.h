#pragma once

// SessionsEngine: owns every chat's live agent session. The document host hands it turns and
// Stops (through dochost::SessionsPort); it starts or reuses the chat's session, runs the
// session's run task (run_task.cpp), which journals and folds every agent event into the chat
// document, and keeps each chat's session row (published on the status channel and written to
// the registry).
//
// Engine-thread use only: every member is called on the engine's executor, where the run tasks
// run too. The maps need no locks: a section without an await is exclusive on that one thread.
// Blocking work (journal files, fingerprints, folder checks) runs on the blocking pool.
//
// Usage-limit waits are kept in the `LimitResumes` table the options give (limit_hooks.cpp;
// their resend loop is limit_resume_task.h). Auto-resume of runs cut off by a restart and
// start retries are in auto_resume.cpp and start_retry.cpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chat_doc/chat_doc.h"
#include "engine/accounts/credentials/credential_probe.h"
#include "engine/chats/dochost/host_port.h"
#include "engine/chats/dochost/sessions_port.h"
#include "engine/chats/journal/harness_session.h"
#include "engine/chats/journal/run_journal.h"
#include "engine/chats/sessions/journal_queue.h"
#include "engine/chats/sessions/limit_resume.h"
#include "engine/chats/sessions/live_session.h"
#include "engine/chats/sessions/turn_prompt.h"
#include "engine/error/engine_error.h"
#include "harness/agent_notice.h"
#include "harness/families/harness_registry.h"
#include "registry/chats.h"
#include "registry/handle.h"
#include "registry/sessions.h"
#include "util/cancel_token.h"
#include "util/env.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::sessions {

using SessionRows = std::shared_ptr<const std::vector<registry::Session>>;
using credentials::CredentialProbe;
using harness::HarnessKind;

struct SessionsOptions {
  std::string device_id;
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  std::shared_ptr<run_journal::RunJournal> journal;
  // Session rows and chat rows are written here; absent: nothing is written.
  std::optional<registry::RegistryHandle> registry;
  // Where scratch chats run ("scratch" in the data directory).
  std::filesystem::path scratch_root;
  // The home folder for "~" folders; absent: such folders stay as they are.
  std::optional<std::string> home;
  // The commit-credit hooks folder and whether commit credit is on; absent: off.
  std::optional<std::filesystem::path> commit_hooks_dir;
  std::function<bool()> commit_credit_enabled;
  // Where timing variables and GIT_CONFIG_* are read.
  util::EnvLookup env = util::process_env();
  // The channel the status list is published on; absent: the engine keeps its own.
  std::optional<util::WatchSender<SessionRows>> rows_channel;
  // Called with the chat id, the folder, the command, its output and its error flag after an
  // agent's shell command; absent: nothing.
  std::function<void(const std::string&, const std::string&, const std::string&,
                     const std::optional<std::string>&, bool)>
      command_output_hook;
  // Starts the chat's automatic title from the harness and the prompt (it does nothing while a
  // title of the chat is being written); absent: no automatic titles.
  std::function<void(const std::string&, HarnessKind, const std::string&)> auto_title;
  // The engine's own MCP server entry given to every run that names none; a port of 0: none.
  McpServerSource mcp;
  // Whether a chat is the chat of an automation run; absent: no chat is.
  std::function<bool(const std::string&)> is_automation_chat;
  // Prepares each run's credentials and fingerprints them; absent: nothing is prepared.
  std::shared_ptr<CredentialProbe> credentials;
  // Generated images are copied into `folder` when they lie under `allowed_root`; absent: an
  // agent's generated image is shown as unavailable.
  struct ImageIntake {
    std::filesystem::path folder;
    std::filesystem::path allowed_root;
  };
  std::optional<ImageIntake> image_intake;
  // Called with the chat id, the run's folder and whether the turn is one the previous engine
  // began (an automatic resume) whenever a turn is handed to an agent (a new run or a live
  // session's next turn); it must return at once. Absent: nothing.
  std::function<void(const std::string&, const std::string&, bool)> turn_started;
  // The usage-limit waits; absent: no wait is recorded and nothing is resent.
  std::shared_ptr<LimitResumes> limit_resumes;
};

// A start request (a turn for a chat's session).
struct StartRequest {
  std::string chat_id;
  harness::RunConfig config;
  HarnessKind harness = HarnessKind::Mock;
  std::optional<std::string> message_id;
  std::vector<std::string> images;
  std::optional<std::uint64_t> stop_count_at_dispatch;
  // A resend after a usage limit: its attempt.
  std::optional<std::uint64_t> limit_attempt;
  // The prompt that replaces the message's text when the run resumes the provider's session (a
  // usage-limit resend's or a restart's); a fresh provider session is sent the message itself.
  std::optional<std::string> continuation_prompt;
  // An automatic resume of a turn a restart cut off; the resume ledger is kept for it.
  bool auto_resume = false;
  // A start that retries a failed one (the ledger is kept) and how many transient retries this
  // turn has had, this one included.
  bool is_retry = false;
  std::uint32_t transient_retries = 0;
  bool crash_retry = false;
  // A session started without a turn (a voice orchestrator chat's): no user message, no title,
  // and the session parks at once. `voice_link` rides with it to the adapter.
  bool idle = false;
  std::shared_ptr<harness::voice_link::VoiceLink> voice_link;
};

// What the end of a run tells the usage-limit bookkeeping.
struct RunExit {
  std::string chat_id;
  HarnessKind harness = HarnessKind::Mock;
  bool errored = false;
  bool stopped = false;  // the user stopped it, or the engine's shutdown did
  bool current = false;  // it was still the chat's current run
  // The latest limit signal of the run: present when the agent reported a limit (with its
  // reset time, when known) and nothing of the agent's came after it.
  std::optional<std::optional<std::chrono::system_clock::time_point>> limit;
  // The agent's last error text names a usage limit (an adapter's report of its program's exit
  // names none).
  bool limit_text = false;
  std::optional<std::uint64_t> limit_attempt;  // the resend attempt this run carried
};

struct TurnOutcome {
  static constexpr std::uint8_t Completed = 0, Interrupted = 1, Errored = 2, None = 255;
};

struct RunStart;
class Run;
struct TranscriptMarks;

class SessionsEngine : public dochost::SessionsPort {
 public:
  SessionsEngine(boost::asio::any_io_executor executor, SessionsOptions options);
  ~SessionsEngine() override;
  SessionsEngine(const SessionsEngine&) = delete;
  SessionsEngine& operator=(const SessionsEngine&) = delete;

  // Wiring: the document host's port, which the engine opens and saves chat documents through.
  void wire_doc_host(dochost::HostPort* host) { doc_host_ = host; }
  dochost::HostPort* doc_host() const { return doc_host_; }

  // The engine's stop: sets the shutting-down flag first (later starts are refused), marks every
  // run whose turn is working or awaiting input as cut off by the shutdown (it leaves a shutdown
  // marker so that the next engine resumes it), stops every live session at once and waits for
  // all of them under the one deadline; run tasks still going then are cancelled.
  boost::asio::awaitable<void> shutdown(
      std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));
  // After a sign-out the next engine must not resume this account's turns: the shutdown then
  // gives each running turn a stop marker instead of its shutdown marker. Never set again.
  void clear_resume_after_restart() { resume_after_restart_ = false; }

  // ---- Automatic resume of runs a restart cut off (auto_resume.cpp) ----
  // The start request that sends the chat's cut-off turn again: the chat's last run
  // configuration, else its stored configuration, else the last run's provider session with
  // default settings. None: no run configuration.
  std::optional<StartRequest> resume_request(
      const std::string& chat_id, const std::string& message_id, const std::string& text,
      const std::optional<run_journal::HarnessSession>& last_session);
  // While a chat has a pending resume its status reads as working, so its queue waits for the
  // resumed turn instead of overtaking it.
  void hold_for_resume(const std::string& chat_id, const std::string& message_id);
  void release_resume_hold(const std::string& chat_id, const std::string& message_id);
  // Runs `task` as one of the engine's tasks (it is waited for or cancelled at shutdown).
  void spawn_task(boost::asio::awaitable<void> task, const char* name);

  // ---- dochost::SessionsPort ----
  std::optional<dochost::SessionStatus> session_status(std::string_view chat_id) override;
  std::optional<dochost::LiveSession> live_session(std::string_view chat_id) override;
  boost::asio::awaitable<std::expected<dochost::DeliverOutcome, engine::EngineError>>
  deliver_message(std::string chat_id, std::string prompt, std::optional<std::string> message_id,
                  std::int64_t now_ms) override;
  boost::asio::awaitable<void> mark_turn_start(std::string chat_id,
                                               std::string message_id) override;
  boost::asio::awaitable<std::expected<void, engine::EngineError>> start_turn(
      dochost::TurnRequest request) override;
  std::optional<dochost::RunConfig> last_run_config(std::string_view chat_id) override;
  std::optional<dochost::RunConfig> chat_run_config(std::string_view chat_id,
                                                    std::string_view prompt) override;
  bool needs_restart(std::string_view chat_id, const dochost::RunConfig& config) override;
  void record_stop(std::string_view chat_id) override;
  void record_replacing_stop(std::string_view chat_id) override;
  void interrupt_run(std::string_view chat_id) override;
  boost::asio::awaitable<bool> stop_live_session(std::string chat_id) override;
  boost::asio::awaitable<std::expected<bool, engine::EngineError>> stop_chat_run(
      std::string chat_id) override;
  bool answer_input(std::string_view chat_id, std::string_view request_id,
                    const std::vector<chat_doc::UserInputAnswer>& answers) override;
  void add_stopped_messages(std::string_view chat_id, std::vector<std::string> ids) override;
  dochost::LimitResumeCancel cancel_limit_resume(std::string_view chat_id) override;
  bool limit_resume_holds(std::string_view chat_id) override;
  boost::asio::awaitable<std::expected<void, engine::EngineError>> store_limit_resumes() override;
  bool agent_update_pending(std::string_view family) override;
  bool journaled_since(std::string_view chat_id, std::int64_t since_ms) override;
  bool turn_starting(std::string_view chat_id) override {
    return starting_turns_.contains(chat_id);
  }

  // ---- Events a turn's tools add (published visuals and pages) ----
  // The chat has a live session whose turn is running and not being stopped.
  bool has_running_turn(std::string_view chat_id) const;
  // Hands `event` to the chat's running turn, folded in order with the agent's own events;
  // false when the chat has no running turn.
  bool send_turn_event(std::string_view chat_id, harness::AgentEvent event);

  // ---- The engine's own operations ----
  // Starts or reuses the chat's session for a turn; the id of the session serving it, or an
  // empty text when the start was skipped.
  boost::asio::awaitable<std::expected<std::string, engine::EngineError>> ensure_session(
      StartRequest request);
  // The start task: ensure_session, with a usage-limit wait of another message superseded
  // while the run starts and dropped once it was handed over.
  boost::asio::awaitable<std::expected<std::string, engine::EngineError>> start_task(
      StartRequest request);
  // Stamps the chat row with the git context of the chat's folder `stored` (as a run reads it:
  // a scratch path under the scratch root, "~" the home folder) in one write (sourceContext,
  // branch, checkoutId); a folder outside a checkout or on no branch is not stamped. Never
  // fails: a failure is the warning "conversation source stamp failed" and the start goes on.
  boost::asio::awaitable<void> stamp_conversation_source(std::string chat_id, std::string stored);
  // The voice orchestrator chat's Codex session without a turn, carrying a new voice link; a
  // live session that has one is kept. Its link afterwards: `voice_link`.
  boost::asio::awaitable<std::expected<void, engine::EngineError>> ensure_voice_session(
      std::string chat_id, registry::ChatConfig config, std::string cwd);
  std::shared_ptr<harness::voice_link::VoiceLink> voice_link(std::string_view chat_id) const;
  // None without a live session; else whether its stop was asked for (it is still winding down
  // while it stays in the table).
  std::optional<bool> live_stop_requested(std::string_view chat_id) const;
  // The work the agent of the chat's live session reports still outstanding outside a turn; 0
  // without a live session.
  std::uint64_t live_background_work(std::string_view chat_id) const;

  // Status table. A write by a run task names its run id and is ignored once another run owns
  // the chat's status.
  void set_status(const std::string& chat_id, registry::SessionStatus status, bool force,
                  std::optional<std::string> last_completed_turn, std::uint8_t outcome,
                  const std::string* run_id = nullptr);
  void touch_status(const std::string& chat_id);
  void set_running_subagents(const std::string& chat_id, std::uint32_t count);
  // A finished subagent's transcript as the chat's tool sidecar `name`: rendered on the blocking
  // pool and uploaded to the edge server by a task of the engine that nobody waits for (it ends
  // at the engine's shutdown). Dropped when the document host has no edge server.
  void publish_sink_transcript(const std::string& chat_id, const std::string& name,
                               chat_doc::ChatDocPtr doc);
  // The terminal activity on the chat's session row (a chat without a row gets an idle one);
  // written only when it changed.
  void set_terminal_activity(const std::string& chat_id,
                             std::optional<registry::TerminalActivity> activity);
  std::optional<registry::Session> status_row(std::string_view chat_id) const;
  util::WatchReceiver<SessionRows> status_rows() const { return rows_.subscribe(); }

  std::uint64_t stop_count(std::string_view chat_id) const;
  bool is_live(std::string_view chat_id, std::string_view session_id) const;
  std::size_t live_count() const { return live_.size(); }
  std::size_t running_tasks() const { return tasks_.size(); }

  // Provider sessions.
  struct ProviderSession {
    std::string session_id;
    std::string cwd;
    HarnessKind kind = HarnessKind::Mock;
  };
  void remember_provider_session(const std::string& chat_id, const std::string& session_id,
                                 const std::string& cwd, HarnessKind kind);
  void forget_provider_session(const std::string& chat_id,
                               const std::optional<std::string>& lost_session, HarnessKind kind,
                               const std::string& cwd);
  std::optional<ProviderSession> remembered_provider_session(std::string_view chat_id) const;

  // The chat row's last-message preview.
  void note_last_message(const std::string& chat_id, std::string_view text);

  // Writes the chat's start marker for `message_id`; `armed` when the turn is handed over now,
  // so the chat's next journal line removes it.
  boost::asio::awaitable<void> write_turn_marker(std::string chat_id, std::string message_id,
                                                 bool armed);
  // Journals one event (blocking file write on the pool) and passes it to the listeners;
  // answers once it and every event of the chat handed in before it are written.
  boost::asio::awaitable<std::uint64_t> journal_event(std::string chat_id,
                                                      harness::AgentEvent event);
  // Hands the event to the journal without waiting for its line: for streamed output, which
  // reaches the chat only after `journal_written` (events of a chat keep their order either
  // way).
  void post_journal_event(const std::string& chat_id, harness::AgentEvent event);
  // Returns once every event of the chat handed to the journal so far is written.
  boost::asio::awaitable<void> journal_written(std::string chat_id);
  // Listeners of a chat's journaled events, with their sequence numbers (0 after a failed
  // write). For tests and live tails.
  using JournalListener = std::function<void(const harness::AgentEvent&, std::uint64_t)>;
  void listen_journal(const std::string& chat_id, JournalListener listener);

  // ---- Usage-limit waits (limit_hooks.cpp) ----
  LimitResumes* limit_resumes() const { return options_.limit_resumes.get(); }
  // Refreshes the usage-limit wait on the chat's session row (and its updatedAt).
  void clear_status(const std::string& chat_id);
  // Whether usage-limit resume is on for the chat (its own preference, else the default).
  bool limit_resume_on(std::string_view chat_id) const;
  // Whether the chat may still be resent: a registry, a row hosted here, not archived, on.
  bool limit_still_wanted(std::string_view chat_id) const;
  // The end of a run: removes, records or replaces the chat's wait.
  void classify_exit(const RunExit& exit, chat_doc::ChatDoc& doc);

  const SessionsOptions& options() const { return options_; }
  const std::string& device_id() const { return options_.device_id; }
  boost::asio::any_io_executor executor() const { return executor_; }
  bool shutting_down() const { return shutting_down_; }

 private:
  friend class Run;

  LiveSessionPtr find_live(std::string_view chat_id) const;
  // An update of `kind`'s agent program is under way: its sessions take no new turn and end
  // rather than park, so that the update gets the family's run lock.
  bool update_pending(harness::HarnessKind kind) const;
  // The journal line of `event`; the first one after a turn was handed over takes the start
  // marker's place.
  JournalQueue::Line journal_line(const std::string& chat_id, harness::AgentEvent event);
  // Whether the turn of `message_id` is handed to the chat's live session and not yet taken.
  bool still_pending(const std::string& chat_id, const std::string& message_id) const;
  void tell_journal_listeners(const std::string& chat_id, const harness::AgentEvent& event,
                              std::uint64_t seq) const;
  // Whether the chat's session row says working or awaiting input (a start's claim aside).
  bool row_running(std::string_view chat_id) const;
  void remove_live_if_current(const std::string& chat_id, const std::string& session_id);
  void publish_rows();
  void write_row(const registry::Session& row);
  boost::asio::awaitable<std::expected<std::string, engine::EngineError>> hand_to_live(
      LiveSessionPtr live, StartRequest request, bool apply_live);
  // The chat's open document, for a turn about to be handed over.
  boost::asio::awaitable<std::expected<dochost::OpenChatDocPtr, engine::EngineError>>
  open_chat_document(std::string chat_id);
  // The offer of ensure_session's turn to the chat's live session (ensure_session.cpp): the answer
  // when the live session took the turn; none when there is none or it was stopped to make way for
  // a new one.
  boost::asio::awaitable<std::optional<std::expected<std::string, engine::EngineError>>>
  offer_to_live_session(StartRequest request);
  // The steps of ensure_session (ensure_session.cpp), in their order.
  struct SessionStart;
  // The run's folder, made where the request names none; a skill native to another family is
  // refused.
  boost::asio::awaitable<std::expected<void, engine::EngineError>> place_start(
      StartRequest& request);
  // An automatic resume or resend the chat has moved on from (logged): it starts nothing.
  bool start_moved_on(const StartRequest& request);
  // A message a later Stop cancelled (the cancel is used up): it starts nothing.
  bool cancelled_by_stop(const StartRequest& request);
  // The user's message in the document, the journal's last provider session, the start
  // transcript and the provider switch marker.
  boost::asio::awaitable<std::expected<void, engine::EngineError>> write_user_turn(
      SessionStart& start);
  // The fingerprints of the new session's credentials and program.
  boost::asio::awaitable<void> take_fingerprints(SessionStart& start);
  // The provider session to resume; a resend without one needs its images still there.
  boost::asio::awaitable<std::expected<void, engine::EngineError>> choose_resume(
      SessionStart& start);
  // False when the start gives way (to a session started meanwhile, a Stop, the shutdown, or a
  // family that cannot run), its turn then settled.
  boost::asio::awaitable<bool> pass_start_gate(SessionStart& start);
  boost::asio::awaitable<void> abandon_start(const std::string& chat_id, bool stopped);
  boost::asio::awaitable<void> fail_unrunnable(SessionStart& start);
  // The new live session and its run task; its session id.
  std::string launch_session(SessionStart& start);
  boost::asio::awaitable<void> redispatch_orphans(std::string chat_id,
                                                  std::vector<PendingTurn> turns, HarnessKind kind);
  std::optional<std::string> resume_candidate(
      const std::string& chat_id, HarnessKind kind, const std::string& cwd,
      const std::optional<run_journal::HarnessSession>& scanned, chat_doc::ChatDoc* doc);
  void fail_start(const std::string& chat_id, const std::string& segment_id, chat_doc::ChatDoc* doc,
                  const std::string& error, const std::string* run_id);
  std::expected<void, engine::EngineError> append_user_message(chat_doc::ChatDoc& doc,
                                                               const std::string& message_id,
                                                               const std::string& text,
                                                               std::int64_t at_ms);
  // The chat's last provider session wherever it is kept: remembered here, else the chat row's
  // (its family from the journal when the row names none), else the journal's (`scanned`).
  std::optional<ProviderSession> provider_session_for(
      const std::string& chat_id, const std::optional<run_journal::HarnessSession>& scanned) const;
  // What a chat's starts keep of its transcript, kept for the few chats started last: each holds
  // its chat's last transcript lists, so they are not kept for every chat ever started.
  TranscriptMarks& transcript_marks_for(const std::string& chat_id);
  // `messages`: the entries switch_reading answers under the document's write lock, which the
  // caller holds; `last`: the chat's last provider session (provider_session_for).
  void record_provider_switch(const std::string& chat_id, HarnessKind kind, chat_doc::ChatDoc& doc,
                              const std::vector<chat_doc::SessionMessageEntry>& messages,
                              const std::optional<ProviderSession>& last);
  std::optional<std::string> prepare_prompt(const std::string& chat_id, HarnessKind kind,
                                            const std::string& prompt, bool handover_given,
                                            chat_doc::ChatDoc* doc);
  HarnessKind chat_harness(std::string_view chat_id) const;
  boost::asio::awaitable<std::optional<std::string>> credential_fingerprint(HarnessKind kind);
  harness::RunConfig to_run_config(const dochost::RunConfig& request, std::string prompt) const;

  const boost::asio::any_io_executor executor_;
  const SessionsOptions options_;
  dochost::HostPort* doc_host_ = nullptr;
  util::WatchSender<SessionRows> rows_;

  std::map<std::string, LiveSessionPtr, std::less<>> live_;
  std::map<std::string, registry::Session, std::less<>> status_;
  // The run that owns each chat's status (the latest started session).
  std::map<std::string, std::string, std::less<>> status_owner_;
  std::map<std::string, std::uint64_t, std::less<>> stop_counts_;
  std::map<std::string, std::set<std::string>, std::less<>> cancelled_messages_;
  std::map<std::string, harness::RunConfig, std::less<>> last_configs_;
  // What the starts of the chats started last keep of their transcripts, newest first
  // (transcript_marks_for).
  std::vector<std::pair<std::string, std::shared_ptr<TranscriptMarks>>> transcript_marks_;
  std::map<std::string, ProviderSession, std::less<>> provider_sessions_;
  std::map<std::string, std::set<std::string>, std::less<>> forgotten_sessions_;
  std::set<std::string, std::less<>> lost_session_notices_;
  // The start marker each chat has on disk. Armed once its turn is handed over (started, or
  // steered into the running turn): the chat's next journal line then removes it. Before that
  // the lines are another turn's (the one a send-now stops) and leave it.
  struct StartMark {
    std::string message_id;
    bool armed = false;
  };
  std::map<std::string, StartMark, std::less<>> start_marks_;
  std::map<std::string, std::vector<JournalListener>, std::less<>> journal_listeners_;
  bool shutting_down_ = false;
  bool resume_after_restart_ = true;
  // Chats whose turn start_turn is handing over. Claimed before its first wait and given up
  // once the turn is dispatched (its run's status then says working until the turn's end is
  // folded) or nothing was: while claimed the chat reads as working and no other start begins.
  std::set<std::string, std::less<>> starting_turns_;
  // Chats whose cut-off turn is about to be resumed: chat id to the turn's message id.
  std::map<std::string, std::string, std::less<>> pending_resumes_;
  util::TaskTracker tasks_;
  // Set when there is a journal; its jobs belong to tasks_ and keep what they touch, so a job
  // still running when this engine goes (the queue first, then tasks_) writes every line
  // handed in and reaches neither.
  std::unique_ptr<JournalQueue> journal_queue_;
  // Cancelled when the shutdown begins: sidecar uploads in flight stop.
  util::CancelToken uploads_cancel_;
};

}  // namespace rovedizi::sessions
