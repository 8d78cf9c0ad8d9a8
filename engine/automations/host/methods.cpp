/*
 * Carries out the calls that save, switch, delete, propose, test and read automations and their
 * runs. Each call is a coroutine that hands its file and database work to a blocking job through
 * on_pool and resumes with the result. Definitions are edited inside change_defs callbacks, which
 * repeat any lookup that may have gone stale since the call began. After a definition changes, the
 * call rebuilds the snapshot that readers see and, where scheduling may be affected, wakes the
 * host. Direct saves and approved proposals both pass through save_blocking, so they meet the same
 * checks.
 */
#include "engine/automations/host/methods.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/automations/host/method_error.h"
#include "engine/automations/host/preflight.h"
#include "engine/automations/prompt_files.h"
#include "engine/automations/validation.h"
#include "store/fault_points.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::automations {

namespace fs = std::filesystem;
namespace json = boost::json;
using MethodFail = std::unexpected<MethodError>;
using MethodCase = MethodError::Case;
using Status = proto::AutomationRunStatus;

namespace {

// Each lambda holds its own copy of `host` and asks the hooks only when the validator calls it, so
// the lookups stay usable after this function returns.
ValidationLookups lookups_of(const AutomationHostPtr& host) {
  ValidationLookups lookups;
  lookups.project_of = [host](const std::string& id) { return host->hooks().project_of(id); };
  lookups.chat_info = [host](const std::string& id) { return host->hooks().chat_info(id); };
  return lookups;
}

// An automation with no sandbox set does not count as full access.
bool full_access(const Automation& a) {
  return a.action.sandbox && *a.action.sandbox == "danger-full-access";
}

// The save procedure; blocking. `stored_defs` tells whether the definition reached the file, which
// it can have done even when the answer is an error (the secrets write after it failed). With
// `approving`, the id of the waiting change being approved, that change leaves the list in the
// same write as the definition, or the save is refused when it no longer waits.
std::expected<Automation, MethodError> save_blocking(const AutomationHostPtr& host, Automation a,
                                                     bool confirm, bool& stored_defs,
                                                     const std::string* approving = nullptr) {
  // Cleared first so that every early return below reports that nothing was written.
  stored_defs = false;
  // One instant serves validation, both timestamps and lastCheck, so they agree within a single
  // save.
  const Instant now = host->now();
  std::optional<Automation> stored;
  // A filled id means an update and must already exist, so a caller cannot pick the id of a new
  // automation; an empty id means a new one.
  if (!a.id.empty()) {
    stored = host->find_automation(a.id);
    if (!stored) return MethodFail(MethodError::refused(MethodCase::AutomationNotFound));
  }
  // Confirmation is asked for on the step into full access, not on each save. A new automation
  // with it needs `confirm`, and so does a stored one gaining it, but editing one that already has
  // it goes through without.
  if (full_access(a) && !confirm && !(stored && full_access(*stored)))
    return MethodFail(MethodError::refused(MethodCase::FullAccessUnconfirmed));
  if (auto valid = validate_automation(a, now, lookups_of(host)); !valid)
    return MethodFail(MethodError::invalid(valid.error()));
  if (stored) {
    // The stored creation time replaces whatever the caller sent.
    a.createdAt = stored->createdAt;
  } else {
    // The id has to be set before the secrets are looked up and saved below, since both go by
    // a.id.
    a.id = new_record_id("aut_");
    a.createdAt = now;
  }
  a.updatedAt = now;
  // Tool secrets live apart: the definition keeps each key with the empty text.
  ToolSecrets old_secrets = tool_secrets_of(host->secrets(), a.id);
  // Built afresh from the tools in the new definition. With TOKEN stored as "x" for a tool,
  // sending TOKEN as "" keeps "x", sending " y " stores "y", and leaving the key out drops it from
  // this map. Old values are found by tool name, so a renamed tool starts without them.
  ToolSecrets secrets;
  for (auto& tool : a.tools) {
    for (auto& [key, value] : tool.env) {
      std::string trimmed(util::trim(value));
      if (!trimmed.empty()) {
        secrets[tool.name][key] = trimmed;
      } else if (auto t = old_secrets.find(tool.name); t != old_secrets.end()) {
        if (auto k = t->second.find(key); k != t->second.end()) secrets[tool.name][key] = k->second;
      }
      value.clear();
    }
    // The definition is stored with `ready` off; mark_tools_ready runs at the end on the copy that
    // is returned, after the write.
    tool.ready = false;
  }
  // Captures by reference, so it must be called only after a.id and `secrets` have their final
  // values.
  auto store_secrets = [&]() -> std::expected<void, MethodError> {
    if (auto saved = host->save_secrets(a.id, tool_secrets_value(secrets)); !saved)
      return MethodFail(MethodError::failed(std::move(saved.error())));
    return {};
  };
  // An approval's secrets are written first: once its one write has stored the automation and
  // removed the change, nothing is left that can fail and leave the change answered as waiting.
  // (A proposal carries no secret, so these are the ones stored for its tools before.)
  if (approving) {
    if (auto saved = store_secrets(); !saved) return MethodFail(saved.error());
  }
  // The callback may drop the pending change and then still refuse, for a deleted automation or a
  // full list. It therefore relies on change_defs storing nothing when the callback returns an
  // error.
  auto changed = host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
    if (approving && std::erase_if(defs.pending,
                                   [&](const PendingChange& c) { return c.id == *approving; }) == 0)
      return MethodFail(MethodError::refused(MethodCase::ChangeNotPending));
    auto* existing = proto::find_automation(defs.automations, a.id);
    // Read in the change: the automation may have been turned off or deleted since it was
    // looked up, and a deleted one is not brought back.
    if (stored && !existing)
      return MethodFail(MethodError::refused(MethodCase::AutomationNotFound));
    // Must be worked out before the assignment below overwrites the old `enabled`.
    const bool turning_on = existing && !existing->enabled && a.enabled;
    if (existing) {
      *existing = a;
    } else {
      // The limit applies to additions only: with 99 stored the new one becomes the 100th, with
      // 100 it is refused, and existing ones can still be edited.
      if (defs.automations.size() >= 100)
        return MethodFail(MethodError::refused(MethodCase::TooManyAutomations));
      defs.automations.push_back(a);
    }
    // Indexing creates the state of a new automation. lastCheck is set when it has none or when
    // the automation goes from off to on; any other edit keeps it, so saving a new name does not
    // move the point from which checks count.
    auto& state = defs.state[a.id];
    if (!state.lastCheck || turning_on) state.lastCheck = now;
    return {};
  });
  if (!changed) return MethodFail(changed.error());
  // Set before the remaining secrets write, so save_automation refreshes the snapshot even if that
  // write fails.
  stored_defs = true;
  if (!approving) {
    if (auto saved = store_secrets(); !saved) return MethodFail(saved.error());
  }
  mark_tools_ready(a, tool_secrets_of(host->secrets(), a.id));
  return a;
}

// Takes the callable by value so that it lives in the coroutine's frame while the blocking call
// runs, and gives back the callable's own result type.
template <class F>
auto on_pool(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  co_return co_await util::run_blocking(std::move(f));
}

}  // namespace

// Applies a JSON patch in which null removes a key, objects merge key by key and anything else,
// arrays included, replaces the old value whole. For example {"a":1,"b":{"c":2,"d":3}} patched
// with {"a":null,"b":{"c":5}} gives {"b":{"c":5,"d":3}}. A patch therefore cannot set a key to
// null.
json::value merge_patch(json::value target, const json::value& patch) {
  if (!patch.is_object()) return patch;
  if (!target.is_object()) target = json::object();
  auto& t = target.get_object();
  for (const auto& [key, value] : patch.get_object()) {
    if (value.is_null()) {
      t.erase(key);
    } else {
      // A missing key starts as null and still goes through the recursion, so nulls nested in the
      // patch are stripped too: {"x":{"y":null}} on an empty object gives {"x":{}}.
      json::value current = t.contains(key) ? t.at(key) : json::value(nullptr);
      t[key] = merge_patch(std::move(current), value);
    }
  }
  return target;
}

Answer<Automation> save_automation(AutomationHostPtr host, Automation automation, bool confirm) {
  // Shared because the job is moved away to run, while this coroutine reads the flag once the job
  // is done.
  auto stored = std::make_shared<bool>(false);
  auto job = [host, automation = std::move(automation), confirm, stored]() mutable {
    return save_blocking(host, std::move(automation), confirm, *stored);
  };
  auto saved = co_await on_pool(std::move(job));
  // A definition that was stored takes effect even when its secrets could not be written.
  if (*stored) {
    co_await host->rebuild_snapshot();
    host->wake();
  }
  co_return saved;
}

// Changes the flag without validating the definition again or touching its secrets. Each lookup
// happens inside the change, so an automation deleted meanwhile is refused and not recreated.
Answer<Automation> set_automation_enabled(AutomationHostPtr host, std::string id, bool enabled) {
  auto job = [host, id, enabled]() -> std::expected<Automation, MethodError> {
    const Instant now = host->now();
    Automation result;
    auto changed = host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
      auto* a = proto::find_automation(defs.automations, id);
      if (!a) return MethodFail(MethodError::refused(MethodCase::AutomationNotFound));
      a->enabled = enabled;
      a->updatedAt = now;
      // Switching on clears the failure count and the pause error and restarts lastCheck, even if
      // the automation was already on. Switching off leaves all three as they were.
      if (enabled) {
        auto& state = defs.state[id];
        state.pausedError.reset();
        state.consecutiveFailures = 0;
        state.lastCheck = now;
      }
      result = *a;
      return {};
    });
    if (!changed) return MethodFail(changed.error());
    mark_tools_ready(result, tool_secrets_of(host->secrets(), id));
    return result;
  };
  auto done = co_await on_pool(std::move(job));
  if (done) {
    co_await host->rebuild_snapshot();
    host->wake();
  }
  co_return done;
}

Answer<void> delete_automation(AutomationHostPtr host, std::string id) {
  auto removed = std::make_shared<bool>(false);
  auto job = [host, id, removed]() -> std::expected<void, MethodError> {
    // The tool secrets go with the definition, or neither goes.
    auto changed = host->change_defs_dropping_secrets(
        id, [&](DefsFile& defs) -> std::expected<void, MethodError> {
          // Comparing sizes is how an unknown id is noticed, before its state or pending changes
          // are touched.
          auto before = defs.automations.size();
          std::erase_if(defs.automations, [&](const Automation& a) { return a.id == id; });
          if (defs.automations.size() == before)
            return MethodFail(MethodError::refused(MethodCase::AutomationNotFound));
          defs.state.erase(id);
          // Proposals for new automations carry no automationId, so they never match and stay in
          // the list.
          std::erase_if(defs.pending, [&](const PendingChange& c) { return c.automationId == id; });
          return {};
        });
    if (!changed) return changed;
    *removed = true;
    // The result is kept and not returned at once, so the folder is still removed when deleting
    // the runs fails; that failure is reported afterwards.
    auto deleted = host->delete_runs_of(id);
    // Only a plain id names a folder: "../x" from a hand-edited file touches nothing, and the
    // removal does not follow links (remove_all unlinks a link, never its target).
    if (auto dir = automation_folder(host->paths().folder, id)) {
      std::error_code ec;
      fs::remove_all(*dir, ec);
    }
    if (!deleted) return MethodFail(MethodError::failed(std::move(deleted.error())));
    return {};
  };
  auto done = co_await on_pool(std::move(job));
  // A refused or unwritten removal changes nothing; once the definition is gone, the
  // pull-request events gathered for it go with it.
  if (!*removed) co_return done;
  // Entries are keyed by a pair whose first half is the automation id, so all of this automation's
  // entries go, whatever the second half is.
  std::erase_if(host->pending_pr_batches(),
                [&](const auto& entry) { return entry.first.first == id; });
  co_await host->rebuild_snapshot();
  host->wake();
  co_return done;
}

// Marks the whole inbox read, or sets the flags of one run. `all_read` wins when both are given,
// and its answer carries no run.
Answer<std::optional<AutomationRun>> update_run_flags(AutomationHostPtr host, RunFlags flags) {
  if (!flags.all_read && !flags.run_id)
    co_return MethodFail(MethodError::refused(MethodCase::RunIdRequired));
  // Each record is read again and written back under the runs' lock, which settlements and
  // status changes hold too: a flag never writes an older copy of a run over theirs.
  std::expected<std::optional<AutomationRun>, MethodError> done;
  {
    auto locking = host->admission().lock();
    auto guard = co_await std::move(locking);
    if (flags.all_read) {
      std::vector<std::string> ids;
      // The ids come from the current view, but each run is loaded anew in the job, so only the
      // choice of runs can be out of date. They are copied out because the job must not depend on
      // the view.
      for (const auto& run : host->current_view()->inbox) ids.push_back(run.id);
      auto job = [host, ids]() -> std::expected<std::optional<AutomationRun>, MethodError> {
        for (const auto& id : ids) {
          auto loaded = host->load_run(id);
          if (!loaded) return MethodFail(MethodError::failed(std::move(loaded.error())));
          // Runs that have gone or are already read are skipped without a write. An error stops
          // the loop, and the runs written before it stay read.
          if (!*loaded || (*loaded)->read) continue;
          AutomationRun run = std::move(**loaded);
          run.read = true;
          if (auto written = host->update_run(run); !written)
            return MethodFail(MethodError::failed(std::move(written.error())));
        }
        return std::nullopt;
      };
      done = co_await on_pool(std::move(job));
    } else {
      auto job = [host, flags]() -> std::expected<std::optional<AutomationRun>, MethodError> {
        auto loaded = host->load_run(*flags.run_id);
        if (!loaded) return MethodFail(MethodError::failed(loaded.error()));
        if (!*loaded) return MethodFail(MethodError::refused(MethodCase::RunNotFound));
        AutomationRun run = std::move(**loaded);
        if (flags.read) run.read = *flags.read;
        // Handled after `read`, so archiving wins: read=false with archived=true leaves the run
        // read. Taking a run out of the archive does not alter its read flag.
        if (flags.archived) {
          run.archived = *flags.archived;
          if (*flags.archived) run.read = true;
        }
        if (auto written = host->update_run(run); !written)
          return MethodFail(MethodError::failed(written.error()));
        return std::optional(std::move(run));
      };
      done = co_await on_pool(std::move(job));
    }
  }
  // allRead shows what it wrote even when a later write failed.
  if (done || flags.all_read) co_await host->rebuild_snapshot();
  co_return done;
}

Answer<std::vector<AutomationRun>> list_runs(AutomationHostPtr host, RunsQuery query) {
  auto job = [host, query]() -> std::expected<std::vector<AutomationRun>, MethodError> {
    // With an id this takes the newest 500 runs of that automation; without one it goes back
    // 7776000 seconds, which is 90 days. The status filter works on what was fetched, so a failed
    // run that is 501st newest is not found by asking for failed runs.
    auto runs = query.id ? host->query_runs("automation_id = ?1 ORDER BY created_at DESC LIMIT ?2",
                                            {*query.id, std::int64_t{500}})
                         : host->recent_runs(host->now() - std::chrono::seconds(7776000), 2000);
    if (!runs) return MethodFail(MethodError::failed(std::move(runs.error())));
    if (query.status)
      std::erase_if(*runs, [&](const AutomationRun& r) { return r.status != *query.status; });
    // No limit gives 100, 0 becomes 1 and 900 becomes 500. It is applied after the status filter,
    // so it counts matching runs.
    std::size_t limit = std::clamp<std::size_t>(query.limit.value_or(100), 1, 500);
    if (runs->size() > limit) runs->resize(limit);
    return std::move(*runs);
  };
  co_return co_await on_pool(std::move(job));
}

Answer<void> configure_automations(AutomationHostPtr host,
                                   std::optional<std::uint32_t> max_concurrent_runs) {
  // Without a value nothing is written, yet the snapshot is still rebuilt and the host woken. A
  // refused or failed change returns before either.
  if (max_concurrent_runs) {
    if (*max_concurrent_runs < 1 || *max_concurrent_runs > 10)
      co_return MethodFail(MethodError::refused(MethodCase::ConcurrencyOutOfRange));
    auto job = [host, max = *max_concurrent_runs] {
      return host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
        defs.settings.maxConcurrentRuns = max;
        return {};
      });
    };
    auto done = co_await on_pool(std::move(job));
    if (!done) co_return done;
  }
  co_await host->rebuild_snapshot();
  host->wake();
  co_return std::expected<void, MethodError>{};
}

Answer<std::string> get_automation_memory(AutomationHostPtr host, std::string id) {
  auto job = [host, id]() -> std::expected<std::string, MethodError> {
    if (!host->find_automation(id))
      return MethodFail(MethodError::refused(MethodCase::AutomationNotFound));
    auto path = memory_path(host->paths().folder, id);
    if (!path) return MethodFail(MethodError::failed(path.error()));
    auto text = util::read_file(*path);
    if (!text) {
      // A memory file that does not exist reads as empty text, so memory never written and memory
      // cleared look the same to the caller.
      if (text.error() == std::errc::no_such_file_or_directory) return std::string();
      return MethodFail(MethodError::failed(StoreFault::file(text.error())));
    }
    return std::move(*text);
  };
  co_return co_await on_pool(std::move(job));
}

Answer<void> set_automation_memory(AutomationHostPtr host, std::optional<std::string> id,
                                   std::optional<std::string> chat_id, std::string content) {
  auto job = [host, id, chat_id, content]() -> std::expected<void, MethodError> {
    std::string automation_id;
    // An explicit id wins. Otherwise the chat stands for the automation behind its newest run,
    // which lets a run's agent write memory without knowing the id.
    if (id) {
      automation_id = *id;
    } else if (chat_id) {
      auto run = host->newest_run_of_chat(*chat_id);
      if (!run) return MethodFail(MethodError::failed(run.error()));
      if (!*run) return MethodFail(MethodError::refused(MethodCase::ChatIsNoRun));
      automation_id = (*run)->automationId;
    } else {
      return MethodFail(MethodError::refused(MethodCase::IdRequired));
    }
    auto automation = host->find_automation(automation_id);
    if (!automation) return MethodFail(MethodError::refused(MethodCase::AutomationNotFound));
    if (!automation->memory) return MethodFail(MethodError::refused(MethodCase::MemoryOff));
    // Counts bytes, not characters: 16384 passes and 16385 is refused. It comes before the blank
    // check, so an oversized text of spaces is refused and does not clear the memory.
    if (content.size() > 16384) return MethodFail(MethodError::refused(MethodCase::MemoryTooLarge));
    auto path = memory_path(host->paths().folder, automation_id);
    if (!path) return MethodFail(MethodError::failed(path.error()));
    // Blank content deletes the file. Removing a file that is not there sets no error, so clearing
    // twice succeeds.
    if (util::trim(content).empty()) {
      std::error_code ec;
      fs::remove(*path, ec);
      if (ec) return MethodFail(MethodError::failed(StoreFault::file(ec)));
      return {};
    }
    std::error_code ec;
    // The folder may not exist before the first memory is written, so it is made here, ahead of
    // the write.
    util::create_private_dirs(path->parent_path(), ec);
    if (ec) return MethodFail(MethodError::failed(StoreFault::file(ec)));
    if (auto w = util::write_file_atomic(*path, content, 0600); !w)
      return MethodFail(MethodError::failed(StoreFault::file(w.error())));
    return {};
  };
  co_return co_await on_pool(std::move(job));
}

Answer<json::value> list_prompt_files(AutomationHostPtr host, std::string project_id) {
  auto job = [host, project_id]() -> std::expected<json::value, MethodError> {
    // The caller gives only a project id; the folder that is read comes from the host's own
    // lookup.
    auto project = host->hooks().project_of(project_id);
    if (!project) return MethodFail(MethodError::refused(MethodCase::ProjectNotFound));
    json::array files;
    for (const auto& file : automations::list_prompt_files(project->folder)) {
      json::object o;
      o["path"] = file.path;
      o["name"] = file.name;
      if (file.description) o["description"] = *file.description;
      o["prompt"] = file.prompt;
      files.push_back(std::move(o));
    }
    json::object answer;
    answer["files"] = std::move(files);
    return json::value(std::move(answer));
  };
  co_return co_await on_pool(std::move(job));
}

// Stores a change for the user to approve and leaves the automation itself alone. The base is a
// full definition or the current one found by id, the patch is laid over it, and the result must
// parse and validate before it joins the pending list.
Answer<PendingChange> propose_automation_change(AutomationHostPtr host, Proposal p) {
  json::value base;
  if (p.automation) {
    base = *p.automation;
  } else {
    if (!p.automation_id)
      co_return MethodFail(MethodError::refused(MethodCase::AutomationOrIdRequired));
    ViewPtr view = host->current_view();
    auto found = std::find_if(view->automations.begin(), view->automations.end(),
                              [&](const auto& s) { return s.automation.id == *p.automation_id; });
    if (found == view->automations.end())
      co_return MethodFail(MethodError::refused(MethodCase::AutomationNotFound));
    base = to_value(found->automation);
  }
  if (p.patch) base = merge_patch(std::move(base), *p.patch);
  auto read = read_automation(base);
  if (!read) co_return MethodFail(MethodError::invalid_definition(read.error()));
  auto job = [host, p,
              proposed = std::move(*read)]() mutable -> std::expected<PendingChange, MethodError> {
    const Instant now = host->now();
    // A patch or full definition may hold any id or creation time, so both are pinned to the
    // stored automation. The lookup is repeated because the view used for the base may be older
    // than a deletion.
    if (p.automation_id) {
      auto stored = host->find_automation(*p.automation_id);
      if (!stored) return MethodFail(MethodError::refused(MethodCase::AutomationNotFound));
      proposed.id = stored->id;
      proposed.createdAt = stored->createdAt;
    } else {
      // An empty id makes save_blocking create a new automation when the proposal is approved.
      proposed.id.clear();
    }
    if (auto valid = validate_automation(proposed, now, lookups_of(host)); !valid)
      return MethodFail(MethodError::invalid(valid.error()));
    for (auto& tool : proposed.tools) {
      for (auto& [key, value] : tool.env) value.clear();
    }
    PendingChange change;
    change.id = new_record_id("chg_");
    change.automationId = p.automation_id;
    change.proposed = std::move(proposed);
    change.requestedByChat = p.chat_id;
    if (p.note) {
      std::string note;
      std::size_t count = 0;
      // Counts decoded characters, not bytes: 600 two-byte characters are cut to 500, which is
      // 1000 bytes. Whole sequences are appended, so the cut never splits one. The loop relies on
      // d.length being above zero to move forward.
      for (std::size_t at = 0; at < p.note->size() && count < 500; ++count) {
        auto d = util::decode_at(*p.note, at);
        note.append(*p.note, at, d.length);
        at += d.length;
      }
      change.note = std::move(note);
    }
    change.createdAt = now;
    auto changed = host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
      // An automation has one waiting change at most, the newest. Dropping the older one before
      // the limit check lets a replacement through at 20 pending: 20 falls to 19, then returns to
      // 20.
      if (p.automation_id)
        std::erase_if(defs.pending,
                      [&](const PendingChange& c) { return c.automationId == p.automation_id; });
      if (defs.pending.size() >= 20)
        return MethodFail(MethodError::refused(MethodCase::TooManyPending));
      defs.pending.push_back(change);
      return {};
    });
    if (!changed) return MethodFail(changed.error());
    // Sent only once the change is stored, so the user is not called to approve something that is
    // not in the list.
    host->hooks().notify("Automation change to approve",
                         "An agent proposed changes to \u201c" + change.proposed.name + "\u201d",
                         std::nullopt);
    return change;
  };
  auto done = co_await on_pool(std::move(job));
  // No wake here: a proposal alters the pending list, not the automations or their state.
  if (done) co_await host->rebuild_snapshot();
  co_return done;
}

Answer<std::optional<Automation>> resolve_automation_change(AutomationHostPtr host,
                                                            std::string change_id, bool approve) {
  auto job = [host, change_id, approve]() -> std::expected<std::optional<Automation>, MethodError> {
    // This is a copy, and `found` points into it. Another call may remove the change from the file
    // meanwhile, which is why both branches check for it again inside their own write.
    DefsFile defs = host->defs();
    auto found = std::find_if(defs.pending.begin(), defs.pending.end(),
                              [&](const PendingChange& c) { return c.id == change_id; });
    if (found == defs.pending.end())
      return MethodFail(MethodError::refused(MethodCase::ChangeNotPending));
    if (approve) {
      // The definition and the change's removal are one write: a stop after it never leaves
      // the change waiting beside the automation it made.
      bool stored = false;
      // Passes true for `confirm`, so approving counts as the confirmation that full access needs.
      auto result = save_blocking(host, found->proposed, true, stored, &change_id);
      if (stored) store::kill_point("after-change-approved");
      if (!result) return MethodFail(result.error());
      return std::optional(std::move(*result));
    }
    auto changed = host->change_defs([&](DefsFile& d) -> std::expected<void, MethodError> {
      if (std::erase_if(d.pending, [&](const PendingChange& c) { return c.id == change_id; }) == 0)
        return MethodFail(MethodError::refused(MethodCase::ChangeNotPending));
      return {};
    });
    if (!changed) return MethodFail(changed.error());
    return std::optional<Automation>();
  };
  // One resolution at a time: a second approval of the same change finds it gone once the first
  // has saved it, instead of saving the proposal again.
  auto locking = host->change_resolutions().lock();
  auto resolving = co_await std::move(locking);
  auto done = co_await on_pool(std::move(job));
  // Released before the rebuild, so the next resolution does not wait for the snapshot.
  resolving.unlock();
  co_await host->rebuild_snapshot();
  host->wake();
  co_return done;
}

// Tries out a preflight and reports what it would decide, without starting a run. A missing
// project or a failed check is answered in the "error" field, not as a MethodError.
Answer<json::value> test_automation_preflight(AutomationHostPtr host, Automation automation) {
  auto job = [host,
              automation = std::move(automation)]() -> std::expected<json::value, MethodError> {
    json::object answer;
    // "run" and "items" are present in each answer; "reason" and "error" appear only when given.
    // It moves `answer` out, so it can be called once per job.
    auto finish = [&](bool run, std::optional<std::string> reason, json::array items,
                      std::optional<std::string> error) {
      answer["run"] = run;
      if (reason) answer["reason"] = *reason;
      answer["items"] = std::move(items);
      if (error) answer["error"] = *error;
      return json::value(std::move(answer));
    };
    if (!automation.preflight)
      return finish(true, "No preflight: every event starts a run", {}, std::nullopt);
    auto project = host->hooks().project_of(automation.projectId);
    if (!project) return finish(false, std::nullopt, {}, "The project is missing on this device");
    // An automation not saved yet is tested under the id "draft", which also serves for the
    // folder, state and run lookups below.
    const std::string id = automation.id.empty() ? "draft" : automation.id;
    auto folder = automation_folder(host->paths().folder, id);
    if (!folder) return finish(false, std::nullopt, {}, to_string(folder.error()));
    preflight::Inputs in;
    in.project_folder = project->folder;
    // Only the open-pull-requests check reads the repository; the others need no gh call.
    if (std::holds_alternative<NoOpenPrsMatching>(*automation.preflight))
      in.github_repo = host->repo_of(*project);
    in.automation_folder = *folder;
    auto defs = host->defs();
    if (auto s = defs.state.find(id); s != defs.state.end()) in.state = s->second;
    json::object event;
    event["kind"] = "manual";
    event["test"] = true;
    in.event = std::move(event);
    auto runs = host->query_runs("automation_id = ?1 ORDER BY created_at DESC LIMIT ?2",
                                 {id, std::int64_t{50}});
    // A failed query does not end the test; the check then runs with last_runs left as it was.
    if (runs) in.last_runs = std::move(*runs);
    auto verdict = preflight::run_preflight(*automation.preflight, in);
    switch (verdict.kind) {
      case preflight::Verdict::Kind::Items: {
        // The count has to be read before the items are moved into the answer.
        std::string reason = std::to_string(verdict.items.size()) + " item(s)";
        return finish(true, reason, std::move(verdict.items), std::nullopt);
      }
      case preflight::Verdict::Kind::Run:
        return finish(true, std::nullopt, {}, std::nullopt);
      case preflight::Verdict::Kind::Skip:
        return finish(false, verdict.reason(), {}, std::nullopt);
      // Leaves the switch for the return below, which puts the verdict's reason under "error".
      case preflight::Verdict::Kind::Error:
        break;
    }
    return finish(false, std::nullopt, {}, verdict.reason());
  };
  co_return co_await on_pool(std::move(job));
}

}  // namespace rovedizi::automations
