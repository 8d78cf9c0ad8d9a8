/*
 * Brings up a voice session step by step: `run` checks availability, finds and starts the media
 * host, greets it, takes its SDP offer, trades that for an answer through the app server, and has
 * the host apply the answer and open its devices. Each step is a coroutine returning a value or a
 * `VoiceReason`, and the first failure ends the run with that reason. The order matters, as each
 * step uses what an earlier one produced. The child process goes to a supervisor task as soon as
 * it is started, while the `MediaSession` over its pipes is passed along and finally returned.
 */
#include "harness/codex/realtime/media_session.h"

#include <fstream>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "process/spawn.h"
#include "util/blocking.h"
#include "util/semver.h"
#include "voice_media/keys.h"
#include "voice_media/launcher.h"

namespace rovedizi::harness::codex::realtime {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using MediaSessionPtr = std::shared_ptr<voice_media::MediaSession>;
using RunResult = std::expected<MediaSessionPtr, VoiceReason>;

std::expected<bool, VoiceReason> host_is_new(const fs::path& host) {
  const fs::path manifest = host.parent_path().parent_path() / "manifest.json";
  std::error_code ec;
  // Only a definite absence counts as an old host. If the existence check itself fails, `ec` is
  // set and control goes on to the open, whose failure is reported as `NativeRuntimeUnavailable`.
  if (!fs::exists(manifest, ec) && !ec) return false;
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  std::ostringstream text;
  text << in.rdbuf();
  json::error_code jec;
  json::value body = json::parse(text.str(), jec);
  if (jec) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  // A body that is valid JSON but not an object leaves `version` null and so ends as
  // `Unsupported`, like a missing version.
  const json::object* o = body.if_object();
  const json::value* version = o ? o->if_contains("appVersion") : nullptr;
  if (!version || !version->is_string()) return std::unexpected(VoiceReason::Unsupported);
  auto parsed = util::parse_semver(version->get_string());
  if (!parsed) return std::unexpected(VoiceReason::Unsupported);
  // The bound is inclusive: 0.161.0 gives true, 0.160.9 gives false.
  return *parsed >= *util::parse_semver("0.161.0");
}

namespace {

// Meant as the right side of `||`, which cancels whichever side loses; when the timer wins, the
// outcome's index is 1.
asio::awaitable<void> timeout_after(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits for a hand-off within 30 s; false when it was dropped or the time ran out.
template <class T>
asio::awaitable<const T*> hand_off(std::shared_ptr<util::OnceCell<T>> cell) {
  auto waiting = cell->wait();
  auto timer = timeout_after(std::chrono::seconds(30));
  auto outcome = co_await (std::move(waiting) || std::move(timer));
  // Callers see the same null pointer for a timeout as for a dropped hand-off.
  if (outcome.index() != 0) co_return nullptr;
  co_return std::get<0>(outcome);
}

// A start-up exchange whose transport failure means the host cannot run.
VoiceReason runtime_failure(VoiceReason reason) {
  // Only `Protocol` is rewritten; other reasons pass through unchanged.
  return reason == VoiceReason::Protocol ? VoiceReason::NativeRuntimeUnavailable : reason;
}

// Realtime voice is available with the host, and offers the voice asked for.
asio::awaitable<std::expected<void, VoiceReason>> check_voice(jsonrpc::JsonRpcPeer peer,
                                                              fs::path codex, VoiceContext context,
                                                              std::optional<std::string> voice) {
  auto probing = probe(false, codex, context, peer);
  auto availability = co_await std::move(probing);
  // The probe yields either a reason or the list of voices, so past this line the list is present.
  if (auto* reason = std::get_if<VoiceReason>(&availability)) co_return std::unexpected(*reason);
  const auto& voices = std::get<std::vector<std::string>>(availability);
  // Without a requested voice the list is not consulted, and even an empty one passes.
  if (voice && std::find(voices.begin(), voices.end(), *voice) == voices.end())
    co_return std::unexpected(VoiceReason::Unsupported);
  co_return std::expected<void, VoiceReason>{};
}

// The media host beside the Codex program, whether it passes the newer version gate, and
// its build commit.
struct HostBuild {
  fs::path host;
  // Decides whether `apply_answer` sends a "selection".
  bool is_new = false;
  // Sent to the host in the "hello" message.
  std::string commit;
};

// The three lookups go through `run_blocking` one after another, since they are ordinary blocking
// calls. Each lambda captures its path by value and so does not depend on this frame's variables.
asio::awaitable<std::expected<HostBuild, VoiceReason>> locate_host_build(fs::path codex) {
  auto lookup = [codex] { return voice_media::locate_host(codex); };
  auto host = co_await util::run_blocking(lookup);
  if (!host) co_return std::unexpected(host.error());
  auto gate = [h = *host] { return host_is_new(h); };
  auto is_new = co_await util::run_blocking(gate);
  if (!is_new) co_return std::unexpected(is_new.error());
  auto commit_query = [h = *host] { return voice_media::read_build_commit(h); };
  auto commit = co_await util::run_blocking(commit_query);
  if (!commit) co_return std::unexpected(commit.error());
  co_return HostBuild{std::move(*host), *is_new, std::move(*commit)};
}

// The host, under the session's token, supervised; its media session over its pipes.
asio::awaitable<RunResult> start_host(const fs::path& host, voice_media::MediaToken token,
                                      util::TaskTracker* supervisors) {
  auto command = voice_media::host_environment(host);
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  auto spawned = process::spawn_process(command);
  // A failed spawn means the runtime is unavailable, whereas a started child lacking a pipe is
  // reported as `Protocol` below.
  if (!spawned) co_return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  auto executor = co_await asio::this_coro::executor;
  process::ChildHandle child(executor, spawned->pid);
  if (!spawned->stdin_pipe.valid() || !spawned->stdout_pipe.valid())
    co_return std::unexpected(VoiceReason::Protocol);
  // The supervisor takes over the child here, before any message is exchanged, and gets the same
  // token as the session. `supervisors` is dereferenced unchecked, so it must not be null.
  supervisors->spawn(voice_media::supervise_host(std::move(child), token), "voice host supervisor");
  co_return std::make_shared<voice_media::MediaSession>(executor, std::move(spawned->stdin_pipe),
                                                        std::move(spawned->stdout_pipe), token);
}

// The host greets with its build commit and readies its runtime.
asio::awaitable<std::expected<void, VoiceReason>> ready_runtime(MediaSessionPtr session,
                                                                std::string commit) {
  auto hello = voice_media::request(
      session, json::object{{"type", "hello"}, {"protocol", 1}, {"buildCommit", commit}}, "ready",
      30);
  auto greeted = co_await std::move(hello);
  if (!greeted) co_return std::unexpected(runtime_failure(greeted.error()));
  // Sent only after the host has answered the greeting with "ready".
  auto init = voice_media::request(session, json::object{{"type", "initializeRuntime"}},
                                   "runtimeReady", 30);
  auto initialized = co_await std::move(init);
  if (!initialized) co_return std::unexpected(runtime_failure(initialized.error()));
  co_return std::expected<void, VoiceReason>{};
}

// The host's offer: its SDP.
asio::awaitable<std::expected<std::string, VoiceReason>> host_offer(MediaSessionPtr session) {
  auto transport = voice_media::exchange(session, json::object{{"type", "startTransport"}}, 20);
  auto offered = co_await std::move(transport);
  if (!offered) co_return std::unexpected(offered.error());
  const json::value* type = offered->if_contains("type");
  const json::value* sdp = offered->if_contains("sdp");
  // The null and type tests must come before `get_string`, which in Boost.JSON does not check the
  // value's kind.
  if (!type || !type->is_string() || type->get_string() != "offer" || !sdp || !sdp->is_string() ||
      !voice_media::sdp_length_ok(sdp->get_string().size()))
    co_return std::unexpected(VoiceReason::Protocol);
  co_return std::string(sdp->get_string());
}

// The realtime start with the host's offer, then both hand-offs: the start, and the answer.
asio::awaitable<std::expected<std::string, VoiceReason>> start_realtime(
    jsonrpc::JsonRpcPeer peer, std::string thread_id, std::string offer,
    std::string realtime_session_id, std::optional<std::string> voice,
    std::shared_ptr<std::atomic<bool>> server_session_open, Handoffs handoffs) {
  // Set before the request goes out, because a timeout does not tell whether the server acted on
  // it. The flag stays true on every failure below, so whoever shares it must treat true as "may
  // be open".
  server_session_open->store(true, std::memory_order_release);
  auto params = start_params(thread_id, offer, realtime_session_id, voice);
  auto requesting = jsonrpc::request(peer, "thread/realtime/start", std::move(params));
  auto timer = timeout_after(std::chrono::seconds(30));
  auto requested = co_await (std::move(requesting) || std::move(timer));
  // The index is tested first, as `std::get<0>` would throw if the timer had won.
  if (requested.index() != 0 || !std::get<0>(requested))
    co_return std::unexpected(VoiceReason::Protocol);
  // The request and the two hand-offs each have their own 30 s limit, so this function can take up
  // to about 90 s in all.
  auto waiting_started = hand_off(handoffs.started);
  const bool* started = co_await std::move(waiting_started);
  // Only the arrival of the start counts; the bool it points to is not read.
  if (!started) co_return std::unexpected(VoiceReason::Protocol);
  auto waiting_answer = hand_off(handoffs.answer);
  const std::string* answer = co_await std::move(waiting_answer);
  if (!answer) co_return std::unexpected(VoiceReason::Protocol);
  co_return *answer;
}

// The host applies the answer, then opens its devices (a newer host with a selection).
asio::awaitable<std::expected<void, VoiceReason>> apply_answer(MediaSessionPtr session,
                                                               std::string answer, bool is_new) {
  auto applying = voice_media::request(
      session, json::object{{"type", "applyAnswer"}, {"sdp", answer}}, "transportReady", 20);
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(applied.error());
  json::object open{{"type", "openDevices"}};
  // An empty object is enough for a newer host; an older one gets the message without the key.
  if (is_new) open["selection"] = json::object{};
  auto opening = voice_media::request(session, std::move(open), "devicesOpened", 5);
  auto opened = co_await std::move(opening);
  // Whatever went wrong while opening, the caller sees `DeviceUnavailable`; the step before passes
  // its own reason on.
  if (!opened) co_return std::unexpected(VoiceReason::DeviceUnavailable);
  co_return std::expected<void, VoiceReason>{};
}

}  // namespace

// Parameters are taken by value so that they live in the coroutine's frame across suspensions;
// `supervisors` is the exception and must stay valid.
asio::awaitable<RunResult> run(jsonrpc::JsonRpcPeer peer, std::string thread_id, fs::path codex,
                               VoiceContext context, std::string realtime_session_id,
                               std::optional<std::string> voice,
                               std::shared_ptr<std::atomic<bool>> server_session_open,
                               voice_media::MediaToken token, Handoffs handoffs,
                               util::TaskTracker* supervisors) {
  // Comes first, so an unavailable service or an unknown voice is refused before any host is
  // started.
  auto checking = check_voice(peer, codex, context, voice);
  if (auto checked = co_await std::move(checking); !checked)
    co_return std::unexpected(checked.error());
  auto locating = locate_host_build(codex);
  auto build = co_await std::move(locating);
  if (!build) co_return std::unexpected(build.error());
  // `start_host` takes the path by reference, so `build` has to stay alive until it has been
  // awaited.
  auto starting = start_host(build->host, token, supervisors);
  auto session = co_await std::move(starting);
  if (!session) co_return std::unexpected(session.error());
  auto readying = ready_runtime(*session, build->commit);
  if (auto ready = co_await std::move(readying); !ready) co_return std::unexpected(ready.error());
  auto offering = host_offer(*session);
  auto offer = co_await std::move(offering);
  if (!offer) co_return std::unexpected(offer.error());
  auto realtime = start_realtime(peer, thread_id, std::move(*offer), realtime_session_id, voice,
                                 server_session_open, handoffs);
  auto answer = co_await std::move(realtime);
  if (!answer) co_return std::unexpected(answer.error());
  // Uses the version gate read before the start, so the manifest is not read again.
  auto applying = apply_answer(*session, std::move(*answer), build->is_new);
  if (auto applied = co_await std::move(applying); !applied)
    co_return std::unexpected(applied.error());
  co_return *session;
}

}  // namespace rovedizi::harness::codex::realtime
