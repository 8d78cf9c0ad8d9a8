#include "harness/families/title_runs.h"

namespace rovedizi::harness {

using proto::HarnessKind;

TitleRun title_run(HarnessKind kind) {
  switch (kind.value()) {
    case HarnessKind::ClaudeCode:
    case HarnessKind::Codex:
      return TitleRun::Writes;
    case HarnessKind::Mock:
      return TitleRun::KeepsFallback;
    case HarnessKind::Cursor:
    case HarnessKind::Devin:
    case HarnessKind::Grok:
    case HarnessKind::Hermes:
    case HarnessKind::Pi:
    case HarnessKind::Opencode:
    case HarnessKind::Antigravity:
      return TitleRun::None;
  }
  return TitleRun::None;
}

}  // namespace rovedizi::harness
