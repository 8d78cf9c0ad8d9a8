#pragma once

// The ACP agents' error answers an adapter must tell apart, read from the answer's JSON-RPC
// code and, where an agent says it only in words, from its own wording (kept in the tables of
// refusals.cpp). Pure and thread-safe.

#include <cstdint>

#include "harness/harness_error.h"
#include "proto/harness_kind.h"

namespace rovedizi::harness {
using proto::HarnessKind;
}

namespace rovedizi::harness::acp {

// The code an ACP agent answers with when it needs a sign-in first.
inline constexpr std::int64_t kAuthRequiredCode = -32000;

// True when `error` is the agent's answer that it needs a sign-in.
bool auth_required(const HarnessError& error);

// True when `error` is the agent's answer to session/load or session/resume that it no longer
// has the session: codes -32002 and -32601, "session not found", "unknown session", "no such
// session", and for Grok "path not found" together with "fs_not_found".
bool session_gone(HarnessKind kind, const HarnessError& error);

}  // namespace rovedizi::harness::acp
