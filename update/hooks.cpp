#include "update/hooks.h"

#include <mutex>

namespace rovedizi::update {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}
AppLocator& locator_slot() {
  static AppLocator slot;
  return slot;
}
RestartHook& restart_slot() {
  static RestartHook slot;
  return slot;
}

RestartGate& gate_slot() {
  static RestartGate slot;
  return slot;
}

template <class F>
bool install(F& slot, F value) {
  std::lock_guard lock(hooks_mutex());
  if (slot) return false;
  slot = std::move(value);
  return true;
}

template <class F>
F read(const F& slot) {
  std::lock_guard lock(hooks_mutex());
  return slot;
}

}  // namespace

bool install_app_locator(AppLocator locator) {
  return install(locator_slot(), std::move(locator));
}
bool install_restart_hook(RestartHook hook) {
  return install(restart_slot(), std::move(hook));
}
bool install_restart_gate(RestartGate gate) {
  return install(gate_slot(), std::move(gate));
}
AppLocator app_locator() {
  return read(locator_slot());
}
RestartHook restart_hook() {
  return read(restart_slot());
}
RestartGate restart_gate() {
  return read(gate_slot());
}

}  // namespace rovedizi::update
