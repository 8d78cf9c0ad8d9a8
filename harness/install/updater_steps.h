#pragma once

// Steps the harness updater's checks and its update run share.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/harness_kind.h"

namespace rovedizi::harness::install::detail {

// The arguments that make a family's program print its version.
std::vector<std::string> version_args(proto::HarnessKind kind);

// Whether `path` is a regular file, looked at on the pool.
boost::asio::awaitable<bool> file_exists(std::filesystem::path path);

}  // namespace rovedizi::harness::install::detail
