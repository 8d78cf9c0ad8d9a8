#pragma once

// Pull-request filters and name patterns: whole-text regular expressions (RE2: linear time, no
// look-around or back-references), the filter match over a pull request's fields, and the "*"
// and "?" wildcards of branch and tag names. Pure and thread-safe.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/automation_labels.h"

namespace re2 {
class RE2;
}

namespace rovedizi::automations::filters {

// The fields a filter reads of one pull request.
struct PullRequestFields {
  std::string author;
  std::string title;
  std::string body;
  std::string base;
  std::string head;
  std::vector<std::string> labels;
  bool draft = false;
  bool merged = false;
  std::string authorAssociation;
};

// A filter's pattern that does not compile, with the regular-expression engine's reason.
struct PatternError {
  std::string pattern;
  std::string reason;
};
// "Invalid pattern <pattern>: <reason>".
std::string to_string(const PatternError& error);

// The pattern wrapped in "^(?:" and ")$".
std::expected<std::shared_ptr<const re2::RE2>, PatternError> compile_pattern(
    std::string_view pattern);

bool matches(const proto::Filter& filter, const PullRequestFields& pr,
             const std::optional<std::string>& login);
bool matches_all(const std::vector<proto::Filter>& filters, const PullRequestFields& pr,
                 const std::optional<std::string>& login);

// Whole-name wildcard match: "*" any run (also "/"), "?" one character, case-sensitive.
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace rovedizi::automations::filters
