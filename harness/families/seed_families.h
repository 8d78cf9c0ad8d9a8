#pragma once

// The one explicit list of agent families the engine's harness registry is built from, in
// registration order: the mock (built at once with its demo turn), then the nine families'
// rows. A row holds only what is known before any adapter is linked: the family's record,
// which its adapter defines and answers from too (family_traits.h), and how the family's
// program is found without building the adapter. A family's factory here fails with
// "harness binary not found: <Variant>"; the engine links the adapters in
// (`harness/adapters/linked_families.h`).

#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "harness/families/harness_registry.h"
#include "harness/family_traits.h"
#include "util/env.h"

namespace rovedizi::harness {

struct FamilyRow {
  const FamilyTraits& traits;
  // The family's program, found without building the adapter; null for the families that
  // have no finder of their own (their adapter knows whether they are installed).
  std::optional<std::filesystem::path> (*find)();
};

// The nine rows in registration order (claude-code first).
const std::vector<FamilyRow>& family_rows();

// The row of `kind`; none for the mock and unlisted kinds.
const FamilyRow* family_row(HarnessKind kind);

// The record of any family, the mock's included.
const FamilyTraits& traits_of(HarnessKind kind);

// The family a chat's voice sessions run on (the one whose record says `runs_voice`).
std::optional<HarnessKind> voice_family();

// The nine seed descriptors in order, with the finders' install probes.
std::vector<HarnessDescriptor> seed_descriptors();

// The mock built on `executor` (its settings read from `env`), then the seed descriptors.
std::vector<RegistryFamily> engine_families(boost::asio::any_io_executor executor,
                                            util::EnvLookup env = util::process_env());

}  // namespace rovedizi::harness
