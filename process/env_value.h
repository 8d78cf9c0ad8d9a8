#pragma once

// The harness's name for util's lookup of a value that must be set and not empty, taken as raw
// bytes.

#include "util/env.h"

namespace rovedizi::process {

using util::env_nonempty;

}  // namespace rovedizi::process
