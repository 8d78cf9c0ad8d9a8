#include "engine/chats/sessions/session_families.h"

#include <array>

namespace rovedizi::sessions {

using proto::HarnessKind;

namespace {

SessionFamily make_session_family(HarnessKind kind) {
  switch (kind.value()) {
    case HarnessKind::Codex:
      return {.commands = CommandText::InvocationsRewritten};
    case HarnessKind::Cursor:
      return {.prompt = PromptText::WithEarlierMessages};
    case HarnessKind::Opencode:
      return {.prompt = PromptText::AsWritten};
    case HarnessKind::ClaudeCode:
    case HarnessKind::Devin:
    case HarnessKind::Grok:
    case HarnessKind::Hermes:
    case HarnessKind::Pi:
    case HarnessKind::Antigravity:
    case HarnessKind::Mock:
      return {};
  }
  return {};
}

}  // namespace

const SessionFamily& session_family(HarnessKind kind) {
  static const auto families = [] {
    std::array<SessionFamily, HarnessKind::kCount> all;
    for (auto each : HarnessKind::all()) all[each.index()] = make_session_family(each);
    return all;
  }();
  return families[kind.index()];
}

}  // namespace rovedizi::sessions
