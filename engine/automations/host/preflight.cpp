/*
 * Turns one configured check into a Verdict of run, skip, items or error. run_preflight picks the
 * handler by the type the variant holds: two handlers ask git or gh, and the third runs a shell
 * script that exchanges files with it and passes its output to read_output. Failures travel as a
 * PreflightError and become text in to_string. Nothing is remembered here between calls: the
 * new-commits check compares against the state in Inputs and reports what it saw in Verdict::seen
 * without storing it.
 */
#include "engine/automations/host/preflight.h"

#include <algorithm>
#include <system_error>

#include <boost/json/object.hpp>

#include "engine/automations/filters.h"
#include "engine/automations/host/pr_query.h"
#include "engine/automations/host/proc.h"
#include "util/atomic_file.h"
#include "util/git_name.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::automations::preflight {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using Case = PreflightError::Case;

Verdict error(PreflightError failure) {
  // Fields are filled by position, so changing the order of Verdict's members means changing this
  // and skip too.
  return Verdict{Verdict::Kind::Error, {}, {}, {}, std::move(failure)};
}
Verdict error(Case which) {
  return error(PreflightError{which, {}, {}});
}
Verdict skip(std::string text) {
  return Verdict{Verdict::Kind::Skip, std::move(text), {}, {}, {}};
}

Verdict no_new_commits(const NoNewCommits& check, const Inputs& in) {
  // The branch set on the check wins over watch_ref, and HEAD is the last resort. This exact
  // spelling is also the seenShas key, so "main" and "refs/heads/main" have separate entries.
  std::string ref = check.branch ? *check.branch : in.watch_ref.value_or("HEAD");
  // The branch comes from the automation's settings: never an option, only a revision.
  if (auto refused = util::refuse_git_name("read", ref))
    return error({Case::Refused, std::move(*refused), {}});
  // The ^{commit} suffix peels an annotated tag to its commit and makes git fail on anything that
  // does not lead to one.
  auto out = proc::git("git", {"rev-parse", "--verify", "--end-of-options", ref + "^{commit}"},
                       in.project_folder, 20s);
  if (!out) return error({Case::ReadRef, ref, std::move(out.error())});
  std::string commit(util::trim(*out));
  auto seen = in.state.seenShas.find(ref);
  // A ref with no entry counts as new, so its first check runs. The test is inequality, not
  // ancestry: a branch moved back to an older commit also runs.
  if (seen != in.state.seenShas.end() && seen->second == commit)
    return skip("no new commits on " + short_ref(ref) + " since the last run");
  Verdict run;
  run.seen = std::make_pair(ref, commit);
  return run;
}

// Runs as soon as one open pull request passes the filters, and skips if none does. A failed query
// is an error, not a skip.
Verdict no_open_prs(const NoOpenPrsMatching& check, const Inputs& in) {
  if (!in.github_repo) return error(Case::NoRepository);
  auto pulls = triggers::fetch_pull_requests(*in.github_repo);
  if (!pulls) return error({Case::PullRequests, {}, std::move(pulls.error())});
  const auto login = triggers::gh_viewer_login();
  for (const auto& [number, pr] : *pulls) {
    if (pr.open && filters::matches_all(check.filters, triggers::filter_fields(pr), login))
      return Verdict{};
  }
  return skip("no open pull requests match");
}

// The script learns its file paths from environment variables. Its state file sits outside the
// preflight folder's per-run files and carries over between runs, while the event and last-runs
// files are rewritten each time.
Verdict script(const ScriptPreflight& s, const Inputs& in) {
  const fs::path dir = in.automation_folder / "preflight";
  const fs::path event_file = dir / "event.json";
  const fs::path runs_file = dir / "last-runs.json";
  const fs::path output_file = dir / "output.json";
  const fs::path state_file = in.automation_folder / "preflight-state.json";
  std::error_code ec;
  util::create_private_dirs(dir, ec);
  if (ec) return error({Case::Files, {}, ec});
  if (auto w = util::write_file_atomic(event_file, util::json_pretty(in.event), 0600); !w)
    return error({Case::Files, {}, w.error()});
  if (auto w = util::write_file_atomic(runs_file, encode_last_runs(in.last_runs), 0600); !w)
    return error({Case::Files, {}, w.error()});
  // Written only when absent, so a first run finds an empty JSON object and later runs keep what
  // the script stored.
  if (!fs::exists(state_file, ec)) {
    if (auto w = util::write_file_atomic(state_file, "{}", 0600); !w)
      return error({Case::Files, {}, w.error()});
  }
  // Without this, a script that writes nothing would be judged by the previous run's output. A
  // file that does not exist leaves ec clear, so a first run passes.
  fs::remove(output_file, ec);
  if (ec) return error({Case::Files, {}, ec});
  // A timeout of 0 becomes 1 second, and 900 becomes 600.
  const auto seconds = std::clamp<std::uint32_t>(s.timeoutSecs, 1, 600);
  proc::Command command{"sh", {"-c", s.command}, in.project_folder, {}};
  command.env = {{"EVENT_FILE", event_file.string()},
                 {"STATE_FILE", state_file.string()},
                 {"LAST_RUNS_FILE", runs_file.string()},
                 {"OUTPUT_FILE", output_file.string()}};
  auto ran = proc::run_command(command, std::chrono::seconds(seconds), "preflight");
  if (!ran) return error({Case::Script, {}, std::move(ran.error())});
  auto state_size = fs::file_size(state_file, ec);
  // Checked before the output is read, so an oversized state discards even a valid answer. Exactly
  // 65536 bytes still passes. If the size cannot be read, for example because the script deleted
  // the file, the check is passed over.
  if (!ec && state_size > 65536) {
    (void)util::write_file_atomic(state_file, "{}", 0600);
    return error(Case::StateTooLarge);
  }
  auto output = util::read_file(output_file);
  if (!output) return error(Case::NoOutput);
  return read_output(*output, s.maxItems);
}

}  // namespace

std::string to_string(const PreflightError& error) {
  // Gives the text of whichever lower error is held, or an empty string when there is none.
  auto cause = [&error]() -> std::string {
    if (const auto* code = std::get_if<std::error_code>(&error.cause)) return code->message();
    if (const auto* json = std::get_if<util::JsonReadError>(&error.cause)) return json->message;
    if (const auto* tool = std::get_if<proc::ToolRunError>(&error.cause))
      return proc::to_string(*tool);
    if (const auto* pulls = std::get_if<triggers::PrQueryError>(&error.cause))
      return triggers::to_string(*pulls);
    return {};
  };
  switch (error.which) {
    case Case::Refused:
      return error.words;
    case Case::ReadRef:
      return "can't read " + error.words + ": " + cause();
    case Case::NoRepository:
      return "the project has no GitHub repository";
    case Case::PullRequests:
    case Case::Files:
    case Case::Script:
      return cause();
    case Case::StateTooLarge:
      return "STATE_FILE grew past 64 KiB and was reset";
    case Case::NoOutput:
      return "the script wrote nothing to OUTPUT_FILE";
    case Case::NotJson:
      return "OUTPUT_FILE is not JSON: " + cause();
    case Case::NeedsRunOrItems:
      return "OUTPUT_FILE needs run or items";
    case Case::ItemsNotList:
      return "items must be a list";
    case Case::ItemWithoutId:
      return "every item needs an id";
  }
  return {};
}

// "refs/remotes/origin/main" becomes "origin/main"; a ref with neither prefix, such as
// "refs/tags/v1", comes back whole.
std::string short_ref(std::string_view ref) {
  if (ref.starts_with("refs/heads/")) return std::string(ref.substr(11));
  if (ref.starts_with("refs/remotes/")) return std::string(ref.substr(13));
  return std::string(ref);
}

Verdict read_output(std::string_view text, std::uint32_t max_items) {
  auto parsed = util::json_parse(text);
  if (!parsed) return error({Case::NotJson, {}, std::move(parsed.error())});
  if (!parsed->is_object()) return error(Case::NeedsRunOrItems);
  const auto& o = parsed->get_object();
  // items takes precedence over run: with {"items": [], "run": true} the verdict is a skip.
  if (const auto* items = o.if_contains("items")) {
    if (!items->is_array()) return error(Case::ItemsNotList);
    // A limit of 0 becomes 1, and 80 becomes 50.
    const std::size_t n = std::clamp<std::uint32_t>(max_items, 1, 50);
    Verdict verdict;
    verdict.kind = Verdict::Kind::Items;
    for (const auto& element : items->get_array()) {
      // Elements past the limit are not validated. With a limit of 2, a bad third element goes
      // unnoticed, but a bad second one discards the first and fails the whole output.
      if (verdict.items.size() >= n) break;
      const auto* e = element.if_object();
      if (!e) return error(Case::ItemWithoutId);
      std::string id;
      const auto* raw_id = e->if_contains("id");
      // Strings are trimmed and numbers become their JSON text, so " 42 " and 42 give the same id.
      // A blank string, null or boolean is refused. Duplicate ids are kept.
      if (raw_id && raw_id->is_string() && !util::trim(raw_id->get_string()).empty()) {
        id = std::string(util::trim(raw_id->get_string()));
      } else if (raw_id && raw_id->is_number()) {
        id = util::json_compact(*raw_id);
      } else {
        return error(Case::ItemWithoutId);
      }
      // Missing and null both give an empty version; a string is kept untrimmed, and other values
      // become compact JSON text.
      std::string version;
      if (const auto* v = e->if_contains("version"); v && !v->is_null())
        version = v->is_string() ? std::string(v->get_string()) : util::json_compact(*v);
      json::object item;
      item["id"] = id;
      item["version"] = version;
      const auto* vars = e->if_contains("vars");
      // Unlike a bad id, vars that are missing or not an object are replaced by an empty object.
      // Other keys of the element are dropped.
      item["vars"] = vars && vars->is_object() ? *vars : json::value(json::object());
      verdict.items.push_back(std::move(item));
    }
    if (verdict.items.empty()) return skip("the script found no items");
    return verdict;
  }
  const auto* run = o.if_contains("run");
  // Only a real JSON boolean counts: "true" or 1 is an error.
  if (!run || !run->is_bool()) return error(Case::NeedsRunOrItems);
  if (run->get_bool()) return Verdict{};
  const auto* reason = o.if_contains("reason");
  return skip(reason && reason->is_string() ? std::string(reason->get_string())
                                            : std::string("the script said not to run"));
}

Verdict run_preflight(const Preflight& preflight, const Inputs& in) {
  if (const auto* n = std::get_if<NoNewCommits>(&preflight)) return no_new_commits(*n, in);
  if (const auto* p = std::get_if<NoOpenPrsMatching>(&preflight)) return no_open_prs(*p, in);
  // std::get throws if the variant holds another type, so a new kind of preflight needs its own
  // branch above.
  return script(std::get<ScriptPreflight>(preflight), in);
}

std::string Verdict::reason() const {
  // An Error verdict without a stored error falls back to text.
  return kind == Kind::Error && error ? to_string(*error) : text;
}

}  // namespace rovedizi::automations::preflight

namespace rovedizi::automations::triggers {

std::optional<std::string> repo_of_project(const ProjectInfo& project) {
  // The configured value wins and is returned as stored: trimming serves only the blank test, and
  // the shape check below covers only gh's answer.
  if (project.githubRepo && !util::trim(*project.githubRepo).empty()) return project.githubRepo;
  auto out = proc::gh({"repo", "view", "--json", "nameWithOwner", "--jq", ".nameWithOwner"},
                      project.folder, std::chrono::seconds(20));
  if (!out) return std::nullopt;
  // Only an owner and a name, each not empty, with exactly one "/" between them.
  std::string repo(util::trim(*out));
  const auto slash = repo.find('/');
  // "/name" fails on position 0, "owner/" on the end test, and "a/b/c" on the second slash; empty
  // output has no slash at all.
  if (slash == std::string::npos || slash == 0 || slash + 1 == repo.size() ||
      repo.find('/', slash + 1) != std::string::npos)
    return std::nullopt;
  return repo;
}

}  // namespace rovedizi::automations::triggers
