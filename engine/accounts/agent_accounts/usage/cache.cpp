#include "engine/accounts/agent_accounts/usage/cache.h"

#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/accounts/agent_accounts/account_families.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "engine/accounts/agent_accounts/usage/usage_families.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/json_write.h"
#include "util/time.h"

namespace rovedizi::agent_accounts::usage {

namespace json = boost::json;
using proto::HarnessKind;

std::filesystem::path usage_cache_path(const std::filesystem::path& data_dir) {
  return data_dir / "agent-accounts" / "usage-cache.json";
}

std::string usage_cache_key(HarnessKind harness, std::string_view account_key) {
  std::string key(harness.wire_name());
  key += ':';
  key += account_key;
  return key;
}

namespace {

constexpr std::string_view kKinds[] = {"unauthorized",      "rate-limited", "http",
                                       "network",           "schema",       "no-credentials",
                                       "untrusted-endpoint"};
constexpr std::string_view kWhy[] = {"api-key", "missing", "key-expired", "unsupported"};

struct Bad {};

const json::object& obj(const json::value& v) {
  if (!v.is_object()) throw Bad{};
  return v.get_object();
}
std::int64_t i64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get_uint64());
  throw Bad{};
}
std::optional<std::uint64_t> opt_u64(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  throw Bad{};
}
const json::value& req(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) throw Bad{};
  return *v;
}

proto::AgentUsageWindow read_window(const json::value& v) {
  const auto& o = obj(v);
  proto::AgentUsageWindow window;
  const auto& label = req(o, "label");
  if (!label.is_string()) throw Bad{};
  window.label = std::string(label.get_string());
  const auto& fraction = req(o, "usedFraction");
  if (!fraction.is_number()) throw Bad{};
  window.used_fraction = static_cast<float>(fraction.to_number<double>());
  if (const auto* at = o.if_contains("resetsAt"); at && !at->is_null()) {
    if (!at->is_string()) throw Bad{};
    window.resets_at = util::parse_rfc3339(at->get_string());
    if (!window.resets_at) throw Bad{};
  }
  return window;
}

proto::UsageSnapshot read_snapshot(const json::value& v) {
  const auto& o = obj(v);
  const auto& windows = req(o, "windows");
  if (!windows.is_array()) throw Bad{};
  proto::UsageSnapshot snapshot;
  for (const auto& w : windows.get_array()) snapshot.windows.push_back(read_window(w));
  if (const auto* plan = o.if_contains("planLabel"); plan && !plan->is_null()) {
    if (!plan->is_string()) throw Bad{};
    snapshot.plan_label = std::string(plan->get_string());
  }
  return snapshot;
}

ProbeError read_error(const json::value& v) {
  const auto& o = obj(v);
  const auto& kind = req(o, "kind");
  if (!kind.is_string()) throw Bad{};
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (kind.get_string() != kKinds[i]) continue;
    ProbeError e;
    e.kind = static_cast<ProbeError::Kind>(i);
    switch (e.kind) {
      case ProbeError::Kind::unauthorized:
      case ProbeError::Kind::http: {
        auto status = i64(req(o, "status"));
        if (status < 0 || status > 65535) throw Bad{};
        e.status = static_cast<std::uint16_t>(status);
        if (e.kind == ProbeError::Kind::http) e.retry_after_secs = opt_u64(o, "retryAfterSecs");
        break;
      }
      case ProbeError::Kind::rate_limited:
        e.retry_after_secs = opt_u64(o, "retryAfterSecs");
        break;
      case ProbeError::Kind::network: {
        const auto& t = req(o, "timeout");
        if (!t.is_bool()) throw Bad{};
        e.timeout = t.get_bool();
        break;
      }
      case ProbeError::Kind::no_credentials: {
        const auto& why = req(o, "why");
        if (!why.is_string()) throw Bad{};
        bool found = false;
        for (std::size_t w = 0; w < std::size(kWhy); ++w) {
          if (why.get_string() == kWhy[w]) {
            e.why = static_cast<NoCredentialsReason>(w);
            found = true;
          }
        }
        if (!found) throw Bad{};
        break;
      }
      default:
        break;
    }
    return e;
  }
  throw Bad{};
}

json::value window_value(const proto::AgentUsageWindow& w) {
  json::object o;
  o["label"] = w.label;
  o["usedFraction"] = std::isfinite(w.used_fraction)
                          ? json::value(static_cast<double>(w.used_fraction))
                          : json::value(0.0);
  o["resetsAt"] =
      w.resets_at
          ? json::value(util::format_rfc3339_utc(*w.resets_at, util::FractionDigits::InThrees))
          : json::value();
  return o;
}

json::value error_value(const ProbeError& e) {
  json::object o;
  o["kind"] = kKinds[static_cast<std::size_t>(e.kind)];
  auto after = [&] {
    return e.retry_after_secs ? json::value(*e.retry_after_secs) : json::value();
  };
  switch (e.kind) {
    case ProbeError::Kind::unauthorized:
      o["status"] = e.status;
      break;
    case ProbeError::Kind::rate_limited:
      o["retryAfterSecs"] = after();
      break;
    case ProbeError::Kind::http:
      o["status"] = e.status;
      o["retryAfterSecs"] = after();
      break;
    case ProbeError::Kind::network:
      o["timeout"] = e.timeout;
      break;
    case ProbeError::Kind::no_credentials:
      o["why"] = kWhy[static_cast<std::size_t>(e.why)];
      break;
    default:
      break;
  }
  return o;
}

}  // namespace

std::string to_string(const UsageCacheError& error) {
  switch (error.what) {
    case UsageCacheError::Case::NotJson:
      return error.reason;
    case UsageCacheError::Case::Malformed:
      return "usage cache does not read";
  }
  return {};
}

std::expected<UsageCache, UsageCacheError> load_usage_cache(std::string_view bytes) {
  util::JsonReadOptions options;
  options.reject_duplicate_keys = false;  // a key given twice in "entries": the later wins
  auto parsed = util::json_parse(bytes, options);
  if (!parsed)
    return std::unexpected(UsageCacheError{UsageCacheError::Case::NotJson, parsed.error().message});
  // Any other object that gives a member twice makes the whole file unreadable.
  const std::vector<util::JsonStep> entries_path{std::string("entries")};
  for (const auto& repeat : util::json_repeated_keys(bytes, options.max_depth))
    if (repeat.path != entries_path)
      return std::unexpected(UsageCacheError{UsageCacheError::Case::Malformed, {}});
  UsageCache cache;
  try {
    const auto& root = obj(*parsed);
    const auto* entries = root.if_contains("entries");
    if (!entries) return cache;
    for (const auto& member : obj(*entries)) {
      const auto& o = obj(member.value());
      UsageEntry entry;
      if (const auto* u = o.if_contains("usage"); u && !u->is_null())
        entry.usage = read_snapshot(*u);
      if (const auto* f = o.if_contains("fetchedAt"); f && !f->is_null())
        entry.fetched_at = i64(*f);
      if (const auto* e = o.if_contains("error"); e && !e->is_null()) entry.error = read_error(*e);
      if (const auto* c = o.if_contains("checkedAt"); c && !c->is_null())
        entry.checked_at = i64(*c);
      if (const auto* r = o.if_contains("retryAt"); r && !r->is_null()) entry.retry_at = i64(*r);
      if (const auto* c = o.if_contains("credentials"); c && !c->is_null()) {
        if (!c->is_string()) throw Bad{};
        entry.credentials = std::string(c->get_string());
      }
      cache[std::string(member.key())] = std::move(entry);
    }
  } catch (const Bad&) {
    return std::unexpected(UsageCacheError{UsageCacheError::Case::Malformed, {}});
  }
  return cache;
}

std::string serialize_usage_cache(const UsageCache& cache) {
  json::object entries;
  for (const auto& [key, entry] : cache) {
    json::object o;
    if (entry.usage) {
      json::object u;
      json::array windows;
      for (const auto& w : entry.usage->windows) windows.push_back(window_value(w));
      u["windows"] = std::move(windows);
      if (entry.usage->plan_label) u["planLabel"] = *entry.usage->plan_label;
      o["usage"] = std::move(u);
    }
    if (entry.fetched_at) o["fetchedAt"] = *entry.fetched_at;
    if (entry.error) o["error"] = error_value(*entry.error);
    o["checkedAt"] = entry.checked_at;
    if (entry.retry_at) o["retryAt"] = *entry.retry_at;
    if (entry.credentials) o["credentials"] = *entry.credentials;
    entries[key] = std::move(o);
  }
  json::object root;
  root["entries"] = std::move(entries);
  return util::json_pretty(root);
}

std::expected<void, stores::LoginStoreError> UsageCacheWriter::write(
    const std::filesystem::path& data_dir, std::uint64_t order, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (order <= written_) return {};
  if (auto dir = stores::accounts_dir(data_dir); !dir)
    return std::unexpected(stores::LoginStoreError::io(dir.error()));
  if (auto written = stores::write_file_atomic(usage_cache_path(data_dir), text, true); !written)
    return std::unexpected(stores::LoginStoreError::io(written.error()));
  written_ = order;
  return {};
}

namespace {
std::uint64_t clamp(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return v <= lo ? lo : (v >= hi ? hi : v);
}
}  // namespace

std::uint64_t backoff_secs(const ProbeError& e) {
  switch (e.kind) {
    case ProbeError::Kind::unauthorized:
      return 600;
    case ProbeError::Kind::rate_limited:
      return e.retry_after_secs ? clamp(*e.retry_after_secs, 30, 3600) : 300;
    case ProbeError::Kind::http:
      if (e.status < 500) return 900;
      return e.retry_after_secs ? clamp(*e.retry_after_secs, 30, 1800) : 60;
    case ProbeError::Kind::network:
      return 30;
    case ProbeError::Kind::schema:
      return 900;
    case ProbeError::Kind::no_credentials:
    case ProbeError::Kind::untrusted_endpoint:
      return 600;
  }
  return 600;
}

std::string_view probe_error_class(const ProbeError& e) {
  switch (e.kind) {
    case ProbeError::Kind::unauthorized:
      return "unauthorized";
    case ProbeError::Kind::rate_limited:
      return "rate-limited";
    case ProbeError::Kind::http:
      return e.status < 500 ? "http-error" : "server-error";
    case ProbeError::Kind::network:
      return e.timeout ? "timeout" : "network";
    case ProbeError::Kind::schema:
      return "schema";
    case ProbeError::Kind::no_credentials:
      return "no-credentials";
    case ProbeError::Kind::untrusted_endpoint:
      return "untrusted-endpoint";
  }
  return "schema";
}

std::string credential_fingerprint(const boost::json::value& credentials) {
  return sha256_hex(util::json_compact(credentials)).substr(0, 16);
}

bool probe_due(const UsageEntry* entry, std::string_view fingerprint, std::int64_t now_ms) {
  if (!entry) return true;
  if (now_ms - entry->checked_at < 30'000) return false;
  if (entry->retry_at && entry->error && now_ms < *entry->retry_at) {
    switch (entry->error->kind) {
      case ProbeError::Kind::unauthorized:
      case ProbeError::Kind::no_credentials:
      case ProbeError::Kind::untrusted_endpoint:
        return !(entry->credentials && *entry->credentials == fingerprint);
      default:
        return false;
    }
  }
  return true;
}

void record_result(UsageEntry& entry, const std::variant<proto::UsageSnapshot, ProbeError>& result,
                   std::string_view fingerprint, std::int64_t now_ms) {
  entry.checked_at = now_ms;
  if (const auto* snapshot = std::get_if<proto::UsageSnapshot>(&result)) {
    entry.usage = *snapshot;
    entry.fetched_at = now_ms;
    entry.error.reset();
    entry.retry_at.reset();
    entry.credentials.reset();
    return;
  }
  const auto& error = std::get<ProbeError>(result);
  entry.retry_at = now_ms + static_cast<std::int64_t>(backoff_secs(error)) * 1000;
  entry.error = error;
  entry.credentials = std::string(fingerprint);
}

std::string provider_name(HarnessKind harness, const std::optional<std::string>& provider) {
  if (const auto fixed = usage_family(harness).provider; !fixed.empty()) return std::string(fixed);
  if (!provider) return "the provider";
  const std::string& id = *provider;
  if (id == "anthropic") return "Anthropic";
  if (id == "xai" || id == "xai-oauth") return "xAI";
  if (id == "nous") return "Nous";
  if (id == "openai" || id == "openai-codex") return "OpenAI";
  if (id == "copilot" || id == "github-copilot") return "GitHub";
  return "the provider";
}

namespace {

std::string refused_session_text(HarnessKind harness, bool active) {
  const auto& family = usage_family(harness);
  const std::string program(account_family(harness).program);
  if (active && family.live_refreshes)
    return "Session expired — it refreshes the next time " + program + " runs";
  switch (family.expired) {
    case ExpiredSession::SignInAgain:
      return "Signed out — sign in again";
    case ExpiredSession::SwitchToRefresh:
      return "Session expired — switch to it to refresh";
    case ExpiredSession::RefreshesOnUse:
      return "Session expired — it refreshes the next time " + program + " uses it";
  }
  return "Signed out — sign in again";
}

std::string retry_suffix(const UsageEntry& entry, std::int64_t now_ms) {
  if (!entry.retry_at || now_ms >= *entry.retry_at) return {};
  const std::int64_t ms = *entry.retry_at - now_ms;
  const std::int64_t s = (ms + 999) / 1000;
  std::string duration;
  if (s < 60) {
    duration = std::to_string(s) + "s";
  } else if (s < 3600) {
    duration = std::to_string((s + 59) / 60) + "m";
  } else {
    duration = std::to_string((s + 3599) / 3600) + "h";
  }
  return " — retrying in " + duration;
}

}  // namespace

std::optional<std::string> usage_error_text(const UsageEntry& entry, HarnessKind harness,
                                            const std::optional<std::string>& provider, bool active,
                                            std::int64_t now_ms) {
  if (!entry.error) return std::nullopt;
  const ProbeError& e = *entry.error;
  const std::string p = provider_name(harness, provider);
  const std::string s = retry_suffix(entry, now_ms);
  switch (e.kind) {
    case ProbeError::Kind::unauthorized:
      return refused_session_text(harness, active);
    case ProbeError::Kind::rate_limited:
      return "Rate limited by " + p + s;
    case ProbeError::Kind::http:
      if (e.status < 500) return "Usage check failed (" + std::to_string(e.status) + ")";
      return p + " is having trouble (" + std::to_string(e.status) + ")" + s;
    case ProbeError::Kind::network:
      return (e.timeout ? p + " didn't respond" : "Couldn't reach " + p) + s;
    case ProbeError::Kind::schema:
      return "Usage format changed — update rovedizi";
    case ProbeError::Kind::no_credentials:
      switch (e.why) {
        case NoCredentialsReason::api_key:
          return "API keys have no plan usage";
        case NoCredentialsReason::missing:
          return std::nullopt;
        case NoCredentialsReason::key_expired:
          return "API key expired — connect again";
        case NoCredentialsReason::unsupported:
          return "No usage view for this login";
      }
      return std::nullopt;
    case ProbeError::Kind::untrusted_endpoint:
      return "Usage skipped — this login names a server rovedizi doesn't recognize";
  }
  return std::nullopt;
}

}  // namespace rovedizi::agent_accounts::usage
