#include "engine/accounts/agent_accounts/stores/slots.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include <boost/json/object.hpp>

#include "engine/accounts/agent_accounts/stores/files.h"
#include "harness/families/seed_families.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::agent_accounts::stores {

namespace fs = std::filesystem;
namespace json = boost::json;

std::expected<fs::path, std::error_code> accounts_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / "agent-accounts";
  if (auto made = create_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<fs::path, std::error_code> harness_dir(const fs::path& data_dir,
                                                     proto::HarnessKind harness) {
  auto root = accounts_dir(data_dir);
  if (!root) return root;
  fs::path dir = *root / std::string(harness.wire_name());
  if (auto made = create_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::string slot_id(proto::HarnessKind harness, std::string_view account_key) {
  std::string text(harness.wire_name());
  text += ':';
  text += account_key;
  return sha256_hex(text).substr(0, 16);
}

namespace {

json::object profile_object(const SlotProfile& profile) {
  json::object out;
  out["email"] = profile.email;
  if (profile.display_name) out["displayName"] = *profile.display_name;
  if (profile.organization) out["organization"] = *profile.organization;
  if (profile.plan) out["plan"] = *profile.plan;
  out["authKind"] = profile.auth_kind == SlotAuthKind::api_key ? "api-key" : "oauth";
  return out;
}

// A mistyped member reads as absent and marks the record bad.
std::optional<std::string> opt_text(const json::object& o, std::string_view key, bool& bad) {
  auto read = util::json_fields::opt_string(o, key);
  if (!read) bad = true;
  return std::move(read).value_or(std::nullopt);
}

std::optional<SlotProfile> read_profile(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const auto* email = o->if_contains("email");
  const auto* kind = o->if_contains("authKind");
  if (!email || !email->is_string() || !kind || !kind->is_string()) return std::nullopt;
  SlotProfile profile;
  profile.email = std::string(email->get_string());
  if (kind->get_string() == "oauth") {
    profile.auth_kind = SlotAuthKind::oauth;
  } else if (kind->get_string() == "api-key") {
    profile.auth_kind = SlotAuthKind::api_key;
  } else {
    return std::nullopt;
  }
  bool bad = false;
  profile.display_name = opt_text(*o, "displayName", bad);
  profile.organization = opt_text(*o, "organization", bad);
  profile.plan = opt_text(*o, "plan", bad);
  if (bad) return std::nullopt;
  return profile;
}

std::optional<std::int64_t> as_i64(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

}  // namespace

std::string serialize_slot(const Slot& slot) {
  json::object out;
  out["id"] = slot.id;
  out["harness"] = std::string(slot.harness.wire_name());
  out["accountKey"] = slot.account_key;
  out["profile"] = profile_object(slot.profile);
  out["credentials"] = slot.credentials;
  if (slot.claude_config) out["claudeConfig"] = *slot.claude_config;
  out["savedAt"] = slot.saved_at;
  out["createdAt"] = slot.created_at ? *slot.created_at : slot.saved_at;
  if (slot.store_key) out["storeKey"] = *slot.store_key;
  return util::json_pretty(out);
}

std::optional<Slot> parse_slot(std::string_view text) {
  auto parsed = util::json_parse(text);  // a member given twice makes the file unreadable
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->get_object();
  const auto* id = o.if_contains("id");
  const auto* harness = o.if_contains("harness");
  const auto* key = o.if_contains("accountKey");
  const auto* profile = o.if_contains("profile");
  const auto* credentials = o.if_contains("credentials");
  if (!id || !id->is_string() || !harness || !harness->is_string() || !key || !key->is_string() ||
      !profile || !credentials)
    return std::nullopt;
  auto kind = proto::HarnessKind::from_wire_name(harness->get_string());
  auto read = read_profile(*profile);
  auto saved = as_i64(o.if_contains("savedAt"));
  if (!kind || !read || !saved) return std::nullopt;
  Slot slot;
  slot.id = std::string(id->get_string());
  slot.harness = *kind;
  slot.account_key = std::string(key->get_string());
  slot.profile = std::move(*read);
  slot.credentials = *credentials;
  if (const auto* config = o.if_contains("claudeConfig")) slot.claude_config = *config;
  slot.saved_at = *saved;
  if (const auto* created = o.if_contains("createdAt"); created && !created->is_null()) {
    auto value = as_i64(created);
    if (!value) return std::nullopt;
    slot.created_at = value;
  }
  if (const auto* store = o.if_contains("storeKey"); store && !store->is_null()) {
    if (!store->is_string()) return std::nullopt;
    slot.store_key = std::string(store->get_string());
  }
  return slot;
}

std::optional<Slot> load_slot(const fs::path& data_dir, proto::HarnessKind harness,
                              const std::string& id) {
  auto dir = harness_dir(data_dir, harness);
  if (!dir) return std::nullopt;
  auto bytes = read_bytes(*dir / (id + ".json"));
  if (!bytes || !*bytes) return std::nullopt;
  return parse_slot(**bytes);
}

std::vector<Slot> list_slots(const fs::path& data_dir, proto::HarnessKind harness) {
  std::vector<Slot> slots;
  auto dir = harness_dir(data_dir, harness);
  if (!dir) return slots;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto bytes = read_bytes(it->path());
    if (!bytes || !*bytes) continue;
    if (auto slot = parse_slot(**bytes)) slots.push_back(std::move(*slot));
  }
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    if (a.order_key() != b.order_key()) return a.order_key() < b.order_key();
    return a.id < b.id;
  });
  return slots;
}

std::expected<void, LoginStoreError> save_slot(const AgentStorePaths& paths, const Slot& slot) {
  auto dir = harness_dir(paths.data_dir, slot.harness);
  if (!dir) return std::unexpected(LoginStoreError::io(dir.error()));
  const fs::path file = *dir / (slot.id + ".json");
  Slot out = slot;
  std::optional<Slot> existing;
  if (auto bytes = read_bytes(file); bytes && *bytes) existing = parse_slot(**bytes);
  if (existing) {
    out.created_at = existing->order_key();
  } else if (!slot.created_at) {
    auto others = list_slots(paths.data_dir, slot.harness);
    if (others.empty()) {
      out.created_at = slot.saved_at;
    } else {
      std::int64_t greatest = others.front().order_key();
      for (const auto& other : others) greatest = std::max(greatest, other.order_key());
      out.created_at = std::max(slot.saved_at, greatest + 1);
    }
  }
  auto written = write_file_atomic(file, serialize_slot(out), true);
  if (!written) return std::unexpected(LoginStoreError::io(written.error()));
  return {};
}

std::optional<std::pair<std::string, std::int64_t>> claude_refresh_marker(
    const json::value& credentials) {
  const auto* o = credentials.if_object();
  if (!o) return std::nullopt;
  const auto* oauth = o->if_contains("claudeAiOauth");
  if (!oauth) return std::nullopt;
  auto token = json_string_field(*oauth, "refreshToken");
  auto expires = json_int_field(*oauth, "expiresAt");
  if (!token || !expires || *expires <= 0) return std::nullopt;
  return std::pair{*token, *expires};
}

std::expected<void, LoginStoreError> sync_claude_slot(const AgentStorePaths& paths,
                                                      proto::HarnessKind harness,
                                                      const LiveLogin& login, std::int64_t now_ms) {
  if (!login.credentials) return {};
  const std::string id = slot_id(harness, login.account_key);
  auto existing = load_slot(paths.data_dir, harness, id);
  if (harness::traits_of(harness).live_login == harness::LiveLogin::ClaudeConfig && existing) {
    auto live = claude_refresh_marker(*login.credentials);
    auto saved = claude_refresh_marker(existing->credentials);
    if (live && saved && live->second < saved->second && live->first != saved->first) {
      spdlog::info("agent accounts: live Claude login is older than its slot; slot kept");
      return {};
    }
  }
  Slot slot;
  slot.id = id;
  slot.harness = harness;
  slot.account_key = login.account_key;
  slot.profile = (!login.profile_authoritative && existing) ? existing->profile : login.profile;
  slot.credentials = *login.credentials;
  slot.claude_config = login.claude_config;
  slot.saved_at = now_ms;
  slot.store_key = login.store_key;
  return save_slot(paths, slot);
}

std::expected<void, LoginStoreError> delete_slot(const fs::path& data_dir,
                                                 proto::HarnessKind harness,
                                                 const std::string& id) {
  auto dir = harness_dir(data_dir, harness);
  if (!dir) return std::unexpected(LoginStoreError::io(dir.error()));
  std::error_code ec;
  fs::remove(*dir / (id + ".json"), ec);
  if (ec) return std::unexpected(LoginStoreError::io(ec));
  return {};
}

}  // namespace rovedizi::agent_accounts::stores
