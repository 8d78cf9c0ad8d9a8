/*
 * Copies the prompt and command traits of each family into one table, looked up by the family's
 * index.
 */
#include "engine/chats/sessions/session_families.h"

#include <array>

#include "harness/families/seed_families.h"

namespace rovedizi::sessions {

using proto::HarnessKind;

const SessionFamily& session_family(HarnessKind kind) {
  // Filled once, at the first call, even if threads race for it.
  static const auto families = [] {
    std::array<SessionFamily, HarnessKind::kCount> all;
    for (auto each : HarnessKind::all()) {
      const auto& traits = harness::traits_of(each);
      all[each.index()] = {.prompt = traits.prompt_text, .commands = traits.command_text};
    }
    return all;
  }();
  return families[kind.index()];
}

}  // namespace rovedizi::sessions
