#pragma once

// The errors of other engine parts that `EngineError` carries, each with its display text, its
// debug form and the displays of its chain of causes (nearest first).

#include <string>
#include <vector>

#include "crdt/doc_error.h"
#include "engine/error/debug_text.h"
#include "engine/error/journal_error.h"
#include "harness/harness_error.h"
#include "store/store_error.h"
#include "sync/edge/access_token_error.h"

namespace rovedizi::engine {

using journal::JournalError;
using sync::edge::AccessTokenError;

using crdt::DocError;
using harness::HarnessError;
using store::StoreError;

std::string inner_display(const AccessTokenError& error);
std::string inner_display(const crdt::DocError& error);
std::string inner_display(const JournalError& error);
std::string inner_display(const StoreError& error);
std::string inner_display(const HarnessError& error);

std::string inner_debug(const AccessTokenError& error, DebugStyle style);
std::string inner_debug(const crdt::DocError& error, DebugStyle style);
std::string inner_debug(const JournalError& error, DebugStyle style);
std::string inner_debug(const StoreError& error, DebugStyle style);
std::string inner_debug(const HarnessError& error, DebugStyle style);

std::vector<std::string> inner_causes(const AccessTokenError& error);
std::vector<std::string> inner_causes(const crdt::DocError& error);
std::vector<std::string> inner_causes(const JournalError& error);
std::vector<std::string> inner_causes(const StoreError& error);
std::vector<std::string> inner_causes(const HarnessError& error);

}  // namespace rovedizi::engine
