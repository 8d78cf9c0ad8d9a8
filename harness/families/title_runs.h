#pragma once

// What a family's program does with a title run: one record per family (`title_run`), read by
// the title settings and the title service.

#include <cstdint>

#include "proto/harness_kind.h"

namespace rovedizi::harness {

enum class TitleRun : std::uint8_t {
  // Takes no title runs.
  None,
  // Writes the chat's title.
  Writes,
  // Is taken for a title run but leaves the chat its fallback title (the mock: its title run
  // is one of its scripted turns, and the script a title prompt picks runs shell tools).
  KeepsFallback,
};

TitleRun title_run(proto::HarnessKind kind);

}  // namespace rovedizi::harness
