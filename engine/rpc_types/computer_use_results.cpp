/*
 * Invokes the result writer macro for the ComputerUseState record.
 */
#include "engine/rpc_types/computer_use_results.h"

#include "engine/rpc_types/writer_impl.h"

using namespace rovedizi::rpc_types;
ROVEDIZI_RESULT_WRITER(ComputerUseState)
