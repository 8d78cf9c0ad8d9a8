/*
 * Reads the parts of chat request params that need handling of their own. AgentOrigin::from_json
 * reports a bad shape as an error, while opening_tail and sandbox_cap look at the raw params and
 * cannot fail: they fall back to a fixed answer for each unexpected shape.
 */
#include "engine/wire/rpc_types/chat_params.h"

#include "engine/wire/rpc_types/reader_impl.h"
#include "util/json_fields.h"

namespace rovedizi::rpc_types {

std::expected<AgentOrigin, ParamsError> AgentOrigin::from_json(const boost::json::value& value) {
  namespace jf = util::json_fields;
  auto object = jf::as_object(value, "struct AgentOrigin");
  if (!object) return std::unexpected(ParamsError{std::move(object.error().message)});
  auto device = jf::req_string(**object, "deviceId");
  if (!device) return std::unexpected(ParamsError{std::move(device.error().message)});
  auto chat = jf::opt_string(**object, "chatId");
  // An absent chatId is not an error: the check passes and the optional inside stays empty. Only a
  // value of the wrong type ends here.
  if (!chat) return std::unexpected(ParamsError{std::move(chat.error().message)});
  AgentOrigin origin;
  origin.device_id = std::move(*device);
  origin.chat_id = std::move(*chat);
  return origin;
}

bool opening_tail(const boost::json::value& params) {
  const auto* object = params.if_object();
  if (!object) return false;
  const auto* tail = object->if_contains("openingTail");
  // The type is tested before get_bool, so the string "true" or the number 1 gives false.
  return tail && tail->is_bool() && tail->get_bool();
}

std::optional<std::string> sandbox_cap(const boost::json::value& params) {
  const auto* object = params.if_object();
  const auto* cap = object ? object->if_contains("sandboxCap") : nullptr;
  if (!cap || cap->is_null()) return std::nullopt;
  // A value that is not a string still yields an engaged optional, so the caller sees a cap and
  // not the absence of one.
  return cap->is_string() ? std::string(cap->get_string()) : std::string();
}

}  // namespace rovedizi::rpc_types

using namespace rovedizi::rpc_types;
// Each type listed has a record_name and a member description in the header; AgentOrigin has
// neither and is read through its from_json.
ROVEDIZI_PARAMS_READER(ChatParams)
ROVEDIZI_PARAMS_READER(WatchPreviewsParams)
ROVEDIZI_PARAMS_READER(SetViewportFocusParams)
ROVEDIZI_PARAMS_READER(ForkParams)
ROVEDIZI_PARAMS_READER(QueueMessageParams)
ROVEDIZI_PARAMS_READER(AttachmentTransfer)
ROVEDIZI_PARAMS_READER(QueueCommandParams)
ROVEDIZI_PARAMS_READER(RelayCommandParams)
ROVEDIZI_PARAMS_READER(FetchToolBlobParams)
ROVEDIZI_PARAMS_READER(QueuedMessageParams)
ROVEDIZI_PARAMS_READER(BeginQueuedMessageEditParams)
ROVEDIZI_PARAMS_READER(RenewQueuedMessageEditParams)
ROVEDIZI_PARAMS_READER(FinishQueuedMessageEditParams)
