#pragma once

// The diff methods: GetCheckoutDiff (a checkout's diff by mode), GetCheckoutFileDiffText (one
// file's old and new text, only while the checkout still yields the named diff) and
// DiscardWorkingTree (the guarded discard of a chat's checkout). Each answers its typed result or
// the error the call answers with. Engine-thread coroutines; nothing is kept between calls.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/diffs/service.h"
#include "engine/error/engine_error.h"
#include "engine/wire/rpc_types/repo_params.h"
#include "engine/wire/rpc_types/workspace_params.h"
#include "engine/wire/rpc_types/workspace_results.h"
#include "registry/registry.h"

namespace rovedizi::diff_sync {

struct DiffHandles {
  DiffSyncServicePtr service;
  std::string device_id;
  std::shared_ptr<registry::SharedRegistry> registry;
  // True while the chat's agent is working or awaiting input.
  std::function<bool(std::string_view chat_id)> agent_active;
};

// A diff failure is a DiffError, a checkout that does not resolve the repositories' own error,
// each held whole (`kept_if<DiffError>()`, `kept_if<repos::RepoError>()`).
template <class T>
using Handled = std::expected<T, engine::EngineError>;

struct DiscardResult {
  bool ok = true;
  std::string checksum;
};

boost::asio::awaitable<Handled<rpc_types::CheckoutDiff>> get_checkout_diff(
    DiffHandles handles, rpc_types::GetCheckoutDiffRequest params);

boost::asio::awaitable<Handled<rpc_types::CheckoutFileDiffText>> get_file_diff_text(
    DiffHandles handles, rpc_types::GetCheckoutFileDiffTextRequest params);

boost::asio::awaitable<Handled<DiscardResult>> discard_working_tree(
    DiffHandles handles, rpc_types::DiscardWorkingTreeParams params);

}  // namespace rovedizi::diff_sync
