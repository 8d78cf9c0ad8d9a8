/*
 * Invokes the params reader macro for the chat request types and offers opening_tail, which looks
 * up a single flag directly in the raw JSON.
 */
#include "engine/rpc_types/chat_params.h"

#include "engine/rpc_types/reader_impl.h"

namespace rovedizi::rpc_types {

bool opening_tail(const boost::json::value& params) {
  const auto* object = params.if_object();
  if (!object) return false;
  const auto* tail = object->if_contains("openingTail");
  // Lenient on purpose of the return type: an absent key or a value such as "true" or 1 counts as
  // false and raises no error.
  return tail && tail->is_bool() && tail->get_bool();
}

}  // namespace rovedizi::rpc_types

using namespace rovedizi::rpc_types;
ROVEDIZI_PARAMS_READER(ChatParams)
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
