// The engine core: the handles every call reads (dispatch/engine_handles.h) and what only the
// assembly and the shutdown touch. The assembly (assemble.h) builds it once; the shutdown
// (shutdown.h) brings it to rest.
//
// Engine-thread object, shared: the boot's core slot, every EngineRpc and every running call
// hold it. Parts that a workspace or a platform lacks are absent, and the code that would reach
// them takes the path the absence calls for.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "engine/core/instance/engine_lock.h"
#include "engine/dispatch/engine_handles.h"
#include "store/maintenance.h"
#include "util/cancel_token.h"
#include "util/task_tracker.h"

namespace rovedizi::source_control {
class ChangeRequestStore;
}  // namespace rovedizi::source_control

namespace rovedizi::engine {

struct SpacesLoop;

using dispatch::CommitCreditSettings;
using dispatch::DeviceRoom;

// {"enabled": bool} or [bool]; a missing member, a repeated one or any read failure is false.
bool read_commit_credit_enabled(const std::filesystem::path& file);

struct EngineCore : dispatch::EngineHandles {
  using EngineHandles::EngineHandles;

  std::optional<instance::EngineLock> lock;  // taken out by the boot's stop
  // The store's start-up reclaim; stopped and waited for at shutdown.
  store::ReclaimJob reclaim;
  // The pull-request board's cache of first pages, opened on first use.
  std::shared_ptr<source_control::ChangeRequestStore> pull_requests;
  bool shut_down = false;
  // The spaces loop (spaces_loop.h): started by the assembly, stopped by the shutdown.
  std::shared_ptr<SpacesLoop> spaces;
  // The shutdown could not store every chat document: the process exits non-zero.
  bool documents_unsaved = false;
  bool watchers_started = false;  // start_watchers (watchers.h) ran
  // What the shutdown stops of those loops before the rest of the core's tasks: the usage-limit
  // resume task's stop token, and the tasks of the idle-session and pull-request settlers (0:
  // none started).
  util::CancelToken limit_resume_stop;
  util::TaskTracker::TaskId idle_settler = 0;
  util::TaskTracker::TaskId pull_request_settler = 0;
};

using EngineCorePtr = std::shared_ptr<EngineCore>;

}  // namespace rovedizi::engine
