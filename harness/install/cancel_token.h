#pragma once

// Install and update work is cancelled through the shared blocking-work token.

#include <string_view>

#include "util/cancel_token.h"

namespace rovedizi::harness::install {

using util::CancelToken;

// The error text of an install or update stopped by its token.
inline constexpr std::string_view kCancelled = "update cancelled";

}  // namespace rovedizi::harness::install
