#include "harness/adapters/linked_families.h"

#include "harness/acp/antigravity_paths.h"
#include "harness/acp/sign_in.h"
#include "harness/claude/claude_harness.h"
#include "harness/claude/login_lock.h"
#include "harness/codex/codex_harness.h"
#include "harness/cursor/cursor_harness.h"
#include "harness/families/seed_families.h"
#include "harness/opencode/opencode_harness.h"
#include "harness/pi/pi_harness.h"

namespace rovedizi::harness {

namespace {

using Built = HarnessResult<std::shared_ptr<const Harness>>;

// An adapter built from the executor alone.
template <class Adapter>
void link_plain(HarnessDescriptor& d, const boost::asio::any_io_executor& executor) {
  d.factory = [executor]() -> Built { return std::make_shared<Adapter>(executor); };
}

// Links one family's adapter into its descriptor: its factory, and its installed probe where
// the adapter has one. The descriptor's record is already the adapter's own.
void link(HarnessDescriptor& d, const boost::asio::any_io_executor& executor,
          const util::EnvLookup& env, const AdapterInstalls& installs) {
  const HarnessKind kind = d.traits.kind;
  if (auto spec = acp::spec_for(kind)) {
    d.installed_probe = [spec = *spec, env] {
      return acp::is_agent_installed(spec, std::nullopt, env);
    };
    d.factory = [executor, kind, env, npm = installs.npm]() -> Built {
      return acp::make_acp_harness(executor, kind, npm, env);
    };
    return;
  }
  switch (kind.value()) {
    case HarnessKind::ClaudeCode:
      // Its default skill scan is the shared folder scan, filtered by the program's commands.
      return link_plain<claude::ClaudeHarness>(d, executor);
    case HarnessKind::Codex:
      return link_plain<codex::CodexHarness>(d, executor);
    case HarnessKind::Opencode:
      return link_plain<opencode::OpencodeHarness>(d, executor);
    case HarnessKind::Pi:
      return link_plain<pi::PiHarness>(d, executor);
    case HarnessKind::Cursor:
      // The shim starts from the managed SDK install unless CURSOR_SDK_SHIM_EXECUTABLE is set.
      d.installed_probe = [env] { return cursor::cursor_installed(env); };
      d.factory = [executor, env, installer = installs.cursor_sdk]() -> Built {
        cursor::CursorSettings settings;
        settings.env = env;
        settings.installer = installer;
        return std::make_shared<cursor::CursorHarness>(executor, std::move(settings));
      };
      return;
    default:
      return;
  }
}

}  // namespace

std::vector<RegistryFamily> linked_families(boost::asio::any_io_executor executor,
                                            util::EnvLookup env, AdapterInstalls installs) {
  auto families = engine_families(executor, env);
  for (auto& family : families) {
    if (family.descriptor) link(*family.descriptor, executor, env, installs);
  }
  return families;
}

const SignInHelpers& linked_sign_in_helpers() {
  static const SignInHelpers helpers = [] {
    SignInHelpers made;
    made.is_acp_agent = [](HarnessKind kind) { return acp::spec_for(kind).has_value(); };
    made.acp_sign_in_program = acp::sign_in_program;
    made.acp_child_env = acp::antigravity_env;
    made.run_acp_sign_in = acp::run_sign_in;
    made.read_antigravity_auth_settings = acp::read_antigravity_auth_settings;
    made.claude_refresh_lock_paths = claude::refresh_lock_paths;
    made.claude_lock_age = claude::lock_age;
    return made;
  }();
  return helpers;
}

}  // namespace rovedizi::harness
