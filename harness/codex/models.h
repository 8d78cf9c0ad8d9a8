#pragma once

// The Codex model catalog: the nine built-in models, the conversion of "model/list" entries
// (with their service tiers) into `Model` records, the paged discovery over an app server and
// the discovery step that runs it on a short-lived app server of its own.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "harness/harness.h"
#include "harness/jsonrpc/peer.h"

namespace rovedizi::harness::codex {

std::vector<Model> builtin_models();
// "Fast" for "priority" and "fast", "Flex", "Ultra Fast", else the id.
std::string tier_label(const std::string& id);

// One "data" entry of a model/list page; `is_default` is set from "isDefault".
std::optional<Model> model_from_entry(const boost::json::value& entry, bool& is_default);

// initialize, initialized, then model/list pages until the cursor ends.
boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_models(
    jsonrpc::JsonRpcPeer peer, std::filesystem::path executable);

// The discovery step: its own app server (stderr to the null device), 10 s for the exchange,
// the child stopped afterwards with `grace`.
boost::asio::awaitable<HarnessResult<std::vector<Model>>> list_models(
    boost::asio::any_io_executor executor, std::filesystem::path executable,
    std::chrono::milliseconds grace);

// skills/list on a short-lived app server in `cwd` (10 s limit for the whole exchange).
boost::asio::awaitable<HarnessResult<std::vector<SkillInfo>>> discover_skills(
    boost::asio::any_io_executor executor, std::filesystem::path executable,
    std::optional<std::string> cwd, std::chrono::milliseconds grace);
std::vector<SkillInfo> skills_from_reply(const boost::json::value& reply);

}  // namespace rovedizi::harness::codex
