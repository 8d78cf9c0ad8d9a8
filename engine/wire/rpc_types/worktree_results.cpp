/*
 * Explicitly instantiates `write_result` for the six types below, so other translation units can
 * link to these writers.
 */
#include "engine/wire/rpc_types/worktree_results.h"

#include "engine/wire/rpc_types/writer_impl.h"

using namespace rovedizi::rpc_types;
ROVEDIZI_RESULT_WRITER(TerminalInfo)
ROVEDIZI_RESULT_WRITER(ProjectActionRun)
ROVEDIZI_RESULT_WRITER(CreateWorktreeResult)
ROVEDIZI_RESULT_WRITER(WorktreeSettingsResult)
ROVEDIZI_RESULT_WRITER(ProjectActionsResult)
ROVEDIZI_RESULT_WRITER(TakeProjectActionSetupResult)
