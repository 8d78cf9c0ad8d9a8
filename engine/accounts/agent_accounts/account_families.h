#pragma once

// Each agent family's logins as the account methods meet them: the name its program goes by,
// where the program keeps the live login, how the live login's account key is read, how a
// saved login is made the live one, how the program is signed out and where its logins stand
// in the account list. One record per family (`account_family`), so the methods ask the
// record instead of naming families.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/accounts/agent_accounts/account_error.h"
#include "engine/accounts/agent_accounts/stores/paths.h"
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "engine/accounts/agent_accounts/stores/store_error.h"
#include "proto/harness_kind.h"

namespace rovedizi::agent_accounts {

// Where a family's program keeps its live login.
enum class LiveStore : std::uint8_t {
  // No store the engine reads or writes.
  None,
  // Claude Code's credentials and account files, changed only behind the Claude login lock;
  // a saved login's token is refreshed before it is made live.
  Claude,
  // One live login in the program's own file.
  Single,
  // One live login per provider in the program's auth file; a slot's store key names the
  // provider.
  Provider,
  // The program's own list of logins, read and never rewritten: its rows cannot be reordered,
  // switched to or removed.
  Listed,
};

struct AccountFamily {
  // The program as the texts name it ("claude", "codex", "Cursor", ...).
  std::string_view program{};
  LiveStore store = LiveStore::None;
  // The live login's account key (Claude and Single stores). Blocking.
  std::optional<std::string> (*live_key)(const AgentStorePaths&, std::int64_t now_ms) = nullptr;
  // Whether the live login can still be used; null when a present login always can. Blocking.
  bool (*live_usable)(const AgentStorePaths&, std::int64_t now_ms) = nullptr;
  // Makes a saved login the live one (Claude and Single stores). Blocking.
  std::expected<void, stores::LoginStoreError> (*write_live)(const AgentStorePaths&,
                                                             const Slot&) = nullptr;
  // Signs the program out (Single stores). Blocking.
  std::expected<void, AccountError> (*sign_out)(const AgentStorePaths&) = nullptr;
  // The program's own list of the family's logins as saved-login-shaped records, and the live one's
  // account key into `live_key` (Listed stores). Blocking.
  std::vector<Slot> (*list_logins)(proto::HarnessKind, const AgentStorePaths&,
                                   std::string* live_key) = nullptr;
  // Where the family's logins stand in the account list, lower first; none when the list
  // shows no saved logins of it.
  std::optional<std::uint8_t> list_rank{};

  // Whether the engine writes saved logins into the program's live store.
  bool writes_live() const { return store != LiveStore::None && store != LiveStore::Listed; }
  // Whether a row names the provider its login belongs to.
  bool keeps_provider() const { return store == LiveStore::Provider || store == LiveStore::Listed; }
};

const AccountFamily& account_family(proto::HarnessKind kind);

// The families whose saved logins the account list shows, in its order.
const std::vector<proto::HarnessKind>& listed_families();

}  // namespace rovedizi::agent_accounts
