#pragma once

// How the end of a task by an exception is logged, for the task tracker and for anything else
// that runs a task on behalf of outside input: one line naming the task and what ended it.

#include <exception>
#include <string_view>

namespace rovedizi::util {

// What is logged for a task that ended by a cancelled wait (how a task learns of its stop): a
// debug line, or nothing, for tasks that routinely end so.
enum class CancelLog { Debug, Silent };

// Logs "util: task <name> failed: <what>" as a warning, or, when `error` is a cancelled wait,
// "util: task <name> cancelled" at debug level unless `cancelled` is Silent. Nothing for a null
// `error`. Any thread.
void log_task_failure(std::string_view name, std::exception_ptr error,
                      CancelLog cancelled = CancelLog::Debug);

}  // namespace rovedizi::util
