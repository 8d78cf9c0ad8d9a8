// The Cloud machine's session checkout, run once when the core of a Cloud machine is
// assembled: a woken machine keeps its checkout; a fresh one clones the chat's repository (four
// attempts) and puts the working tree on the chat's own branch. Every step is recorded in the
// machine's setup steps, which end marked ended whatever the outcome, also when the task is
// dropped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "engine/accounts/cloud_setup/cloud_setup.h"
#include "engine/core/runner/machine_description.h"

namespace rovedizi::runner {

struct CheckoutSettings {
  CloudMachineSpec spec;
  // The repository as shown: "owner/name" for a GitHub remote, else the URL as given.
  std::string display_name;
  cloud_setup::CloudSetupPtr steps;
  // The GitHub credentials step; its answer is the reason GitHub is not usable, if any.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> github_step;
  // The wait after the first failed clone; doubled after each further failure.
  std::chrono::milliseconds first_retry_delay = std::chrono::seconds(2);
};

// Why the checkout of a fresh machine failed: the checkout's parent folder could not be made, or
// every clone attempt failed.
struct CheckoutError {
  enum class Case {
    ParentNotMade,  // the operating system's reason, alone
    CloneFailed,    // "couldn't clone <repository>: <last attempt's failure>" and, when GitHub
                    // was not usable, " (no GitHub access: <note>)"
  };
  Case what = Case::CloneFailed;
  // ParentNotMade; CloneFailed: set when the last attempt's git could not be started.
  std::error_code error;
  std::string repository;                // CloneFailed
  std::string git_said;                  // CloneFailed: the last attempt's standard error, trimmed
  std::optional<std::string> no_github;  // CloneFailed: why GitHub was not usable
};

std::string to_string(const CheckoutError& error);

// Success, or why the checkout failed (also logged, and the failed step's note).
boost::asio::awaitable<std::expected<void, CheckoutError>> session_checkout(
    CheckoutSettings settings);

}  // namespace rovedizi::runner
