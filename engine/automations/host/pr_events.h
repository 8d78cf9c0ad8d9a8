#pragma once

// What happened to one pull request between two polls: a pure comparison of the freshly fetched
// record with the copy kept from the previous poll, listed as events with stable ids (the same
// change seen again gives the same id) and short labels.

#include <optional>
#include <string>
#include <string_view>

#include "engine/automations/host/trigger_reports.h"

namespace rovedizi::automations::triggers {

// The first seven characters, or the whole text when shorter.
std::string short_sha(std::string_view sha);
// True when the id is among neither the previous copy's comments nor its review comments.
bool is_new_comment(const PullRequest& previous, std::string_view id);

// The pull request with its events, or none when nothing happened. A pull request seen for the
// first time fires only opened (open, not a draft) and merged; everything else is its baseline.
std::optional<PrEntry> derive_pr_events(const PullRequest& pr, const PrSnapshot& snapshot,
                                        const std::optional<std::string>& viewer);

}  // namespace rovedizi::automations::triggers
