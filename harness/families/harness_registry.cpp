/*
 * Keeps a slot for each registered family, holding either a built adapter or a descriptor that
 * answers until one is built. The constructor fills the slots and their order, trims both for the
 * cloud platform and then loads preferences; after that, only the built adapters and the
 * preferences change. Lookups copy what they need under the mutex and release it before running a
 * factory, a probe or an await. Both preference setters pass through change_prefs, which saves
 * before it publishes.
 */
#include "harness/families/harness_registry.h"

#include <algorithm>
#include <system_error>

#include "harness/families/seed_families.h"
#include "process/login_env.h"
#include "util/blocking.h"

namespace rovedizi::harness {
namespace {

// The Cloud's runners keep the families the Cloud runs, and the mock.
bool cloud_kind(HarnessKind kind) {
  return kind == HarnessKind::Mock || traits_of(kind).runs_on_cloud;
}

// The one-time login-shell capture, under way on a thread of its own. A thread that cannot be
// started leaves the capture to its first user.
util::NamedThread start_login_env_capture() {
  try {
    return util::start_named_thread("rovedizi-shell-env", 0, [] { process::login_env(); });
  } catch (const std::system_error&) {
    // An empty handle is enough here, because login_env() is then run by whoever calls it first.
    return {};
  }
}

}  // namespace

HarnessRegistry::HarnessRegistry(std::vector<RegistryFamily> families, RegistryOptions options)
    : options_(std::move(options)), shell_env_(start_login_env_capture()) {
  for (auto& family : families) {
    // The order takes a kind once while the slot below is overwritten, so the list Claude, Codex,
    // Claude gives the order Claude, Codex with the third entry's adapter or descriptor.
    if (std::find(order_.begin(), order_.end(), family.kind) == order_.end()) {
      order_.push_back(family.kind);
    }
    slots_[family.kind.index()] = Slot{std::move(family.built), std::move(family.descriptor)};
  }
  if (options_.platform == "cloud") {
    std::erase_if(order_, [](HarnessKind k) { return !cloud_kind(k); });
    // Slots are keyed by index, so all()[index] must give back the kind with that index.
    std::erase_if(slots_,
                  [](const auto& entry) { return !cloud_kind(HarnessKind::all()[entry.first]); });
  }
  // This comes after the platform rule because load_prefs is given the registered kinds. If it
  // returns nothing, prefs_ keeps its defaults.
  if (options_.prefs_path) {
    if (auto loaded = load_prefs(*options_.prefs_path, order_)) prefs_ = std::move(*loaded);
  }
}

HarnessResult<std::shared_ptr<const Harness>> HarnessRegistry::harness_entry(HarnessKind kind) {
  std::function<HarnessResult<std::shared_ptr<const Harness>>()> factory;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(kind.index());
    if (it == slots_.end()) {
      return std::unexpected(HarnessError::binary_not_found(std::string(kind.member_name())));
    }
    if (it->second.built) return it->second.built;
    // The factory is copied out so that it runs unlocked; the mutex is not recursive, and a slow
    // build would hold up other callers. An unbuilt slot must have a descriptor, since it is
    // dereferenced without a check.
    factory = it->second.descriptor->factory;
  }
  auto built = factory();
  if (!built) return std::unexpected(built.error());
  std::lock_guard lock(mutex_);
  auto& slot = slots_[kind.index()];
  // Another caller may have built it meanwhile: keep the first.
  if (!slot.built) slot.built = std::move(*built);
  return slot.built;
}

std::vector<std::shared_ptr<const Harness>> HarnessRegistry::built_entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<const Harness>> out;
  for (auto kind : order_) {
    auto it = slots_.find(kind.index());
    if (it != slots_.end() && it->second.built) out.push_back(it->second.built);
  }
  return out;
}

std::vector<HarnessKind> HarnessRegistry::registration_order() const {
  std::lock_guard lock(mutex_);
  return order_;
}

boost::asio::awaitable<bool> HarnessRegistry::is_installed(HarnessKind kind) {
  std::function<bool()> probe;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(kind.index());
    if (it == slots_.end()) co_return false;
    if (it->second.built) {
      // The captured shared_ptr keeps the adapter alive while the probe runs on another thread.
      probe = [adapter = it->second.built] { return adapter->is_installed(); };
    } else {
      probe = it->second.descriptor->installed_probe;
    }
  }
  // Asked afresh each time: a program the user installs or removes outside the engine is seen
  // at the next question.
  if (!probe) co_return false;
  const bool installed = co_await util::run_blocking(probe);
  co_return installed;
}

bool HarnessRegistry::listed_as_enabled(HarnessKind kind, bool installed,
                                        const std::vector<HarnessKind>& disabled) {
  return kind != HarnessKind::Mock && installed &&
         std::find(disabled.begin(), disabled.end(), kind) == disabled.end();
}

boost::asio::awaitable<std::vector<HarnessKind>> HarnessRegistry::enabled_kinds() {
  std::vector<HarnessKind> order;
  std::vector<HarnessKind> disabled;
  {
    std::lock_guard lock(mutex_);
    order = order_;
    disabled = prefs_.disabled;
  }
  std::vector<HarnessKind> out;
  for (auto kind : order) {
    // Passing true for the install answer rules out the mock and disabled kinds first, so no probe
    // is spent on them.
    if (!listed_as_enabled(kind, true, disabled)) continue;
    auto asking = is_installed(kind);
    const bool installed = co_await std::move(asking);
    if (installed) out.push_back(kind);
  }
  co_return out;
}

boost::asio::awaitable<std::vector<HarnessInfoRecord>> HarnessRegistry::list_infos() {
  // Each family is probed once: its installed answer also decides whether it is enabled, as
  // enabled_kinds would answer at this moment.
  auto disabled = prefs().disabled;
  std::vector<HarnessInfoRecord> out;
  for (auto kind : registration_order()) {
    HarnessInfoRecord info{kind, "", false, false, {}, false, false, false};
    {
      // The lock must end with this block: is_installed below takes the same mutex, and the
      // coroutine may suspend there.
      std::lock_guard lock(mutex_);
      auto it = slots_.find(kind.index());
      if (it == slots_.end()) continue;
      if (const auto& adapter = it->second.built) {
        info.name = std::string(adapter->display_name());
        info.supports_steering = adapter->supports_steering();
        info.steers_at_turn_boundary = adapter->steers_at_turn_boundary();
        info.reasoning_levels = adapter->reasoning_levels();
      } else {
        const auto& traits = it->second.descriptor->traits;
        info.name = traits.display_name;
        info.supports_steering = traits.supports_steering;
        info.steers_at_turn_boundary = traits.steers_at_turn_boundary;
        info.reasoning_levels = traits.reasoning_levels;
      }
    }
    info.installed = co_await is_installed(kind);
    info.can_install = options_.can_install(kind);
    // `disabled` was copied before the first probe, so a preference change made during the listing
    // does not show in it.
    info.enabled = listed_as_enabled(kind, info.installed, disabled);
    out.push_back(std::move(info));
  }
  co_return out;
}

std::string HarnessRegistry::display_name(HarnessKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(kind.index());
  if (it == slots_.end()) return std::string(kind.wire_name());
  if (it->second.built) return std::string(it->second.built->display_name());
  return it->second.descriptor->traits.display_name;
}

HarnessPrefs HarnessRegistry::prefs() const {
  std::lock_guard lock(mutex_);
  return prefs_;
}

boost::asio::awaitable<std::expected<void, std::error_code>> HarnessRegistry::change_prefs(
    std::function<void(HarnessPrefs&)> change) {
  // Held until the coroutine ends. The copy is taken under it, so a second change starts from the
  // first one's result and cannot drop it.
  auto held = co_await saving_.lock();
  HarnessPrefs next = prefs();
  change(next);
  if (options_.prefs_path) {
    // The lambda owns copies of the path and preferences, as it runs on the blocking pool.
    auto save = [path = *options_.prefs_path, next] { return save_prefs(path, next); };
    auto saved = co_await util::run_blocking(save);
    // Leaving here keeps prefs_ untouched, so memory never runs ahead of the file.
    if (!saved) co_return saved;
  }
  std::lock_guard lock(mutex_);
  prefs_ = std::move(next);
  co_return std::expected<void, std::error_code>();
}

boost::asio::awaitable<std::expected<void, std::error_code>> HarnessRegistry::set_enabled(
    HarnessKind kind, bool enabled) {
  // Captured by value, because the change is applied only once the returned awaitable runs, after
  // these parameters are gone.
  return change_prefs([kind, enabled](HarnessPrefs& prefs) {
    auto& disabled = prefs.disabled;
    auto it = std::find(disabled.begin(), disabled.end(), kind);
    // A kind is added only when absent, so this adds no duplicates. Asking for the state already
    // held leaves the list as it is, yet the file is still written.
    if (enabled && it != disabled.end()) disabled.erase(it);
    if (!enabled && it == disabled.end()) disabled.push_back(kind);
  });
}

boost::asio::awaitable<std::expected<void, std::error_code>> HarnessRegistry::set_title_settings(
    std::optional<HarnessKind> harness, std::optional<std::string> model) {
  return change_prefs([harness, model = std::move(model)](HarnessPrefs& prefs) {
    // Both fields are replaced together; an empty optional clears its setting.
    prefs.title_harness = harness;
    prefs.title_model = model;
  });
}

}  // namespace rovedizi::harness
