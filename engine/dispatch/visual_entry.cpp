// PublishVisual: a visual script checked by a dry run on a bounded share of the blocking pool,
// stored in the upload cache and shown in the chat's running turn. The call's cancellation and the
// engine's shutdown reach the running script, which then ends at its next clock read with nothing
// written.
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "engine/chats/sessions/sessions_engine.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/method_params.h"
#include "engine/dispatch/visual_store.h"
#include "engine/registry_replica/uploads.h"
#include "engine/wire/rpc_types/design_params.h"
#include "harness/agent_event.h"
#include "util/blocking.h"
#include "util/utf8.h"
#include "util/uuid.h"
#include "visual/assets.h"
#include "visual/run.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

constexpr std::size_t kTitleChars = 200;
constexpr const char* kVisualNeedsTurn =
    "This chat has no running turn on this device; show_visual only works from inside a turn.";

// Dry runs take at most this many pool threads at once; more wait their turn, so scripts,
// however slow, never hold the threads the app's calls and the shutdown need.
constexpr std::size_t kRunsAtOnce = 2;

util::PoolShare& dry_runs() {
  // Never destroyed, like the pool it shares: a run may still end during static destruction.
  static auto* share = new util::PoolShare(kRunsAtOnce);
  return *share;
}

// The run's outcome, filled by the pool thread.
struct VisualJob {
  std::atomic<bool> done{false};
  std::expected<StoredVisual, VisualError> outcome =
      std::unexpected(VisualError{VisualError::Case::Cancelled, {}, {}});
};

asio::awaitable<RpcReply> publish_visual(Call call) {
  auto params = read_method_params<"PublishVisual">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  const std::string title = std::string(util::first_chars(util::trim(params->title), kTitleChars));
  if (title.empty()) co_return error_reply(EngineError::bad_params("title is empty"));
  if (util::is_blank(params->script) || params->script.size() > visual::kScriptLimit)
    co_return error_reply(EngineError::bad_params("script must be 1 to 262144 bytes"));
  // A chat without a running turn has nowhere to show the visual: nothing is checked or run.
  // The turn is asked again when the visual is handed over, since it may end meanwhile.
  auto& core = call.rpc->core();
  auto sessions = core.sessions;
  auto uploads = core.uploads;
  if (!sessions || !uploads || !sessions->has_running_turn(params->chatId))
    co_return error_reply(EngineError::refused(kVisualNeedsTurn));
  const std::string id = "v:" + util::new_uuid();
  auto assets = visual::validate_visual_assets(params->assets->entries);
  if (!assets) co_return error_reply(EngineError::bad_params(visual::to_string(assets.error())));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto job = std::make_shared<VisualJob>();
  const auto folder = uploads->root();
  dry_runs().post(
      [job, stop, folder, id, script = std::move(params->script), assets = std::move(*assets)] {
        job->outcome = run_visual_script(folder, id, script, assets, stop);
        job->done.store(true, std::memory_order_release);
      });
  // The run is waited for to its end, also when the call is cancelled: a stopped run writes
  // nothing, and a finished one is removed again.
  bool cancelled = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!job->done.load(std::memory_order_acquire)) {
    if (core.visuals_cancelled->load()) stop->store(true);
    timer.expires_after(std::chrono::milliseconds(10));
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited == asio::error::operation_aborted && !cancelled) {
      cancelled = true;
      stop->store(true);
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  auto stored = std::move(job->outcome);
  if (cancelled) {
    if (stored) {
      auto remove = [folder, id] { remove_visual_files(folder, id); };
      auto removing = util::run_blocking(std::move(remove));
      co_await std::move(removing);
    }
    co_return error_reply(EngineError::from(VisualError{VisualError::Case::Cancelled, {}, {}}));
  }
  if (!stored) co_return error_reply(EngineError::from(std::move(stored.error())));
  harness::AgentEvent event{harness::event::Visual{id, stored->path.string(), title}};
  if (!sessions->send_turn_event(params->chatId, std::move(event))) {
    auto remove = [folder, id] { remove_visual_files(folder, id); };
    auto removing = util::run_blocking(std::move(remove));
    co_await std::move(removing);
    co_return error_reply(EngineError::refused(kVisualNeedsTurn));
  }
  json::object reply;
  reply["id"] = id;
  reply["title"] = title;
  reply["checkedInteractions"] = stored->checked_interactions;
  json::array printed;
  for (auto& line : stored->printed) printed.emplace_back(std::move(line));
  reply["printed"] = std::move(printed);
  co_return RpcReply::value(std::move(reply));
}

}  // namespace

void add_visual_handlers(HandlerMap& map) {
  map.emplace("PublishVisual", publish_visual);
}

}  // namespace rovedizi::dispatch
