// The application-gone watcher: an engine whose installed executable has been removed (the
// application was uninstalled, or its build folder deleted) stops itself once nothing runs,
// rather than living on as an orphan nobody can reach.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace rovedizi::engine {

inline constexpr std::chrono::seconds kAppGonePeriod{30};

// Every `period`, asks `idle` and, when it answers true, looks `path` up in the file system;
// once it is gone and `idle` still answers true, logs "the app is gone; stopping the background
// engine", calls `stop` once and ends. `idle` and `stop` are called on the awaiting task's
// executor.
boost::asio::awaitable<void> stop_when_app_gone(std::filesystem::path path,
                                                std::chrono::milliseconds period,
                                                std::function<bool()> idle,
                                                std::function<void()> stop);

}  // namespace rovedizi::engine
