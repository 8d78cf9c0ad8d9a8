#include "harness/registry/seed_families.h"

#include "harness/executable/agent_finders.h"
#include "harness/mock/mock_harness.h"
#include "harness/mock/mock_script.h"

namespace rovedizi::harness {
namespace {

using R = ReasoningEffort;

std::function<HarnessResult<std::shared_ptr<const Harness>>()> not_built(HarnessKind kind) {
  return [kind]() -> HarnessResult<std::shared_ptr<const Harness>> {
    return std::unexpected(HarnessError::binary_not_found(std::string(kind.member_name())));
  };
}

template <class Find>
std::function<bool()> probe(Find find) {
  return [find] { return find().has_value(); };
}

// The ACP families have no program finder yet: they answer not installed.
bool no_finder() {
  return false;
}

HarnessDescriptor seed(HarnessKind kind, std::string name, std::vector<ReasoningEffort> levels,
                       bool turn_boundary, std::function<bool()> installed) {
  return HarnessDescriptor{kind,          std::move(name),      std::move(levels), true,
                           turn_boundary, std::move(installed), not_built(kind)};
}

}  // namespace

std::vector<HarnessDescriptor> seed_descriptors() {
  return {
      seed(HarnessKind::ClaudeCode, "Claude Code", {R::Low, R::Medium, R::High, R::Xhigh, R::Max},
           false, probe([] { return claude::find_executable(); })),
      seed(HarnessKind::Codex, "Codex",
           {R::Minimal, R::Low, R::Medium, R::High, R::Xhigh, R::Max, R::Ultra}, false,
           probe([] { return codex::find_executable(); })),
      seed(HarnessKind::Cursor, "Cursor", {}, false,
           probe([] { return cursor::agent_executable(); })),
      seed(HarnessKind::Devin, "Devin", {}, true, no_finder),
      seed(HarnessKind::Grok, "Grok", {R::Low, R::Medium, R::High}, true, no_finder),
      seed(HarnessKind::Hermes, "Hermes", {}, true, no_finder),
      seed(HarnessKind::Pi, "Pi", {}, false, probe([] { return pi::find_executable(); })),
      seed(HarnessKind::Opencode, "OpenCode", {R::Low, R::Medium, R::High, R::Xhigh, R::Max}, true,
           probe([] { return opencode::find_executable(); })),
      seed(HarnessKind::Antigravity, "Antigravity", {}, true, no_finder),
  };
}

std::vector<RegistryFamily> engine_families(boost::asio::any_io_executor executor,
                                            util::EnvLookup env) {
  std::vector<RegistryFamily> families;
  families.push_back(RegistryFamily{
      HarnessKind::Mock,
      std::make_shared<mock::MockHarness>(executor, mock::default_demo_events(), std::move(env)),
      std::nullopt});
  for (auto& descriptor : seed_descriptors()) {
    auto kind = descriptor.kind;
    families.push_back(RegistryFamily{kind, nullptr, std::move(descriptor)});
  }
  return families;
}

}  // namespace rovedizi::harness
