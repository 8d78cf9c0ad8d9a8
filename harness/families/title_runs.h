#pragma once

// What a family's program does with a title run, as its record says it (`TitleRun` in
// family_traits.h), read by the title settings and the title service.

#include "harness/family_traits.h"
#include "proto/harness_kind.h"

namespace rovedizi::harness {

TitleRun title_run(proto::HarnessKind kind);

}  // namespace rovedizi::harness
