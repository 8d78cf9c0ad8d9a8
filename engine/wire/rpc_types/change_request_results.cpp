/*
 * Expands the result writer macro for the five types that can be written as a whole result.
 */
#include "engine/wire/rpc_types/change_request_results.h"

#include "engine/wire/rpc_types/writer_impl.h"

using namespace rovedizi::rpc_types;
ROVEDIZI_RESULT_WRITER(ChangeRequestPage)
ROVEDIZI_RESULT_WRITER(ChangeRequestComment)
ROVEDIZI_RESULT_WRITER(ChangeRequestActor)
ROVEDIZI_RESULT_WRITER(ChangeRequestCi)
ROVEDIZI_RESULT_WRITER(ChangeRequestRepository)
