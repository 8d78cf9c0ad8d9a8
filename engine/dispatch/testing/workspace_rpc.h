#pragma once

// The fixture of the workspace method tests: a real core with a space on a git repository that
// has a worktree, a chat in that worktree ("chat"), a projectless chat in a plain folder
// ("loose") and a chat of another device ("foreign").

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/dispatch/testing/core_rpc.h"
#include "engine/registry_replica/registry_replica.h"
#include "registry/chats.h"
#include "util/json_write.h"

namespace rovedizi::dispatch::testing {

class WorkspaceRpc : public CoreRpc {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    start_core();

    repo_ = std::filesystem::canonical(dir_.path()) / "repo";
    repos::testing::init_repo(repo_);
    repos::testing::commit(repo_, "first", "README.md");
    worktree_ = std::filesystem::canonical(dir_.path()) / "wt";
    repos::testing::git(repo_, {"worktree", "add", "-q", "-b", "side", worktree_.string()});
    plain_ = std::filesystem::canonical(dir_.path()) / "plain";
    std::filesystem::create_directories(plain_);

    registry::Space space;
    space.id = "space";
    space.device_id = core_->device_id();
    space.path = repo_.string();
    registry::Chat chat;
    chat.id = "chat";
    chat.device_id = core_->device_id();
    chat.space_id = "space";
    chat.cwd = worktree_.string();
    registry::Chat loose;
    loose.id = "loose";
    loose.device_id = core_->device_id();
    loose.cwd = plain_.string();
    registry::Chat foreign = loose;
    foreign.id = "foreign";
    foreign.device_id = "other-device";
    auto& shared = core_->host->registry();
    std::lock_guard lock(shared.mutex);
    registry::write_field(shared.replica, "spaces", "space", registry::OpKind::Upsert,
                          registry::space_row_fields(space));
    for (const auto* c : {&chat, &loose, &foreign})
      registry::write_field(shared.replica, "chats", c->id, registry::OpKind::Upsert,
                            registry::chat_row_fields(*c));
  }

  std::string error(const std::string& method, std::string_view params) {
    auto value = call(method, params);
    return value.is_string() ? std::string(value.as_string()) : util::json_compact(value);
  }

  std::filesystem::path repo_, worktree_, plain_;
};

}  // namespace rovedizi::dispatch::testing
