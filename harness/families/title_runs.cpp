/*
 * Looks up a family's title behaviour in its record through traits_of.
 */
#include "harness/families/title_runs.h"

#include "harness/families/seed_families.h"

namespace rovedizi::harness {

TitleRun title_run(proto::HarnessKind kind) {
  return traits_of(kind).title_run;
}

}  // namespace rovedizi::harness
