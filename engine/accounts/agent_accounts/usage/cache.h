#pragma once

// The usage cache: per login (harness word ":" account key) the last usage fetched, when it was
// last checked, and the last failure with its back-off; kept in `usage-cache.json` so usage
// and back-off survive restarts. Records, the file's reader and writer, the back-off table
// and the row's usage error text. Pure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/accounts/agent_accounts/stores/store_error.h"
#include "proto/harness_kind.h"
#include "proto/usage.h"

#include <boost/json/value.hpp>

namespace rovedizi::agent_accounts::usage {

enum class NoCredentialsReason { api_key, missing, key_expired, unsupported };

struct ProbeError {
  enum class Kind {
    unauthorized,
    rate_limited,
    http,
    network,
    schema,
    no_credentials,
    untrusted_endpoint
  };
  Kind kind = Kind::schema;
  std::uint16_t status = 0;                       // unauthorized, http
  std::optional<std::uint64_t> retry_after_secs;  // rate_limited, http
  bool timeout = false;                           // network
  NoCredentialsReason why = NoCredentialsReason::missing;

  static ProbeError unauthorized(std::uint16_t status) {
    return {Kind::unauthorized, status, {}, false, {}};
  }
  static ProbeError rate_limited(std::optional<std::uint64_t> after) {
    return {Kind::rate_limited, 0, after, false, {}};
  }
  static ProbeError http(std::uint16_t status, std::optional<std::uint64_t> after) {
    return {Kind::http, status, after, false, {}};
  }
  static ProbeError network(bool timed_out) { return {Kind::network, 0, {}, timed_out, {}}; }
  static ProbeError schema() { return {Kind::schema, 0, {}, false, {}}; }
  static ProbeError no_credentials(NoCredentialsReason why) {
    return {Kind::no_credentials, 0, {}, false, why};
  }
  static ProbeError untrusted() { return {Kind::untrusted_endpoint, 0, {}, false, {}}; }
  friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

struct UsageEntry {
  std::optional<proto::UsageSnapshot> usage;
  std::optional<std::int64_t> fetched_at;
  std::optional<ProbeError> error;
  std::int64_t checked_at = 0;
  std::optional<std::int64_t> retry_at;
  std::optional<std::string> credentials;  // fingerprint at the failed probe
};

using UsageCache = std::map<std::string, UsageEntry>;

std::filesystem::path usage_cache_path(const std::filesystem::path& data_dir);
std::string usage_cache_key(proto::HarnessKind harness, std::string_view account_key);

// Why a usage cache file does not read: not JSON (the reader's reason), or not the cache's shape.
struct UsageCacheError {
  enum class Case {
    NotJson,    // the JSON reader's reason
    Malformed,  // "usage cache does not read"
  };
  Case what = Case::Malformed;
  std::string reason;  // NotJson
};
std::string to_string(const UsageCacheError& error);

// The entries of the file's bytes; any fault of the file is an error.
std::expected<UsageCache, UsageCacheError> load_usage_cache(std::string_view bytes);
std::string serialize_usage_cache(const UsageCache& cache);

// Writes usage-cache.json in the order the cache was serialized, so two lists whose writes
// overtake each other on the blocking pool still leave the newer cache on disk.
class UsageCacheWriter {
 public:
  // The place of a text serialized now; taken under the usage-cache lock.
  std::uint64_t next() { return ++issued_; }
  // Makes the accounts folder and writes `text` (owner-only) unless a later text is already
  // written, which is no error. Blocking; any thread.
  std::expected<void, stores::LoginStoreError> write(const std::filesystem::path& data_dir,
                                                     std::uint64_t order, std::string_view text);

 private:
  std::uint64_t issued_ = 0;  // guarded by the usage-cache lock
  std::mutex mutex_;
  std::uint64_t written_ = 0;  // guarded by mutex_
};

std::uint64_t backoff_secs(const ProbeError& error);
std::string_view probe_error_class(const ProbeError& error);

// 16 hex digits of the digest of the credentials' compact JSON.
std::string credential_fingerprint(const boost::json::value& credentials);

// Whether a login with this entry may be probed now (the in-flight check aside).
bool probe_due(const UsageEntry* entry, std::string_view fingerprint, std::int64_t now_ms);

// Records one probe's outcome.
void record_result(UsageEntry& entry, const std::variant<proto::UsageSnapshot, ProbeError>& result,
                   std::string_view fingerprint, std::int64_t now_ms);

// "Anthropic", "OpenAI", ... by program, or by the row's provider id.
std::string provider_name(proto::HarnessKind harness, const std::optional<std::string>& provider);
// The usageError text of a row; none when the entry has no error to show.
std::optional<std::string> usage_error_text(const UsageEntry& entry, proto::HarnessKind harness,
                                            const std::optional<std::string>& provider, bool active,
                                            std::int64_t now_ms);

}  // namespace rovedizi::agent_accounts::usage
