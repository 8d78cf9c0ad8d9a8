// What the engine core starts for people away from the application: the self-updater (built
// by the assembly with the engine's idle check, its first check 20 seconds after assembly, a
// check at every sign-in change, stopped by the shutdown) and the desktop banner task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "update/updater.h"
#include "util/env.h"

namespace rovedizi::engine {

struct EngineCore;

// Any chat session working or waiting for input.
bool has_active_work(const EngineCore& core);
// No active work and no terminal open. Engine thread.
bool idle_check(const EngineCore& core);

// Builds the updater into `core`, starts its policy task and the sign-in watch.
void start_self_update(const std::shared_ptr<EngineCore>& core, std::string feed_base,
                       util::EnvLookup env);

// Whether the application is in the foreground: a viewport of it focused within 45 seconds.
std::function<bool()> foreground_check(const std::shared_ptr<EngineCore>& core);

// Starts the banner task when desktop notifications are available in this process.
void start_banners(const std::shared_ptr<EngineCore>& core);

// Ends the policy task and its restart, cancelling its requests; the status streams end.
boost::asio::awaitable<void> stop_self_update(std::shared_ptr<EngineCore> core);

}  // namespace rovedizi::engine
