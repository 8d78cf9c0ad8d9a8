/*
 * Names the engine, settings and design results that get a JSON writer, including a bare list of
 * PageConsoleEntry.
 */
#include "engine/wire/rpc_types/engine_results.h"

#include "engine/wire/rpc_types/writer_impl.h"

using namespace rovedizi::rpc_types;
ROVEDIZI_RESULT_WRITER(EngineInfo)
ROVEDIZI_RESULT_WRITER(MeshSettings)
ROVEDIZI_RESULT_WRITER(CommitCreditSettings)
ROVEDIZI_RESULT_WRITER(DesignConsoleResult)
ROVEDIZI_RESULT_WRITER(std::vector<PageConsoleEntry>)
ROVEDIZI_RESULT_WRITER(DesignCanvasWriteResult)
