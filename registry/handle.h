#pragma once

// The registry as the engine's own row writers reach it (the writers outside Mutate): the
// replica behind its one mutex, and the signal a writer raises once it has released that
// mutex. The engine core builds one handle; writers copy it.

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
  // Makes every write taken so far durable (the registry's own save, as Mutate awaits it);
  // why the save failed otherwise. Empty where nothing saves the replica.
  std::function<boost::asio::awaitable<std::expected<void, RegistrySaveError>>()> persist;

  // Raises the change notification. Call without holding the mutex.
  void announce() const {
    if (notify_changed) notify_changed();
  }
};

}  // namespace rovedizi::registry
