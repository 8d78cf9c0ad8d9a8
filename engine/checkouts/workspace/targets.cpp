#include "engine/checkouts/workspace/targets.h"

#include <openssl/evp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <system_error>
#include <tuple>

#include "engine/checkouts/repos/branch_checkouts.h"
#include "engine/checkouts/repos/chat_folder.h"
#include "engine/checkouts/repos/checkout.h"
#include "registry/chats.h"
#include "util/blocking.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace rovedizi::workspace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator&&;

namespace {

// The workspace folder of a space row: its own path on this device, else the fallback folder.
std::optional<fs::path> space_folder(const WorkspaceFileService& service,
                                     const registry::Space& space) {
  if (space.device_id == service.config().device_id) return fs::path(space.path);
  return service.config().fallback_root;
}

// The folder of a chat without a space: its cwd (the home folder without one), a scratch
// folder made on first use. Blocking.
Handled<ResolvedWorkspace> chat_folder(const std::string& stored, const fs::path& scratch,
                                       const std::optional<std::string>& home,
                                       const std::string& device_id) {
  // A scratch folder lies in the data folder and needs no home folder.
  auto folder = repos::create_chat_folder(stored, scratch, home);
  if (!folder && folder.error().kind == repos::RepoError::Kind::NoHomeDir)
    return std::unexpected(HandlerError::of(HandlerRefusal::HomeUnavailable));
  if (!folder)
    return std::unexpected(
        HandlerError::from(HandlerErrorKind::NotFound, std::move(folder.error())));
  if (folder->empty() || folder->front() != '/')
    return std::unexpected(HandlerError::of(HandlerRefusal::ChatFolderNotAbsolute));
  std::error_code ec;
  fs::path canonical = fs::canonical(*folder, ec);
  if (ec)
    return std::unexpected(
        HandlerError::from(HandlerErrorKind::Internal, ChatFolderUnavailable{ec}));
  if (!fs::is_directory(canonical, ec))
    return std::unexpected(HandlerError::of(HandlerRefusal::ChatFolderNotDirectory));
  return ResolvedWorkspace{plain_folder_id(device_id, canonical), canonical};
}

}  // namespace

std::string to_string(const ChatFolderUnavailable& error) {
  return "chat folder is unavailable: " + error.error.message();
}

std::string plain_folder_id(std::string_view device_id, const fs::path& canonical) {
  std::string input(device_id);
  input.push_back('\0');
  input += "plain-folder";
  input.push_back('\0');
  input += canonical.native();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  return "folder-" + util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

asio::awaitable<Handled<ResolvedWorkspace>> resolve_target(WorkspaceFileServicePtr service,
                                                           rpc_types::WorkspaceTarget target) {
  const auto& config = service->config();
  if (target.chatId.has_value() == target.spaceId.has_value())
    co_return std::unexpected(HandlerError::of(HandlerRefusal::TargetNotOne));
  if (target.chatId && target.checkoutPath)
    co_return std::unexpected(HandlerError::of(HandlerRefusal::CheckoutPathOnChat));

  if (target.spaceId) {
    std::optional<registry::Space> space;
    {
      std::lock_guard lock(config.registry->mutex);
      space = registry::get_space(config.registry->replica, *target.spaceId);
    }
    if (!space) co_return std::unexpected(HandlerError::of(HandlerRefusal::SpaceNotFound));
    auto folder = space_folder(*service, *space);
    if (!folder) co_return std::unexpected(HandlerError::of(HandlerRefusal::SpaceElsewhere));
    fs::path candidate = target.checkoutPath ? fs::path(*target.checkoutPath) : *folder;
    auto checking = repos::check_checkout_on_worker(candidate, *folder);
    auto member = co_await std::move(checking);
    if (!member) co_return std::unexpected(HandlerError::of(HandlerRefusal::NotACheckout));
    auto resolving = repos::resolve_checkout(config.device_id, *member);
    auto identity = co_await std::move(resolving);
    if (identity) co_return ResolvedWorkspace{identity->checkout_id, identity->root};
    co_return ResolvedWorkspace{plain_folder_id(config.device_id, *member), *member};
  }

  std::optional<registry::Chat> chat;
  {
    std::lock_guard lock(config.registry->mutex);
    chat = registry::get_chat(config.registry->replica, *target.chatId);
  }
  if (!chat) co_return std::unexpected(HandlerError::of(HandlerRefusal::ChatNotFound));
  if (chat->device_id != config.device_id)
    co_return std::unexpected(HandlerError::of(HandlerRefusal::ChatElsewhere));

  if (!chat->space_id) {
    // Making the scratch folder and resolving the folder touch the disk: on the pool.
    auto job = [stored = chat->cwd.value_or("~"), scratch = repos::scratch_root(config.data_dir),
                home = config.home, device_id = config.device_id] {
      return chat_folder(stored, scratch, home, device_id);
    };
    auto resolving = util::run_blocking(std::move(job));
    co_return co_await std::move(resolving);
  }

  if (!chat->cwd) co_return std::unexpected(HandlerError::of(HandlerRefusal::ChatWithoutFolder));
  std::optional<registry::Space> space;
  {
    std::lock_guard lock(config.registry->mutex);
    space = registry::get_space(config.registry->replica, *chat->space_id);
  }
  if (!space) co_return std::unexpected(HandlerError::of(HandlerRefusal::ChatSpaceNotFound));
  auto folder = space_folder(*service, *space);
  if (!folder) co_return std::unexpected(HandlerError::of(HandlerRefusal::ChatSpaceElsewhere));
  // Membership and the identity on the folder as written run side by side; both must finish.
  auto checking = repos::check_checkout_on_worker(fs::path(*chat->cwd), *folder);
  auto resolving = repos::resolve_checkout(config.device_id, fs::path(*chat->cwd));
  auto both = std::move(checking) && std::move(resolving);
  auto results = co_await std::move(both);
  const auto& member = std::get<0>(results);
  const auto& identity = std::get<1>(results);
  if (!member) co_return std::unexpected(HandlerError::of(HandlerRefusal::ChatFolderNotCheckout));
  if (identity) co_return ResolvedWorkspace{identity->checkout_id, identity->root};
  co_return ResolvedWorkspace{plain_folder_id(config.device_id, *member), *member};
}

}  // namespace rovedizi::workspace
