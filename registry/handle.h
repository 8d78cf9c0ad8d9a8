#pragma once

// The registry as the engine's own row writers reach it (the writers outside Mutate): the
// replica behind its one mutex, and the two signals a writer raises once it has released that
// mutex, and the sync client's status flag. The engine core builds one handle; writers copy it.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "registry/registry.h"

namespace rovedizi::registry {

// Why a registry save a writer awaited did not make its writes durable: the engine stopping, the
// save cancelled before it wrote, or the store's own failure (its text in `detail`).
struct RegistrySaveError {
  enum class Case { Stopping, Cancelled, Failed };
  Case which;
  std::string detail;
};
// "registry snapshot save failed: " and the reason.
std::string to_string(const RegistrySaveError& error);

struct RegistryHandle {
  std::shared_ptr<SharedRegistry> shared;
  // Raises the registry's change notification (a version counter with waiting readers). May be
  // called from any thread: its owner hands it to its own executor when it must.
  std::function<void()> notify_changed;
  // Wakes the registry sync client so queued row operations are pushed; empty when no sync
  // client runs.
  std::function<void()> nudge_sync;
  // The one flag of the registry sync client's status that the preference view keeps; empty
  // when no sync client runs, which reads as clear.
  std::function<bool()> sync_status;
  // Makes every write taken so far durable (the registry's own save, as Mutate awaits it);
  // why the save failed otherwise. Empty where nothing saves the replica.
  std::function<boost::asio::awaitable<std::expected<void, RegistrySaveError>>()> persist;

  // Both signals, in that order. Call without holding the mutex.
  void announce() const {
    if (notify_changed) notify_changed();
    if (nudge_sync) nudge_sync();
  }
};

}  // namespace rovedizi::registry
