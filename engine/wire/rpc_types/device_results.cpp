/*
 * Names the remote access, simulator and computer use records that get a JSON writer, and the
 * remote host params that get a reader.
 */
#include "engine/wire/rpc_types/device_results.h"

#include "engine/wire/rpc_types/reader_impl.h"
#include "engine/wire/rpc_types/writer_impl.h"

using namespace rovedizi::rpc_types;
ROVEDIZI_RESULT_WRITER(RemoteAccessStatus)
ROVEDIZI_RESULT_WRITER(PairingOffer)
ROVEDIZI_PARAMS_READER(AddRemoteHostParams)
ROVEDIZI_PARAMS_READER(RemoveRemoteHostParams)
ROVEDIZI_RESULT_WRITER(SimulatorsState)
ROVEDIZI_RESULT_WRITER(RefreshSimulatorsResult)
ROVEDIZI_RESULT_WRITER(HubDevice)
ROVEDIZI_RESULT_WRITER(ComputerUseState)
