// The design broker methods (DesignOpen, DesignScreenshot, DesignConsole, DesignSelection,
// DesignReport, DesignRespond, WatchDesignRequests) and the HTML page methods (PublishHtml,
// PreviewHtml). Requests reach the application through the core's design broker; pages are
// stored in the upload cache. Other devices never get here (the device-only gate refuses them).
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>

#include "engine/chats/dochost/page_file.h"
#include "engine/chats/dochost/turn_handoff.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/devices/design/broker.h"
#include "engine/devices/design/page_checks.h"
#include "engine/dispatch/design_checkout.h"
#include "engine/dispatch/design_errors.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/method_params.h"
#include "engine/registry_replica/uploads.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "engine/wire/rpc_types/design_params.h"
#include "engine/wire/rpc_types/engine_results.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/write_result.h"
#include "harness/agent_event.h"
#include "util/blocking.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using design::DesignErrorKind;
using design::DesignRequest;
using design::DesignRequestKind;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

// A page height rounded up to a whole number; a height past what 64 bits hold is the largest
// they do, and one that is no number, or not above 0, is 0.
std::uint64_t whole_height(float height) {
  const double up = std::ceil(static_cast<double>(height));
  if (!(up > 0)) return 0;
  constexpr double kPastLargest = 18446744073709551616.0;  // 2^64
  if (up >= kPastLargest) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

constexpr std::size_t kTitleChars = 200;
constexpr std::uint32_t kPreviewMinWidth = 240;
constexpr std::uint32_t kPreviewMaxWidth = 1600;
constexpr const char* kHtmlNeedsTurn =
    "This chat has no running turn on this device; show_html only works from inside a turn.";

RpcReply design_refusal(DesignCallError::Case which,
                        std::optional<std::string> reason = std::nullopt) {
  return error_reply(EngineError::from(DesignCallError{which, std::move(reason), {}, {}}));
}

// The surface is not there to answer: no app connected, or none answered in time.
RpcReply unavailable(DesignCallError::Case which) {
  return error_reply(
      EngineError::from(DesignCallError{which, {}, {}, {}}, EngineError::Call::Kind::Unavailable));
}

RpcReply empty_reply() {
  return RpcReply::value(json::object{});
}

design::DesignBroker* broker_of(const Call& call) {
  return call.rpc->core().design.get();
}

bool has_image(const rpc_types::DesignResponse& answer) {
  return answer.base64 && !answer.base64->empty() && answer.width && answer.height;
}

json::object image_reply(const rpc_types::DesignResponse& answer) {
  json::object reply;
  reply["mime"] = answer.mime ? *answer.mime : std::string("image/png");
  reply["base64"] = *answer.base64;
  reply["width"] = *answer.width;
  reply["height"] = *answer.height;
  return reply;
}

boost::asio::awaitable<RpcReply> design_open(Call call) {
  auto params = read_method_params<"DesignOpen">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto* broker = broker_of(call);
  if (!broker) co_return unavailable(DesignCallError::Case::NoBroker);
  const bool canvas = params->canvas && *params->canvas;
  std::optional<std::string> path;
  if (params->path && !util::is_blank(*params->path)) {
    auto checking = check_design_path(call, params->chatId, *params->path);
    auto checked = co_await std::move(checking);
    if (!checked) co_return error_reply(checked.error());
    path = std::move(*checked);
  } else if (!canvas) {
    co_return error_reply(EngineError::bad_params("A design path is required (or canvas: true)"));
  }
  DesignRequest request;
  request.requestId = design::new_request_id();
  request.chatId = params->chatId;
  request.kind = DesignRequestKind::open;
  request.path = std::move(path);
  if (canvas) request.canvas = true;
  if (params->viewport) request.viewport = *params->viewport;
  // The broker is gone if the core shut down while the path was checked.
  broker = broker_of(call);
  if (!broker || !broker->open(std::move(request)))
    co_return unavailable(DesignCallError::Case::DesignNotConnected);
  co_return empty_reply();
}

boost::asio::awaitable<RpcReply> design_screenshot(Call call) {
  auto params = read_method_params<"DesignScreenshot">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto* broker = broker_of(call);
  if (!broker) co_return unavailable(DesignCallError::Case::NoBroker);
  // The given path (a blank one counts as none), checked; without one the page loaded in the
  // pane when it still passes the check, else none: the pane then captures what it shows.
  std::optional<std::string> path;
  if (params->path && !util::is_blank(*params->path)) {
    auto checking = check_design_path(call, params->chatId, *params->path);
    auto checked = co_await std::move(checking);
    if (!checked) co_return error_reply(checked.error());
    path = std::move(*checked);
  } else if (auto loaded = broker->pages().open_design_path(params->chatId)) {
    auto checking = check_design_path(call, params->chatId, std::move(*loaded));
    auto checked = co_await std::move(checking);
    if (checked) path = std::move(*checked);
  }
  // The broker is gone if the core shut down while the path was checked.
  broker = broker_of(call);
  if (!broker) co_return unavailable(DesignCallError::Case::NoBroker);
  DesignRequest request;
  request.requestId = design::new_request_id();
  request.chatId = params->chatId;
  request.kind = DesignRequestKind::screenshot;
  request.path = std::move(path);
  if (params->viewport) request.viewport = *params->viewport;
  if (params->fullPage) request.fullPage = *params->fullPage;
  auto rendering = broker->render_page(std::move(request));
  auto answer = co_await std::move(rendering);
  if (!answer) {
    co_return unavailable(answer.error() == DesignErrorKind::NotConnected
                              ? DesignCallError::Case::DesignNotConnected
                              : DesignCallError::Case::NoAnswer);
  }
  if (!answer->ok)
    co_return design_refusal(DesignCallError::Case::DesignNotRendered, answer->error);
  if (!has_image(*answer)) co_return design_refusal(DesignCallError::Case::DesignWithoutImage);
  co_return RpcReply::value(image_reply(*answer));
}

boost::asio::awaitable<RpcReply> design_console(Call call) {
  auto params = read_method_params<"DesignConsole">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto* broker = broker_of(call);
  if (!broker) co_return unavailable(DesignCallError::Case::NoBroker);
  const bool clear = params->clear && *params->clear;
  co_return record_reply(broker->pages().page_console(params->chatId, clear));
}

boost::asio::awaitable<RpcReply> design_selection(Call call) {
  auto params = read_method_params<"DesignSelection">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto* broker = broker_of(call);
  if (!broker) co_return unavailable(DesignCallError::Case::NoBroker);
  json::object reply;
  if (auto selection = broker->pages().page_selection(params->chatId))
    reply["selection"] = std::move(*selection);
  co_return RpcReply::value(std::move(reply));
}

boost::asio::awaitable<RpcReply> design_report(Call call) {
  auto params = rpc_types::read_params<rpc_types::DesignReport>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto* broker = broker_of(call);
  if (!broker) co_return unavailable(DesignCallError::Case::NoBroker);
  if (auto refused =
          broker->pages().parse_report(params->chatId, params->kind, std::move(params->body)))
    co_return error_reply(EngineError::bad_params(std::move(*refused)));
  co_return empty_reply();
}

boost::asio::awaitable<RpcReply> design_respond(Call call) {
  auto params = rpc_types::read_params<rpc_types::DesignResponse>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto* broker = broker_of(call);
  if (!broker) co_return unavailable(DesignCallError::Case::NoBroker);
  broker->respond(std::move(*params));
  co_return empty_reply();
}

// One WatchDesignRequests call: its own receiver of the request channel. It holds the service
// (and so the core and its broker) while it streams.
class DesignRequestStream final : public rpc::RpcStream {
 public:
  DesignRequestStream(EngineRpcPtr rpc, std::unique_ptr<design::DesignBroker::Receiver> receiver)
      : rpc_(std::move(rpc)), receiver_(std::move(receiver)) {}
  boost::asio::awaitable<std::optional<json::value>> next() override {
    auto receiving = receiver_->next();
    auto request = co_await std::move(receiving);
    if (!request) co_return std::nullopt;
    co_return json::value(design::request_item(*request));
  }

 private:
  EngineRpcPtr rpc_;
  std::unique_ptr<design::DesignBroker::Receiver> receiver_;
};

boost::asio::awaitable<RpcReply> watch_design_requests(Call call) {
  auto* broker = broker_of(call);
  if (!broker) co_return unavailable(DesignCallError::Case::NoBroker);
  auto receiver = broker->watch_requests();
  co_return RpcReply::stream(
      std::make_unique<DesignRequestStream>(std::move(call.rpc), std::move(receiver)));
}

// ---- HTML pages ----

struct StoredPage {
  std::filesystem::path path;
  std::size_t bytes = 0;
};

// The page file itself is the page writer's (dochost/page_file.h): its name, its temporary and
// the error of a failed final move are the same for every page the engine stores.
std::expected<StoredPage, EngineError> store_html_page(const std::filesystem::path& root,
                                                       const std::string& id,
                                                       const std::string& html) {
  auto written = dochost::write_page_file(root, id, html);
  if (!written) return std::unexpected(std::move(written.error()));
  return StoredPage{std::filesystem::path(*written), html.size()};
}

boost::asio::awaitable<RpcReply> publish_html(Call call) {
  auto params = read_method_params<"PublishHtml">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  const std::string title = std::string(util::first_chars(util::trim(params->title), kTitleChars));
  if (title.empty()) co_return error_reply(EngineError::bad_params("title is empty"));
  if (auto checked = design::check_page_html(params->html); !checked)
    co_return error_reply(checked.error());
  auto sessions = call.rpc->core().sessions;
  auto uploads = call.rpc->core().uploads;
  // A turn counts while the sessions engine holds it and its run is working or awaiting input.
  auto in_turn = [&] {
    return sessions->has_running_turn(params->chatId) &&
           dochost::is_chat_running(*sessions, params->chatId);
  };
  if (!sessions || !uploads || !in_turn())
    co_return error_reply(EngineError::bad_params(kHtmlNeedsTurn));
  const std::string id = "h:" + util::new_uuid();
  auto job = [root = uploads->root(), id, html = std::move(params->html)] {
    return store_html_page(root, id, html);
  };
  auto storing = util::run_blocking(std::move(job));
  auto stored = co_await std::move(storing);
  if (!stored) co_return error_reply(std::move(stored.error()));
  harness::AgentEvent event{harness::event::HtmlPage{id, stored->path.string(), title}};
  if (!in_turn() || !sessions->send_turn_event(params->chatId, std::move(event))) {
    auto path = stored->path;
    auto remove = [path] {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    };
    auto removing = util::run_blocking(std::move(remove));
    co_await std::move(removing);
    co_return error_reply(EngineError::bad_params(kHtmlNeedsTurn));
  }
  json::object reply;
  reply["id"] = id;
  reply["title"] = title;
  reply["bytes"] = stored->bytes;
  co_return RpcReply::value(std::move(reply));
}

boost::asio::awaitable<RpcReply> preview_html(Call call) {
  auto params = read_method_params<"PreviewHtml">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  if (auto checked = design::check_page_html(params->html); !checked)
    co_return error_reply(checked.error());
  if (params->width && (*params->width < kPreviewMinWidth || *params->width > kPreviewMaxWidth))
    co_return error_reply(EngineError::bad_params("width must be 240 to 1600 CSS px"));
  if (params->appearance && !design::is_appearance(*params->appearance))
    co_return error_reply(EngineError::bad_params("appearance must be light or dark"));
  auto* broker = broker_of(call);
  if (!broker) co_return unavailable(DesignCallError::Case::NoBroker);
  DesignRequest request;
  request.requestId = design::new_request_id();
  request.chatId = params->chatId;
  request.kind = DesignRequestKind::htmlPreview;
  request.html = std::move(params->html);
  if (params->width) request.width = *params->width;
  if (params->appearance) request.appearance = *params->appearance;
  auto rendering = broker->render_page(std::move(request));
  auto answer = co_await std::move(rendering);
  if (!answer) {
    co_return design_refusal(answer.error() == DesignErrorKind::NotConnected
                                 ? DesignCallError::Case::PreviewNotConnected
                                 : DesignCallError::Case::NoAnswer);
  }
  if (!answer->ok) co_return design_refusal(DesignCallError::Case::PageNotRendered, answer->error);
  if (!has_image(*answer) || !answer->contentHeight)
    co_return design_refusal(DesignCallError::Case::PreviewWithoutImage);
  auto reply = image_reply(*answer);
  reply["contentHeight"] = whole_height(*answer->contentHeight);
  auto console = design::trim_preview_console(
      answer->console ? std::move(*answer->console) : std::vector<rpc_types::PageConsoleLine>{});
  auto written = rpc_types::write_result(console);
  if (!written) co_return RpcReply::error(to_rpc_error(written.error()));
  reply["console"] = rpc_types::result_value(*written);
  co_return RpcReply::value(std::move(reply));
}

}  // namespace

void add_design_handlers(HandlerMap& map) {
  map.emplace("DesignOpen", design_open);
  map.emplace("DesignScreenshot", design_screenshot);
  map.emplace("DesignConsole", design_console);
  map.emplace("DesignSelection", design_selection);
  map.emplace("DesignReport", design_report);
  map.emplace("DesignRespond", design_respond);
  map.emplace("WatchDesignRequests", watch_design_requests);
  map.emplace("PublishHtml", publish_html);
  map.emplace("PreviewHtml", preview_html);
}

}  // namespace rovedizi::dispatch
