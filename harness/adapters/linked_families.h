#pragma once

// The engine's agent families with their adapters linked in: the registry's one list
// (`engine_families`), each family's factory, and where the adapter knows better than a
// program search, its installed probe. Each row's record is the one its adapter answers from,
// so the list never changes its answer when the adapter is built.
//
// The managed installs the adapters call for (an ACP agent's npm adapter, the Cursor SDK)
// come from the install service, which sits above the adapters.
//
// The same adapters' sign-in helpers (harness/sign_in.h), for the sign-ins the engine runs
// outside a chat.

#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "harness/acp/acp_harness.h"
#include "harness/cursor/shim_command.h"
#include "harness/families/harness_registry.h"
#include "harness/sign_in.h"
#include "util/env.h"

namespace rovedizi::harness {

struct AdapterInstalls {
  acp::NpmAdapterHooks npm;
  cursor::ShimInstaller cursor_sdk;
};

std::vector<RegistryFamily> linked_families(boost::asio::any_io_executor executor,
                                            util::EnvLookup env, AdapterInstalls installs);

// Each helper served by its adapter (ACP agents, Antigravity, Claude Code); made once, never
// changed, read from any thread.
const SignInHelpers& linked_sign_in_helpers();

}  // namespace rovedizi::harness
