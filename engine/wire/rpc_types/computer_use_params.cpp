/*
 * Emits the readers for the outer computer-use params; the two action records are read as their
 * fields.
 */
#include "engine/wire/rpc_types/computer_use_params.h"

#include "engine/wire/rpc_types/reader_impl.h"

using namespace rovedizi::rpc_types;
ROVEDIZI_PARAMS_READER(LookParams)
ROVEDIZI_PARAMS_READER(SetEnabledParams)
ROVEDIZI_PARAMS_READER(AppParams)
ROVEDIZI_PARAMS_READER(DesktopParams)
ROVEDIZI_PARAMS_READER(ActParams)
ROVEDIZI_PARAMS_READER(AppActParams)
