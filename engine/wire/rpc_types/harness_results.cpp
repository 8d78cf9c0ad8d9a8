#include "engine/wire/rpc_types/harness_results.h"

#include "engine/wire/rpc_types/writer_impl.h"

using namespace rovedizi::rpc_types;
ROVEDIZI_RESULT_WRITER(std::vector<HarnessInfo>)
ROVEDIZI_RESULT_WRITER(std::vector<SlashCommand>)
ROVEDIZI_RESULT_WRITER(SkillList)
ROVEDIZI_RESULT_WRITER(std::vector<HarnessUpdateStatus>)
ROVEDIZI_RESULT_WRITER(HarnessUpdateStatus)
ROVEDIZI_RESULT_WRITER(AgentAccountsSnapshot)
ROVEDIZI_RESULT_WRITER(AgentLoginStart)
ROVEDIZI_RESULT_WRITER(AgentLoginPoll)
ROVEDIZI_RESULT_WRITER(RelayAgentLoginCallbackResult)
ROVEDIZI_RESULT_WRITER(HarnessUpdateProgress)
