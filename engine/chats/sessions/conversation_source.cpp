// The conversation source of a run: the chat row is stamped with the git context its folder is
// in (checkout, branch, head commit) before the doc host's turn starts.
#include "engine/chats/sessions/sessions_engine.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/checkouts/repos/chat_folder.h"
#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/git_command.h"
#include "registry/chats.h"
#include "registry/registry.h"
#include "util/time.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;

asio::awaitable<void> SessionsEngine::stamp_conversation_source(std::string chat_id,
                                                                std::string stored) {
  if (!options_.registry || !options_.registry->shared || stored.empty()) co_return;
  // The folder as the run will use it: a scratch path or "~" read as written would be looked
  // up in the engine's own working folder. Without a home folder "~" names none.
  const std::string folder = repos::chat_folder_path(stored, options_.scratch_root, options_.home);
  if (!std::filesystem::path(folder).is_absolute()) co_return;
  // Outside a checkout, or without a branch, there is nothing to record.
  auto resolving = repos::resolve_checkout(options_.device_id, folder);
  auto checkout = co_await std::move(resolving);
  if (!checkout) co_return;
  auto branching = repos::current_branch(folder);
  auto branch = co_await std::move(branching);
  if (!branch) co_return;
  auto heading = repos::run_git({"rev-parse", "--verify", "HEAD^{commit}"}, folder);
  auto head = co_await std::move(heading);
  std::optional<std::string> head_sha;
  if (head) {
    if (!head->empty()) head_sha = std::move(*head);
  } else {
    // A repository without a commit yet has no head; anything else is a failure.
    auto asking = repos::is_inside_work_tree(folder);
    const bool inside = co_await std::move(asking);
    if (!inside) {
      spdlog::warn("conversation source stamp failed chat={} error={}", chat_id,
                   engine::to_string(head.error()));
      co_return;
    }
  }
  registry::ConversationSourceContext context;
  context.checkout_id = checkout->checkout_id;
  context.repo_root = checkout->root.string();
  context.cwd = stored;
  context.branch = *branch;
  context.head_sha = std::move(head_sha);
  context.observed_at = registry::time_from_millis(util::now_unix_ms());
  const registry::RegistryHandle& handle = *options_.registry;
  bool written = false;
  {
    std::lock_guard lock(handle.shared->mutex);
    registry::Registry& replica = handle.shared->replica;
    if (registry::row_exists(replica, "chats", chat_id)) {
      registry::FieldMap set;
      set["sourceContext"] = registry::source_context_to_json(context);
      set["branch"] = context.branch;
      set["checkoutId"] = context.checkout_id;
      registry::write_field(replica, "chats", chat_id, registry::OpKind::Update, std::move(set));
      written = true;
    }
  }
  if (written) handle.announce();
}

}  // namespace rovedizi::sessions
