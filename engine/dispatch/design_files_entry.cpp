// The design file methods: ReadDesignAsset, WriteDesignExport and WriteDesignCanvas. Each
// resolves the chat's checkout, runs its file work on a worker thread and waits for it at most
// 6 seconds; a late result is dropped. A bad path is answered as bad params, every other
// failure (a payload over its size limit included) with its display text.
#include <memory>
#include <optional>
#include <string>

#include "engine/checkouts/workspace/design_files.h"
#include "engine/dispatch/design_checkout.h"
#include "engine/dispatch/design_errors.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/workers.h"
#include "engine/dispatch/workspace_target.h"
#include "engine/wire/rpc_types/design_params.h"
#include "engine/wire/rpc_types/engine_results.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/write_result.h"
#include "util/base64.h"
#include "util/blocking.h"

namespace rovedizi::dispatch {

namespace fs = std::filesystem;
namespace design = workspace::design;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

// The limit counts base64 characters, not decoded bytes: four characters carry three bytes, so a
// text of exactly 34,952,540 characters still passes and decodes to at most 26,214,405 bytes.
constexpr std::size_t kExportBase64Limit = 34'952'540;
// Compared with the byte length of the UTF-8 text, so a canvas with many non-ASCII characters
// reaches it with fewer characters. Exactly 1,048,576 bytes is accepted.
constexpr std::size_t kCanvasLimit = 1'048'576;

// Never destroyed: a job stuck on a volume must not hold up anything that ends.
std::shared_ptr<WorkerFamily>& family() {
  // Made on the first call, which the language guards against two threads at once. Only the
  // pointer is static, so no destructor runs at exit; all three handlers share this one family.
  static auto* made =
      new std::shared_ptr<WorkerFamily>(std::make_shared<WorkerFamily>("design-files"));
  return *made;
}

// A bad path is answered as bad params, every other failure as the handler's message.
EngineError error_of(design::DesignFileError error) {
  // Stays empty for everything but a bad path. It is settled before the error is moved from on the
  // return line.
  std::optional<EngineError::Call::Kind> kind;
  if (error.kind() == design::DesignErrorKind::BadPath) kind = EngineError::Call::Kind::BadParams;
  return EngineError::from(design_file_error(std::move(error)), kind);
}

// Refuses unreadable params first, then a chat without a checkout, and only then occupies a worker
// with the file read.
boost::asio::awaitable<RpcReply> read_design_asset(Call call) {
  auto params = rpc_types::read_params<rpc_types::AssetParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto resolving = chat_checkout(call, params->chatId);
  auto root = co_await std::move(resolving);
  if (!root) co_return error_reply(root.error());
  // The job owns copies of the root and the path, because it can outlive this coroutine: after the
  // wait has timed out the read may still be going on.
  WorkerJob job = [root = *root, path = params->path]() -> WorkerResult {
    auto asset = design::read_asset(root, path);
    // Translated inside the job, so that the worker hands back one error type whichever file
    // operation ran.
    if (!asset) return std::unexpected(error_of(asset.error()));
    boost::json::object reply;
    reply["mime"] = asset->content_type;
    reply["base64"] = util::base64_encode(asset->bytes);
    return boost::json::value(std::move(reply));
  };
  auto running = run_named_worker(family(), std::move(job), WorkerUse::DesignAssetRead);
  co_return result_reply(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> write_design_export(Call call) {
  auto params = rpc_types::read_params<rpc_types::ExportParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  // Checked before decoding, so an oversized payload costs neither the decode nor a checkout
  // lookup.
  if (params->base64.size() > kExportBase64Limit)
    co_return error_reply(EngineError::from(
        DesignCallError{DesignCallError::Case::ExportTooLarge, std::nullopt, params->path, {}}));
  auto bytes = util::base64_decode(params->base64);
  // Malformed text is refused before the chat is looked up, so a call with both a bad chat and bad
  // base64 hears about the base64.
  if (!bytes)
    co_return error_reply(EngineError::bad_params("invalid base64: malformed base64 text"));
  auto resolving = chat_checkout(call, params->chatId);
  auto root = co_await std::move(resolving);
  if (!root) co_return error_reply(root.error());
  // The decoded bytes are moved into the job, which spares a second copy of a payload that can
  // exceed 25 million bytes; the path is copied.
  WorkerJob job = [root = *root, path = params->path, bytes = std::move(*bytes)]() -> WorkerResult {
    auto written = design::write_export(root, path, bytes);
    if (!written) return std::unexpected(error_of(written.error()));
    boost::json::object reply;
    // Answers the path that the write reports, which need not be spelled like the requested one.
    reply["path"] = *written;
    return boost::json::value(std::move(reply));
  };
  auto running = run_named_worker(family(), std::move(job), WorkerUse::DesignExportWrite);
  co_return result_reply(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> write_design_canvas(Call call) {
  auto params = rpc_types::read_params<rpc_types::CanvasParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  if (params->text.size() > kCanvasLimit)
    co_return error_reply(EngineError::from(
        DesignCallError{DesignCallError::Case::CanvasTooLarge, std::nullopt, {}, {}}));
  auto resolving = chat_checkout(call, params->chatId);
  auto root = co_await std::move(resolving);
  if (!root) co_return error_reply(root.error());
  // Stays empty when the caller sent no hash, and the write is then told that no earlier content
  // is expected.
  std::optional<std::string> expected;
  if (params->expectedHash) expected = *params->expectedHash;
  WorkerJob job = [root = *root, text = params->text, expected]() -> WorkerResult {
    auto outcome = design::write_canvas(root, text, expected);
    if (!outcome) return std::unexpected(error_of(outcome.error()));
    rpc_types::DesignCanvasWriteResult reply;
    // A canvas that was not written is still a successful reply: the caller has to look at this
    // flag, and finds a hash only if the outcome carries one.
    reply.written = outcome->written;
    if (outcome->content_hash) reply.hash = *outcome->content_hash;
    return json_of(reply);
  };
  auto running = run_named_worker(family(), std::move(job), WorkerUse::DesignCanvasWrite);
  co_return result_reply(co_await std::move(running));
}

}  // namespace

// Takes the call by reference, so the caller must keep it alive until the awaitable has finished;
// the handlers do so by holding the call in their own coroutine frame. Only the chat id of the
// target is set.
boost::asio::awaitable<std::expected<fs::path, EngineError>> chat_checkout(Call& call,
                                                                           std::string chat_id) {
  rpc_types::WorkspaceTarget target;
  target.chatId = std::move(chat_id);
  auto resolving = resolve_workspace_target(call.rpc->core().workspace_files, std::move(target));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return resolved->root;
}

// Resolves a path against the chat's checkout without reading or writing through the worker
// family, and answers it relative to that checkout.
boost::asio::awaitable<std::expected<std::string, EngineError>> check_design_path(
    Call& call, std::string chat_id, std::string path) {
  auto resolving = chat_checkout(call, std::move(chat_id));
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(std::move(root.error()));
  auto job = [root = *root, path = std::move(path)] { return design::resolve_file(root, path); };
  // Holds the result beyond the try block. The inner result tells whether the path was accepted,
  // the optional only whether the job came back.
  std::optional<design::DesignResult<design::ResolvedDesignFile>> checked;
  try {
    auto checking = util::run_blocking(std::move(job));
    checked.emplace(co_await std::move(checking));
  } catch (const std::exception& failure) {
    co_return std::unexpected(EngineError::from(
        DesignCallError{DesignCallError::Case::PathCheckFailed, failure.what(), {}, {}}));
  }
  // Tests the inner result, not the optional: the optional is filled whenever this line is
  // reached, since the catch block returns.
  if (!*checked) co_return std::unexpected(error_of(checked->error()));
  co_return (*checked)->relative;
}

void add_design_file_handlers(HandlerMap& map) {
  map.emplace("ReadDesignAsset", read_design_asset);
  map.emplace("WriteDesignExport", write_design_export);
  map.emplace("WriteDesignCanvas", write_design_canvas);
}

}  // namespace rovedizi::dispatch
