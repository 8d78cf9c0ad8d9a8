// The "owner/name" of a GitHub remote address. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::engine {

// "owner/name" of a GitHub remote address (https, http, scp-style or ssh form), or nothing.
std::optional<std::string> repo_slug(std::string_view remote);

}  // namespace rovedizi::engine
