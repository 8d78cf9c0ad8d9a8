#pragma once

// Cursor's models, from the shim's models mode: one {"ev":"models","items":[...]} line, or a
// fatal frame. Besides the models it yields the ids whose default variant runs in Max Mode.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness/cursor/shim_command.h"
#include "harness/harness.h"

namespace rovedizi::harness::cursor {

struct ModelListing {
  std::vector<Model> models;
  // Set when the listing had "items": the ids whose default variant is in Max Mode.
  std::optional<std::set<std::string>> max_mode;
};

// Reads the models mode's output given its raw exit status: a fatal frame's message first, then
// a failed exit, then the first models frame. Errors are protocol errors. `max_mode` is filled
// whenever a models frame with "items" is found, even when the models themselves are empty.
HarnessResult<std::vector<Model>> read_models_output(
    std::string_view output, int raw_status, std::optional<std::set<std::string>>& max_mode);

// Runs `command` with "models" (stdin empty, PATH from the program's folder) for at most
// `limit`, and never past `deadline`, and reads its answer. A listing still running then is
// "cursor models probe timed out", its process group killed and the shim reaped before this
// returns.
boost::asio::awaitable<HarnessResult<ModelListing>> list_models(
    ShimCommand command, std::chrono::milliseconds limit = std::chrono::seconds(15),
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace rovedizi::harness::cursor
