#pragma once

// Running an automation's preflight once for an event: the new-commits check through git, the
// open-pull-requests check through gh, or the user's script through sh with its event, state,
// last-runs and output files in the automation's folder. Every failure is an error verdict.
// Blocking: call on the pool.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "engine/automations/automation.h"
#include "engine/automations/defs_file.h"
#include "engine/automations/host/pr_query.h"
#include "engine/automations/host/proc.h"
#include "engine/automations/run_record.h"
#include "engine/automations/validation.h"
#include "util/json_read.h"

namespace rovedizi::automations::preflight {

// Why a preflight could not decide, with the lower error kept whole. Texts are written by
// `to_string`.
struct PreflightError {
  enum class Case {
    Refused,          // the branch name's refusal: its words
    ReadRef,          // "can't read <ref>: <git's error>"
    NoRepository,     // "the project has no GitHub repository"
    PullRequests,     // the pull-request query's error
    Files,            // the system's error on the script's files
    Script,           // the script's run failure
    StateTooLarge,    // "STATE_FILE grew past 64 KiB and was reset"
    NoOutput,         // "the script wrote nothing to OUTPUT_FILE"
    NotJson,          // "OUTPUT_FILE is not JSON: <the reader's error>"
    NeedsRunOrItems,  // "OUTPUT_FILE needs run or items"
    ItemsNotList,     // "items must be a list"
    ItemWithoutId,    // "every item needs an id"
  };
  Case which = Case::NoOutput;
  std::string words;  // Refused: the refusal; ReadRef: the ref
  std::variant<std::monostate, std::error_code, util::JsonReadError, proc::ToolRunError,
               triggers::PrQueryError>
      cause = {};
};

std::string to_string(const PreflightError& error);

struct Verdict {
  enum class Kind { Run, Skip, Items, Error } kind = Kind::Run;
  std::string text;  // a Skip verdict's reason
  boost::json::array items;
  std::optional<std::pair<std::string, std::string>> seen;  // (ref, commit) of a run verdict
  std::optional<PreflightError> error;                      // an Error verdict's error

  // The skip reason, or the error's text.
  std::string reason() const;
};

struct Inputs {
  std::string project_folder;
  std::optional<std::string> github_repo;  // "owner/name"
  std::filesystem::path automation_folder;
  AutomationState state;
  std::optional<std::string> watch_ref;
  boost::json::value event;
  std::vector<AutomationRun> last_runs;  // newest first
};

Verdict run_preflight(const Preflight& preflight, const Inputs& inputs);
// The output protocol of a script: {"items": [...]} or {"run": bool, "reason": text}.
Verdict read_output(std::string_view text, std::uint32_t max_items);
// The ref without "refs/heads/" or else "refs/remotes/".
std::string short_ref(std::string_view ref);

}  // namespace rovedizi::automations::preflight

namespace rovedizi::automations::triggers {

// The project's GitHub repository ("owner/name"): the space row's, else what gh reads from the
// folder's remote; none when gh cannot tell. Blocking.
std::optional<std::string> repo_of_project(const ProjectInfo& project);

}  // namespace rovedizi::automations::triggers
