#pragma once

// The engine's one harness registry: which agent families exist on this device, each family's
// adapter (built on first use from its descriptor's factory), whether its program is installed,
// and the user's preferences. It is built from one explicit list of families (seed_families.h);
// a family whose adapter is not built yet answers from its descriptor.
//
// Install probes (the first waits for the login shell; `--version` answers are cached by the
// version probe) may block: they run on the blocking pool, with no registry lock held, and are
// asked afresh each time.
//
// Thread safety: every member may be called from any thread; one mutex guards the slots, the
// order and the preferences, and is never held across a probe, a factory or an await. The
// coroutines resume on the caller's executor.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/families/harness_prefs.h"
#include "harness/family_traits.h"
#include "harness/harness.h"
#include "harness/run_gate.h"
#include "util/named_thread.h"
#include "util/shared_async_mutex.h"

namespace rovedizi::harness {

// Stands in for a family's adapter until it is built.
struct HarnessDescriptor {
  // The family's record, the same its adapter answers from.
  FamilyTraits traits;
  // Whether the family's program is present, without building the adapter. Blocking.
  std::function<bool()> installed_probe;
  // Builds the adapter, or fails.
  std::function<HarnessResult<std::shared_ptr<const Harness>>()> factory;
};

// One family of the registry's list: built, or a descriptor.
struct RegistryFamily {
  HarnessKind kind;
  std::shared_ptr<const Harness> built;
  std::optional<HarnessDescriptor> descriptor;
};

// One family as the application lists it.
struct HarnessInfoRecord {
  HarnessKind kind;
  std::string name;
  bool supports_steering = false;
  bool steers_at_turn_boundary = false;
  std::vector<ReasoningEffort> reasoning_levels;
  bool installed = false;
  bool can_install = false;
  bool enabled = false;
};

struct RegistryOptions {
  // The device platform word; "cloud" keeps only mock, codex and claude-code.
  std::string platform = "macos";
  // Whether an installer knows commands for the family.
  std::function<bool(HarnessKind)> can_install = [](HarnessKind) { return false; };
  // The preferences file; when unset, preferences live in memory only.
  std::optional<std::filesystem::path> prefs_path;
};

class HarnessRegistry {
 public:
  // Starts the one-time login-shell capture on a thread of its own (the install probes need
  // its PATH) without waiting for it, registers the families in list order (a kind given twice
  // replaces its slot, keeping its first place), then applies the platform rule and loads the
  // preferences file. Blocking (the preferences file): build it during assembly, off the
  // engine thread. Destruction waits for the capture to end.
  HarnessRegistry(std::vector<RegistryFamily> families, RegistryOptions options);

  // The family's shared adapter, built on first use; "harness binary not found: <Variant>"
  // for a kind that is not registered, or the factory's error (the slot then stays unbuilt).
  HarnessResult<std::shared_ptr<const Harness>> harness_entry(HarnessKind kind);
  // The adapters built so far (only those can have tasks running), in registration order.
  std::vector<std::shared_ptr<const Harness>> built_entries() const;

  std::vector<HarnessKind> registration_order() const;

  // Whether the family's program is installed (false for an unregistered kind), probed on the
  // blocking pool.
  boost::asio::awaitable<bool> is_installed(HarnessKind kind);
  // Every registered kind but the mock that is not disabled and is installed, in order.
  boost::asio::awaitable<std::vector<HarnessKind>> enabled_kinds();
  // One record per registered kind in order, from the built adapter or the descriptor.
  boost::asio::awaitable<std::vector<HarnessInfoRecord>> list_infos();
  // The kind's listed name, or its wire word when it is not registered.
  std::string display_name(HarnessKind kind) const;

  // Preferences.
  HarnessPrefs prefs() const;
  // Switch a family on or off, or set the title settings. The preferences file is written
  // first and the change is live once it is stored: a failed write changes nothing and answers
  // the write's error. Changes are saved one at a time, in the order they were asked.
  boost::asio::awaitable<std::expected<void, std::error_code>> set_enabled(HarnessKind kind,
                                                                           bool enabled);
  boost::asio::awaitable<std::expected<void, std::error_code>> set_title_settings(
      std::optional<HarnessKind> harness, std::optional<std::string> model);

  // The families' run locks, shared by session runs and agent updates (engine thread only).
  const std::shared_ptr<RunGate>& run_gate() const { return run_gate_; }

 private:
  struct Slot {
    std::shared_ptr<const Harness> built;
    std::optional<HarnessDescriptor> descriptor;
  };
  // Applies `change` to a copy of the preferences, saves the copy and then makes it live.
  boost::asio::awaitable<std::expected<void, std::error_code>> change_prefs(
      std::function<void(HarnessPrefs&)> change);
  // Whether a kind with this install answer is listed as enabled.
  static bool listed_as_enabled(HarnessKind kind, bool installed,
                                const std::vector<HarnessKind>& disabled);

  // Constant after construction.
  const RegistryOptions options_;
  util::NamedThread shell_env_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::uint8_t, Slot> slots_;
  std::vector<HarnessKind> order_;
  HarnessPrefs prefs_;
  const std::shared_ptr<RunGate> run_gate_ = std::make_shared<RunGate>();
  // Held from a change's copy to its making live, so saves never overtake one another.
  util::SharedAsyncMutex saving_;
};

}  // namespace rovedizi::harness
