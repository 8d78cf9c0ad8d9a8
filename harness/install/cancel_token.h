#pragma once

// Install and update work is cancelled through the shared blocking-work token.

#include "util/cancel_token.h"

namespace rovedizi::harness::install {

using util::CancelToken;

}  // namespace rovedizi::harness::install
