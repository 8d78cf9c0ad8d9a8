#pragma once

// Recording panics: an exception nobody caught, or a call to std::terminate, on any thread. The
// report goes to the log as "application panic" with the fields panic (what happened) and
// backtrace (the stack where it was noticed).

#include <exception>
#include <string>

namespace rovedizi::app {

// Installs the terminate handler that reports the panic and then runs the handler installed
// before it (by default the runtime's, which prints the exception and aborts).
void install_panic_hook();

// Logs "application panic" for `error` (null for a terminate without an exception) at error
// level, when that level is enabled.
void report_panic(std::exception_ptr error);

// "panicked: " and what the exception says.
std::string describe_panic(std::exception_ptr error);

}  // namespace rovedizi::app
