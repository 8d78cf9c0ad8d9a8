/*
 * Keeps one fixed table of agent families and derives the other views from it: lookup by kind, the
 * voice family, the seed descriptors and the registry's starting list. Each row pairs a family's
 * record with an optional finder. The mock has no row, so lookups and engine_families handle it
 * separately.
 */
#include "harness/families/seed_families.h"

#include "harness/acp/traits.h"
#include "harness/claude/traits.h"
#include "harness/codex/traits.h"
#include "harness/cursor/traits.h"
#include "harness/executable/agent_finders.h"
#include "harness/mock/mock_harness.h"
#include "harness/mock/mock_script.h"
#include "harness/mock/traits.h"
#include "harness/opencode/traits.h"
#include "harness/pi/traits.h"

namespace rovedizi::harness {
namespace {

namespace fs = std::filesystem;

// The finders as the rows take them: a path, or none.
template <class Found>
std::optional<fs::path> path_of(Found found) {
  if (!found) return std::nullopt;
  return *found;
}
// The wrappers give each finder the plain function pointer type that FamilyRow::find needs.
std::optional<fs::path> find_claude() {
  return path_of(claude::find_executable());
}
std::optional<fs::path> find_codex() {
  return path_of(codex::find_executable());
}
std::optional<fs::path> find_pi() {
  return path_of(pi::find_executable());
}
std::optional<fs::path> find_opencode() {
  return path_of(opencode::find_executable());
}

std::function<HarnessResult<std::shared_ptr<const Harness>>()> not_built(HarnessKind kind) {
  // Fails when called, not when the descriptor is made, so families can be listed before an
  // adapter exists.
  return [kind]() -> HarnessResult<std::shared_ptr<const Harness>> {
    return std::unexpected(HarnessError::binary_not_found(std::string(kind.member_name())));
  };
}

}  // namespace

const std::vector<FamilyRow>& family_rows() {
  // Built once, on first use, and never changed, so pointers to its rows stay valid. Rows hold
  // references to the records, which must therefore outlive the table.
  static const std::vector<FamilyRow> rows = {
      {claude::family_traits(), find_claude},
      {codex::family_traits(), find_codex},
      {cursor::family_traits(), cursor::agent_executable},
      {acp::devin_traits(), nullptr},
      {acp::grok_traits(), nullptr},
      {acp::hermes_traits(), nullptr},
      {pi::family_traits(), find_pi},
      {opencode::family_traits(), find_opencode},
      {acp::antigravity_traits(), nullptr},
  };
  return rows;
}

const FamilyRow* family_row(HarnessKind kind) {
  for (const auto& row : family_rows()) {
    if (row.traits.kind == kind) return &row;
  }
  return nullptr;
}

const FamilyTraits& traits_of(HarnessKind kind) {
  // Any kind without a row gets the mock's record, not just Mock itself.
  if (const auto* row = family_row(kind)) return row->traits;
  return mock::family_traits();
}

std::optional<HarnessKind> voice_family() {
  // The first row in registration order wins if several run voice.
  for (const auto& row : family_rows())
    if (row.traits.runs_voice) return row.traits.kind;
  return std::nullopt;
}

std::vector<HarnessDescriptor> seed_descriptors() {
  std::vector<HarnessDescriptor> out;
  for (const auto& row : family_rows()) {
    // A family without a finder answers not installed until its adapter says otherwise.
    std::function<bool()> installed = [find = row.find] { return find && find().has_value(); };
    // The probe copies the finder pointer and calls it on each query, not while seeding.
    out.push_back(HarnessDescriptor{row.traits, std::move(installed), not_built(row.traits.kind)});
  }
  return out;
}

std::vector<RegistryFamily> engine_families(boost::asio::any_io_executor executor,
                                            util::EnvLookup env) {
  std::vector<RegistryFamily> families;
  // The mock carries a ready adapter and no descriptor; the rows below carry a descriptor and a
  // null adapter.
  families.push_back(RegistryFamily{
      HarnessKind::Mock,
      std::make_shared<mock::MockHarness>(executor, mock::default_demo_events(), std::move(env)),
      std::nullopt});
  for (auto& descriptor : seed_descriptors()) {
    // Read before the descriptor is moved into the entry.
    auto kind = descriptor.traits.kind;
    families.push_back(RegistryFamily{kind, nullptr, std::move(descriptor)});
  }
  return families;
}

}  // namespace rovedizi::harness
