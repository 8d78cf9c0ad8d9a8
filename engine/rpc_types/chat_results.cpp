/*
 * Invokes the result writer macro for the chat, title, import status and model results, including
 * two vector types.
 */
#include "engine/rpc_types/chat_results.h"

#include "engine/rpc_types/writer_impl.h"

using namespace rovedizi::rpc_types;
ROVEDIZI_RESULT_WRITER(Chat)
ROVEDIZI_RESULT_WRITER(std::vector<Chat>)
ROVEDIZI_RESULT_WRITER(RegenerateChatTitleResult)
ROVEDIZI_RESULT_WRITER(TitleSettings)
ROVEDIZI_RESULT_WRITER(LocalImportStatusResult)
ROVEDIZI_RESULT_WRITER(std::vector<Model>)
