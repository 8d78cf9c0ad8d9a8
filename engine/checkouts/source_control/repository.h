#pragma once

// Which GitHub repository a checkout belongs to: its remote and branch (git in the checkout
// folder), whether a remote address points at GitHub (ssh host aliases resolved with `ssh -G`),
// and whether a repository the application names is one of its remotes (asking GitHub for the
// current name of a renamed one). Every child goes through the service's runner with its caps
// (git 10 s and 64 KiB, ssh 3 s and 64 KiB); git failures are silent fallbacks.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/source_control/service.h"

namespace rovedizi::source_control {

struct CheckoutRemote {
  std::string toplevel;
  std::string branch;
  std::string headBranch;
  std::vector<std::string> headCandidates;
  std::optional<std::string> upstream;
  std::optional<std::string> remote;
  std::optional<std::string> url;
  std::optional<std::string> host;
  std::optional<std::string> owner;
  std::optional<std::string> repo;
  std::optional<std::string> defaultBranch;
};

// git's trimmed standard output when it succeeded whole and as valid UTF-8.
boost::asio::awaitable<std::optional<std::string>> run_git(CommandRunner& runner,
                                                           std::filesystem::path folder,
                                                           std::vector<std::string> args);

boost::asio::awaitable<std::optional<CheckoutRemote>> origin_url(CommandRunner& runner,
                                                                 std::filesystem::path folder);

// "owner/repo" of a remote address on GitHub (directly or through an ssh host alias).
boost::asio::awaitable<std::optional<std::string>> parse_github_host(CommandRunner& runner,
                                                                     std::string url);

boost::asio::awaitable<std::optional<std::string>> github_repository_for(
    CommandRunner& runner, std::filesystem::path folder);

// The checkout's remote that names `repository` (ignoring case), as the remote spells it, or as
// GitHub names a renamed one.
boost::asio::awaitable<std::optional<std::string>> discover_remotes(SourceControl& service,
                                                                    std::filesystem::path folder,
                                                                    std::string repository);

// GitHub's nameWithOwner of an owner/name (the JSON value found there, null when absent).
boost::asio::awaitable<Answer> lookup_repository(RunnerPtr runner, std::string repository);

}  // namespace rovedizi::source_control
