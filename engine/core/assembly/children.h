#pragma once

// The engine's side of the child ledger (process/child_ledger.h): what a killed engine
// left is ended before this one starts anything, adopted orphans are reaped while it runs and
// ended at shutdown.

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace rovedizi::engine {

// The ledger's folder under the data folder.
inline constexpr const char* kChildLedgerFolder = "children";

// Under the engine lock, before any child starts: tightens an existing data folder that others
// could read to owner-only (one log line), ends the processes the previous engine recorded and
// opens the ledger for this one. On the pool.
boost::asio::awaitable<void> take_over_children(std::filesystem::path data_dir);

// Reaps adopted orphans once a second until cancelled. A task of the core.
boost::asio::awaitable<void> reap_orphans_task();

// Ends the adopted orphans still alive; the last step of the core's shutdown.
boost::asio::awaitable<void> end_orphans();

}  // namespace rovedizi::engine
