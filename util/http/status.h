#pragma once

// An HTTP status as error texts show it. Pure and thread-safe.

#include <string>

namespace rovedizi::util::http {

// "404 Not Found": the code and its standard reason phrase (the code alone for one without).
std::string status_text(long status);

}  // namespace rovedizi::util::http
