#pragma once

// Chat titles: a short, tool-less run of a title-capable agent program turns what the user asked
// for into a three-to-five word title. `generate_title` makes one (with retries and time limits,
// never an error: a failure only logs); `apply_auto_title` titles a chat that has none when its
// run starts, and renames the worktree branch the engine made for it after the title.
//
// The TitleService is built once per engine and shared; it also keeps the set of chats whose
// title is being written, so that one chat is never titled twice at once. Engine thread, apart
// from the claim set, which any thread may use.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/message_part.h"
#include "engine/accounts/credentials/credential_probe.h"
#include "harness/families/harness_registry.h"
#include "harness/families/title_runs.h"
#include "registry/handle.h"

namespace rovedizi::titles {

using harness::HarnessKind;

struct TitleLimits {
  std::chrono::milliseconds attempt{30'000};
  std::chrono::milliseconds discovery{10'000};
  std::chrono::milliseconds first_pause{250};
  std::chrono::milliseconds second_pause{1'000};
};

class TitleService;

// A chat's entry in the set of chats being titled; leaving scope releases it.
class TitleClaim {
 public:
  TitleClaim(std::string chat_id, std::shared_ptr<TitleService> service)
      : chat_id_(std::move(chat_id)), service_(std::move(service)) {}
  TitleClaim(TitleClaim&&) noexcept = default;
  TitleClaim& operator=(TitleClaim&&) noexcept;
  TitleClaim(const TitleClaim&) = delete;
  TitleClaim& operator=(const TitleClaim&) = delete;
  ~TitleClaim();

  const std::string& chat_id() const { return chat_id_; }

 private:
  void release();
  std::string chat_id_;
  std::shared_ptr<TitleService> service_;
};

class TitleService : public std::enable_shared_from_this<TitleService> {
 public:
  static std::shared_ptr<TitleService> create(registry::RegistryHandle registry,
                                              std::shared_ptr<harness::HarnessRegistry> harnesses,
                                              TitleLimits limits = {});

  // The chat's claim, or nothing while another job holds it.
  std::optional<TitleClaim> claim_title(std::string chat_id);

  const registry::RegistryHandle& registry() const { return registry_; }
  harness::HarnessRegistry& harnesses() const { return *harnesses_; }
  const TitleLimits& limits() const { return limits_; }

  // What every title run's configuration passes through before it starts, as a session run's
  // does (the family's credentials, the commit-credit hooks); a refusal (the family's
  // credentials are missing) ends the generation. Set once, before the first generation; engine
  // thread.
  using RunPreparation = std::function<boost::asio::awaitable<
      std::expected<harness::RunConfig, credentials::RunRefusal>>(HarnessKind, harness::RunConfig)>;
  void set_run_preparation(RunPreparation prepare) { prepare_ = std::move(prepare); }
  const RunPreparation& run_preparation() const { return prepare_; }

 private:
  friend class TitleClaim;
  TitleService(registry::RegistryHandle registry,
               std::shared_ptr<harness::HarnessRegistry> harnesses, TitleLimits limits)
      : registry_(std::move(registry)), harnesses_(std::move(harnesses)), limits_(limits) {}
  void release(const std::string& chat_id);

  const registry::RegistryHandle registry_;
  const std::shared_ptr<harness::HarnessRegistry> harnesses_;
  const TitleLimits limits_;
  RunPreparation prepare_;
  std::mutex mutex_;
  std::set<std::string, std::less<>> titling_;  // guarded by mutex_
};

// The families taken for a title run: those whose `harness::title_run` is not `None`.
bool is_title_capable(HarnessKind kind);

// The agent's answer as a title: trimmed, its first line, quotes, "#" and blanks stripped at
// the front and quotes and blanks at the end, at most 60 characters.
std::string clean_title(std::string_view answer);

// The request's words joined by single spaces, at most 48 characters: the title used when no
// agent wrote one.
std::string fallback_title(std::string_view request);

// What RegenerateChatTitle asks to be titled: the first user text and up to three of the last,
// each cut to 1000 characters, joined by blank lines; empty without user text.
std::string title_request_text(const std::vector<chat_doc::SessionMessageEntry>& messages);

// The full prompt of a title run for `request`.
std::string title_prompt(std::string_view request);

// A title for `request`, or nothing when none could be made (failures are logged). The
// settings' harness is used when set, else `fallback` when it can title, else the first enabled
// family that can.
boost::asio::awaitable<std::optional<std::string>> generate_title(
    std::shared_ptr<TitleService> service, HarnessKind fallback, std::string request);

// Titles the chat when it has no title yet (a fallback title when no agent writes one), renames
// the engine-made worktree branch after it, and releases the claim. Run as its own task.
boost::asio::awaitable<void> apply_auto_title(std::shared_ptr<TitleService> service,
                                              std::string chat_id, HarnessKind harness,
                                              std::string request, TitleClaim claim);

}  // namespace rovedizi::titles
