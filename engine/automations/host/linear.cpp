/*
 * Polls Linear's GraphQL API for new issues and turns those that match a trigger into automation
 * runs. `setup_linear_watcher` keeps at most one polling task, replacing it when the connection's
 * fingerprint changes and ending it when no active automation needs it. The task,
 * `poll_new_issues`, asks for issues created after a cursor, moves and saves the cursor, then
 * posts the issues to the host. `intake_linear_event` matches a batch against the active
 * automations and enqueues a run event for each match. File access and definition reads go through
 * `run_blocking`, so they do not hold up the executor.
 */
#include "engine/automations/host/linear.h"

#include <openssl/evp.h>

#include <algorithm>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "engine/automations/host/git_trigger.h"
#include "engine/automations/host/linear_oauth.h"
#include "engine/automations/host/runs.h"
#include "engine/automations/host/tick.h"
#include "engine/automations/json_in.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/env.h"
#include "util/hex.h"
#include "util/http/client.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::automations::linear {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using triggers::LinearIssue;

namespace {

// 1,800,000 ms is 30 minutes, the ceiling for the doubling after failed polls.
constexpr auto kMaxBackoff = std::chrono::milliseconds(1'800'000);
constexpr std::size_t kLabelLimit = 80;

// Accepts a null object, as does `object_at`, so lookups can be chained: for an issue whose
// "project" is null, asking for the project's "name" gives nullopt without a check at each step.
std::optional<std::string> text_at(const json::object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const auto* v = o->if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}
const json::object* object_at(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const auto* v = o->if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

std::string lower_ascii(std::string_view text) {
  return util::ascii_lower(util::trim(text));
}
// Surrounding space and ASCII case do not count, so " Bug" equals "bug"; letters outside ASCII
// must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  return lower_ascii(a) == lower_ascii(b);
}
// An unset filter and one holding only spaces are the same: no filter.
bool blank(const std::optional<std::string>& text) {
  return !text || util::trim(*text).empty();
}

// The Linear key of the connection: its user and whether it is an API key.
std::optional<std::string> watcher_key(AutomationHost& host) {
  auto connection = linear_oauth::integration_secret(host.secrets(), "linear");
  if (!connection) return std::nullopt;
  auto user = connection->find("user");
  std::string key = user != connection->end() ? user->second : std::string();
  // For a user "u1" with an API key this gives "u1:true". The secret itself is not part of the
  // key, so a renewed token for the same user does not restart the watcher; the poll asks for the
  // current token each round.
  key += connection->contains("LINEAR_API_KEY") ? ":true" : ":false";
  return key;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // The digest is raw bytes that may include zeros, so its length is passed along; the result is
  // 64 hex digits.
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace

std::string api_url() {
  auto set = util::env_trimmed(util::process_env(), "ROVEDIZI_LINEAR_API_URL");
  // An unset or blank override falls back to Linear's public endpoint.
  return set && !set->empty() ? *set : std::string("https://api.linear.app");
}

asio::awaitable<std::expected<json::value, LinearError>> graphql(std::string authorization,
                                                                 std::string query,
                                                                 json::value variables) {
  using Result = std::expected<json::value, LinearError>;
  using Case = LinearError::Case;
  util::http::Request request;
  request.method = "POST";
  request.url = util::http::join_url(api_url(), "/graphql");
  request.headers = {{"Authorization", std::move(authorization)},
                     {"Content-Type", "application/json"}};
  std::string body = "{\"query\":";
  // The query spans several lines, so it has to be escaped as a JSON string rather than pasted
  // between quotes.
  util::json_append_string(body, query);
  body += ",\"variables\":";
  util::json_append(body, variables);
  body += '}';
  request.body = std::move(body);
  request.total_timeout = 30s;
  auto sending = util::http::send(std::move(request), util::http::Options{});
  auto sent = co_await std::move(sending);
  if (!sent) co_return Result(std::unexpect, LinearError::not_answered(std::move(sent.error())));
  auto parsed = util::json_parse(sent->body);
  if (!parsed) co_return Result(std::unexpect, LinearError::not_json(std::move(parsed.error())));
  const auto* root = parsed->if_object();
  if (root != nullptr) {
    // Checked before the status, so Linear's own message wins over a bare number when a 400
    // carries both. GraphQL can also report errors with status 200, and such an answer counts as
    // failed even if it holds some data.
    if (const auto* errors = root->if_contains("errors");
        errors != nullptr && errors->is_array() && !errors->get_array().empty()) {
      const auto* first = errors->get_array()[0].if_object();
      co_return Result(std::unexpect,
                       LinearError::of(Case::Said, text_at(first, "message").value_or("error")));
    }
  }
  if (sent->status < 200 || sent->status > 299)
    co_return Result(std::unexpect, LinearError::with_status(Case::Status, sent->status));
  if (root != nullptr) {
    if (const auto* data = root->if_contains("data")) co_return *data;
  }
  // A successful answer without "data" becomes null, which the poll reads as no issues rather than
  // as a failure.
  co_return json::value(nullptr);
}

// The `gt` filter is exclusive, so the issue whose creation time became the cursor is not returned
// again. A field added here has no effect until `read_issue` reads it as well.
const std::string& new_issues_query() {
  static const std::string query =
      "query NewIssues($since: DateTimeOrDuration!) {\n"
      "  issues(first: 50, orderBy: createdAt, filter: { createdAt: { gt: $since } }) {\n"
      "    nodes {\n"
      "      id identifier title description url createdAt priorityLabel\n"
      "      team { key name } project { name } creator { name } labels { nodes { name } }\n"
      "    }\n"
      "  }\n"
      "}";
  return query;
}

// Only the id and a readable creation time are required, because the event id and the cursor are
// built from them; a node lacking either is dropped. Other missing fields become empty text or
// nullopt, so a sparse issue still gets through.
std::optional<LinearIssue> read_issue(const json::value& node) {
  const auto* o = node.if_object();
  if (o == nullptr) return std::nullopt;
  auto id = text_at(o, "id");
  if (!id) return std::nullopt;
  auto created = text_at(o, "createdAt");
  if (!created) return std::nullopt;
  auto at = util::parse_rfc3339(*created);
  if (!at) return std::nullopt;
  LinearIssue issue;
  issue.id = std::move(*id);
  issue.identifier = text_at(o, "identifier").value_or("");
  issue.title = text_at(o, "title").value_or("");
  issue.description = text_at(o, "description").value_or("");
  issue.url = text_at(o, "url").value_or("");
  issue.teamKey = text_at(object_at(o, "team"), "key").value_or("");
  issue.teamName = text_at(object_at(o, "team"), "name").value_or("");
  issue.project = text_at(object_at(o, "project"), "name");
  if (const auto* labels = object_at(o, "labels")) {
    if (const auto* nodes = labels->if_contains("nodes"); nodes != nullptr && nodes->is_array()) {
      for (const auto& label : nodes->get_array()) {
        if (auto name = text_at(label.if_object(), "name")) issue.labels.push_back(*name);
      }
    }
  }
  issue.creator = text_at(object_at(o, "creator"), "name");
  issue.priorityLabel = text_at(o, "priorityLabel");
  issue.createdAt = *at;
  return issue;
}

std::optional<Instant> read_cursor(std::string_view text) {
  auto parsed = util::json_parse(text);  // a key given twice is refused
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* since = parsed->get_object().if_contains("since");
  if (since == nullptr || !since->is_string()) return std::nullopt;
  // Text that does not parse gives nullopt, which makes the poll start from the present moment.
  return util::parse_rfc3339(since->get_string());
}

std::string cursor_text(Instant since) {
  json::object o;
  o["since"] = json_in::instant_text(since);
  return util::json_compact(o);
}

std::string since_variable(Instant since) {
  return json_in::offset_instant_text(since);
}

// Failures are swallowed: polling goes on with the cursor in memory, and the file keeps its
// previous value. The atomic write means a reader finds the old text or the new one, never half of
// it.
void save_cursor(const fs::path& file, Instant since) {
  std::error_code ec;
  util::create_private_dirs(file.parent_path(), ec);
  if (ec) return;
  (void)util::write_file_atomic(file, cursor_text(since), 0600);
}

// Holds the host only weakly between steps, so a sleeping watcher does not keep it alive; each
// round locks it afresh and the task ends once it is gone.
asio::awaitable<void> poll_new_issues(std::weak_ptr<AutomationHost> weak, fs::path cursor_file,
                                      std::chrono::milliseconds interval) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Instant> cursor;
  {
    auto held = weak.lock();
    if (!held) co_return;
    const Instant now = held->now();
    auto reading = [cursor_file, now] {
      auto text = util::read_file(cursor_file);
      std::optional<Instant> since = text ? read_cursor(*text) : std::nullopt;
      // A first start, or an unreadable cursor, begins from now, so issues that already exist do
      // not all fire. Saving at once keeps this starting point across a restart that comes before
      // the first new issue.
      if (!since) {
        since = now;
        save_cursor(cursor_file, now);
      }
      return since;
    };
    cursor = co_await util::run_blocking(reading);
  }
  auto backoff = interval;
  asio::steady_timer timer(executor);
  // The first deadline is already due, so the first poll happens at once. Later deadlines count
  // from the moment the wait ended, so a slow request does not lead to a burst of catch-up polls.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    next_tick = std::chrono::steady_clock::now() + interval;
    std::expected<json::value, LinearError> data;
    {
      auto host = weak.lock();
      if (!host) co_return;
      auto token_op = linear_oauth::access_token(host);
      auto token = co_await std::move(token_op);
      if (token) {
        json::object variables;
        variables["since"] = since_variable(*cursor);
        auto op = graphql(*token, new_issues_query(), std::move(variables));
        data = co_await std::move(op);
      } else {
        data = std::unexpected(token.error());
      }
    }
    if (!data) {
      spdlog::debug("automations: Linear poll failed error={}", to_string(data.error()));
      // Doubles with each failure in a row and is reset by a success. With an interval of 60 s the
      // values are 120, 240 and 480 s, and the added waits 60, 180 and 420 s from the failure.
      // When the interval is 30 minutes or more, the cap leaves nothing to add and the normal tick
      // applies.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
      if (backoff > interval) {
        timer.expires_after(backoff - interval);
        co_await timer.async_wait(asio::use_awaitable);
      }
      continue;
    }
    backoff = interval;
    std::vector<LinearIssue> issues;
    const json::value* nodes = nullptr;
    if (const auto* d = data->if_object()) {
      if (const auto* list = object_at(d, "issues")) nodes = list->if_contains("nodes");
    }
    if (nodes != nullptr && nodes->is_array()) {
      for (const auto& node : nodes->get_array()) {
        if (auto issue = read_issue(node)) issues.push_back(std::move(*issue));
      }
    }
    if (issues.empty()) continue;
    // The last element must be the newest, since it becomes the cursor; issues created at the same
    // instant keep the order Linear gave them.
    std::stable_sort(issues.begin(), issues.end(), [](const LinearIssue& a, const LinearIssue& b) {
      return a.createdAt < b.createdAt;
    });
    cursor = issues.back().createdAt;
    // Saved before the issues are posted, so that a restart after the report resumes behind them
    // instead of reporting them again.
    auto saving = [cursor_file, since = *cursor] { save_cursor(cursor_file, since); };
    co_await util::run_blocking(saving);
    // Locked again because the host may have gone away while the file was being written.
    auto host = weak.lock();
    if (!host) co_return;
    host->post_linear_report(std::move(issues));
  }
}

bool issue_matches(const LinearTrigger& trigger, const LinearIssue& issue) {
  // The team filter may hold either form, so "eng" matches the key "ENG" and "engineering" the
  // name "Engineering".
  if (!blank(trigger.team) && !same_name(*trigger.team, issue.teamKey) &&
      !same_name(*trigger.team, issue.teamName))
    return false;
  // With a project filter set, an issue that belongs to no project never matches.
  if (!blank(trigger.project) && (!issue.project || !same_name(*trigger.project, *issue.project)))
    return false;
  // Each wanted label must be on the issue, while extra labels on it do not matter; a trigger
  // without labels accepts any issue.
  return std::all_of(trigger.labels.begin(), trigger.labels.end(), [&](const std::string& want) {
    return std::any_of(issue.labels.begin(), issue.labels.end(),
                       [&](const std::string& have) { return same_name(want, have); });
  });
}

FiredEvent linear_fired_event(const LinearIssue& issue, Instant now) {
  FiredEvent event;
  event.vars["issue.identifier"] = issue.identifier;
  event.vars["issue.title"] = issue.title;
  event.vars["issue.url"] = issue.url;
  event.vars["issue.team"] = issue.teamName;
  event.vars["issue.teamKey"] = issue.teamKey;
  event.vars["issue.project"] = issue.project.value_or("");
  event.vars["issue.priority"] = issue.priorityLabel.value_or("");
  std::string labels;
  for (const auto& label : issue.labels) {
    if (!labels.empty()) labels += ", ";
    labels += label;
  }
  event.vars["issue.labels"] = labels;
  event.add_line("Linear issue " + issue.identifier + " title", issue.title);
  event.add_line("Issue description", issue.description);
  if (issue.creator) event.add_line("Created by", *issue.creator);
  event.trigger.kind = "linear";
  // Identifier and title joined, such as "ENG-12: Fix login", cut to 80 characters.
  event.trigger.label =
      std::string(util::first_chars(issue.identifier + ": " + issue.title, kLabelLimit));
  // Built from Linear's internal id, so the same issue yields the same event id however often it
  // is read or whatever its title becomes.
  event.trigger.eventId = "linear:" + issue.id;
  event.trigger.firedAt = now;
  return event;
}

asio::awaitable<void> intake_linear_event(AutomationHostPtr host, std::vector<LinearIssue> issues) {
  const Instant now = host->now();
  // Copies the active automations out, so the loop below works on one fixed list even if the
  // definitions change while runs are being enqueued.
  auto copying = [&] {
    std::vector<Automation> out;
    const DefsFile defs = host->defs();
    for (const auto& automation : defs.automations) {
      if (is_active(defs, automation)) out.push_back(automation);
    }
    return out;
  };
  const std::vector<Automation> automations = co_await util::run_blocking(copying);
  for (const auto& automation : automations) {
    for (const auto& trigger : automation.triggers) {
      const auto* linear = std::get_if<LinearTrigger>(&trigger);
      if (linear == nullptr) continue;
      for (const auto& issue : issues) {
        if (!issue_matches(*linear, issue)) continue;
        auto firing = enqueue_event_runs(host, automation, linear_fired_event(issue, now));
        auto fired = co_await std::move(firing);
        // One failed firing is logged and the loop goes on, so it does not cost the other issues
        // or automations their runs.
        if (!fired)
          spdlog::warn("Linear-triggered run failed to fire automation={} error={}", automation.id,
                       to_string(fired.error()));
      }
    }
  }
}

asio::awaitable<void> setup_linear_watcher(AutomationHostPtr host) {
  auto planning = [&]() -> std::optional<std::string> {
    const DefsFile defs = host->defs();
    bool wanted = false;
    for (const auto& automation : defs.automations) {
      // After the first automation that needs the watcher the rest are passed over, which also
      // spares their project lookups.
      if (!is_active(defs, automation) || wanted) continue;
      const bool linear = std::any_of(
          automation.triggers.begin(), automation.triggers.end(),
          [](const Trigger& trigger) { return std::holds_alternative<LinearTrigger>(trigger); });
      // Like every trigger, a Linear one counts only for an automation whose project is here.
      wanted = linear && host->hooks().project_of(automation.projectId).has_value();
    }
    if (!wanted) return std::nullopt;
    auto key = watcher_key(*host);
    if (!key) return std::nullopt;
    return sha256_hex(*key);
  };
  const std::optional<std::string> fingerprint = co_await util::run_blocking(planning);
  auto& current = host->linear_watcher();
  // With nothing running and nothing wanted, or with the same fingerprint as the running task,
  // there is nothing to do; leaving the task alone also keeps its cursor and back-off.
  if (!fingerprint && !current) co_return;
  if (fingerprint && current && current->fingerprint == *fingerprint) co_return;
  // The old task is cancelled before a new one is spawned, because both would use the same cursor
  // file. That file does not depend on the connection, so a new watcher continues from the saved
  // cursor.
  if (current) {
    host->watchers().cancel_task(current->task);
    current.reset();
  }
  if (!fingerprint) co_return;
  const fs::path file =
      triggers::state_file_path(trigger_state_folder(host->paths().folder), "linear", "issues");
  const auto id = host->watchers().spawn(poll_new_issues(host, file), "Linear issue watcher");
  // An id of 0 means no task was started. `current` then stays empty, so the next call tries again
  // instead of finding a matching fingerprint.
  if (id == 0) co_return;
  current = AutomationHost::GitWatcher{*fingerprint, id};
}

}  // namespace rovedizi::automations::linear
