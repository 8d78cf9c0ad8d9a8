#pragma once

// Reading and writing the shared HarnessKind as a record field: read by its own reader (a word, or
// a one-key object whose value is null), written as its wire word.

#include "proto/harness_kind.h"

namespace rovedizi::rpc_types {

// The placeholder a record holds before its harness field is read.
inline constexpr proto::HarnessKind kUnreadHarness = proto::HarnessKind::ClaudeCode;

}  // namespace rovedizi::rpc_types
