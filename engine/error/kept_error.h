#pragma once

// The engine's name for `util::KeptError` (util/kept_error.h): a failure of another module of
// the engine, kept as that module's own error value until it is shown.

#include "util/kept_error.h"

namespace rovedizi::engine {

using util::KeptError;
using util::ShownByDisplay;
using util::ShownByToString;
using util::ShownError;

}  // namespace rovedizi::engine
