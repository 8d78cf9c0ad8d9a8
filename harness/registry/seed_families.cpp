/*
 * Holds the table of agent families and derives the registry's input from it. Control runs one
 * way: `engine_families` puts the mock first and appends what `seed_descriptors` makes of each row
 * of `family_rows`. The table's order is therefore the registration order, and a family added
 * there reaches the registry without a change elsewhere in this code.
 */
#include "harness/registry/seed_families.h"

#include "harness/executable/agent_finders.h"
#include "harness/mock/mock_harness.h"
#include "harness/mock/mock_script.h"

namespace rovedizi::harness {
namespace {

namespace fs = std::filesystem;
using R = ReasoningEffort;

// The finders as the rows take them: a path, or none.
template <class Found>
std::optional<fs::path> path_of(Found found) {
  // Works for any result type that tests as a bool and dereferences to a path; whatever a failed
  // result says about its cause is dropped here.
  if (!found) return std::nullopt;
  return *found;
}
std::optional<fs::path> find_claude() { return path_of(claude::find_executable()); }
std::optional<fs::path> find_codex() { return path_of(codex::find_executable()); }
std::optional<fs::path> find_pi() { return path_of(pi::find_executable()); }
std::optional<fs::path> find_opencode() { return path_of(opencode::find_executable()); }

// The closure copies `kind` because it is called long after this function has returned. It fails
// on each call, naming the family in the error.
std::function<HarnessResult<std::shared_ptr<const Harness>>()> not_built(HarnessKind kind) {
  return [kind]() -> HarnessResult<std::shared_ptr<const Harness>> {
    return std::unexpected(HarnessError::binary_not_found(std::string(kind.member_name())));
  };
}

}  // namespace

// Built on the first call and kept until the program ends, so references and pointers to rows stay
// valid. An empty level list, as for Cursor, means that the row offers no reasoning levels.
const std::vector<FamilyRow>& family_rows() {
  static const std::vector<FamilyRow> rows = {
      {HarnessKind::ClaudeCode, "Claude Code", {R::Low, R::Medium, R::High, R::Xhigh, R::Max},
       false, find_claude},
      {HarnessKind::Codex, "Codex",
       {R::Minimal, R::Low, R::Medium, R::High, R::Xhigh, R::Max, R::Ultra}, false,
       find_codex},
      {HarnessKind::Cursor, "Cursor", {}, false, cursor::agent_executable},
      {HarnessKind::Devin, "Devin", {}, true, nullptr},
      {HarnessKind::Grok, "Grok", {R::Low, R::Medium, R::High}, true, nullptr},
      {HarnessKind::Hermes, "Hermes", {}, true, nullptr},
      {HarnessKind::Pi, "Pi", {}, false, find_pi},
      // Its adapter steers at the next step of a running turn; until it is built the family is
      // listed as steering at the turn's end.
      {HarnessKind::Opencode, "OpenCode", {R::Low, R::Medium, R::High, R::Xhigh, R::Max}, true,
       find_opencode},
      {HarnessKind::Antigravity, "Antigravity", {}, true, nullptr},
  };
  return rows;
}

// Null for a kind without a row, such as `HarnessKind::Mock`, so callers must test the result.
const FamilyRow* family_row(HarnessKind kind) {
  for (const auto& row : family_rows()) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

// The install probe stores the finder and not its answer, so each call looks again. For Devin the
// finder is null and `find &&` gives false before anything is called.
std::vector<HarnessDescriptor> seed_descriptors() {
  std::vector<HarnessDescriptor> out;
  for (const auto& row : family_rows()) {
    // A family without a finder answers not installed until its adapter says otherwise.
    std::function<bool()> installed = [find = row.find] { return find && find().has_value(); };
    out.push_back(HarnessDescriptor{row.kind, std::string(row.name), row.levels, true,
                                    row.steers_at_turn_boundary, std::move(installed),
                                    not_built(row.kind)});
  }
  return out;
}

std::vector<RegistryFamily> engine_families(boost::asio::any_io_executor executor,
                                            util::EnvLookup env) {
  std::vector<RegistryFamily> families;
  // The mock is the reverse of the entries below: it has a ready harness and no descriptor, while
  // they have a null harness and a descriptor.
  families.push_back(RegistryFamily{
      HarnessKind::Mock,
      std::make_shared<mock::MockHarness>(executor, mock::default_demo_events(), std::move(env)),
      std::nullopt});
  for (auto& descriptor : seed_descriptors()) {
    // Copied out first, as the descriptor is moved from in the next statement.
    auto kind = descriptor.kind;
    families.push_back(RegistryFamily{kind, nullptr, std::move(descriptor)});
  }
  return families;
}

}  // namespace rovedizi::harness
