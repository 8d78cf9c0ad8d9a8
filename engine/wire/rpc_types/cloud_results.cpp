/*
 * Emits the result writers for the cloud, vault and GitHub records, using the field lists
 * described in their header.
 */
#include "engine/wire/rpc_types/cloud_results.h"

#include "engine/wire/rpc_types/writer_impl.h"

using namespace rovedizi::rpc_types;
ROVEDIZI_RESULT_WRITER(CloudStatus)
ROVEDIZI_RESULT_WRITER(CloudSessions)
ROVEDIZI_RESULT_WRITER(CloudSession)
ROVEDIZI_RESULT_WRITER(CloudUsage)
ROVEDIZI_RESULT_WRITER(VaultStatus)
ROVEDIZI_RESULT_WRITER(GithubDeviceFlow)
ROVEDIZI_RESULT_WRITER(GithubConnectProgress)
