// The background loops the engine starts once it is ready: the usage-limit resume loop, the
// idle-session settler and the agent update watcher. Test engines that only assemble a core
// start none of them.
//
// Engine-thread call. The loops belong to the core's task tracker, so the core's shutdown
// cancels them; the resume and settle loops also end when the sessions engine's status channel
// closes.
#pragma once

#include "engine/core/assembly/core.h"

namespace rovedizi::engine {

// Starts the loops; a second call does nothing.
void start_watchers(const EngineCorePtr& core);

}  // namespace rovedizi::engine
