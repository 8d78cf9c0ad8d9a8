#pragma once

// The reasoning level and sandbox setting of a run: the shared protocol types, named in this
// namespace for the adapters.

#include "proto/run_settings.h"

namespace rovedizi::harness {

using proto::ReasoningEffort;
using proto::SandboxMode;

}  // namespace rovedizi::harness
