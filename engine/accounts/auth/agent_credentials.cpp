/*
 * Gives each chat one random token, kept on disk as a private file and in memory as a digest,
 * through two maps that mirror each other: chat to file name and digest, and digest back to chat.
 * `issue` fills both maps once the file is written, `chat_of` reads the digest side and `live` the
 * chat side. `revoke` and `clear` take entries out of both maps and then run the callbacks that
 * `watch` stored. One mutex guards all of this, and callbacks run after it is released.
 */
#include "engine/accounts/auth/agent_credentials.h"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <array>

#include "rpc/ipc_auth.h"
#include "util/private_files.h"

namespace rovedizi::auth {
namespace fs = std::filesystem;

namespace {

AgentCredentials::Digest sha256(std::string_view text) {
  AgentCredentials::Digest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

AgentCredentials::AgentCredentials(fs::path folder) : folder_(std::move(folder)) {}

// The caller must hold `mutex_`. Each callback is moved out and its entry erased in the same step,
// so a later revoke or clear cannot find it and tell the watcher twice.
template <class Gone>
std::vector<std::function<void()>> AgentCredentials::take_watches(Gone gone) {
  std::vector<std::function<void()>> out;
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (gone(it->second.chat_id)) {
      out.push_back(std::move(it->second.revoked));
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void AgentCredentials::clear() {
  std::vector<std::function<void()>> ended;
  {
    std::lock_guard lock(mutex_);
    by_chat_.clear();
    by_digest_.clear();
    ended = take_watches([](const std::string&) { return true; });
  }
  for (auto& revoked : ended) revoked();
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::remove_all(folder_, ec);
  if (ec) spdlog::warn("auth: cannot empty the agent credentials error={}", ec.message());
  util::create_private_dirs(folder_, ec);
  ::chmod(folder_.c_str(), 0700);
}

std::optional<fs::path> AgentCredentials::issue(const std::string& chat_id) {
  std::lock_guard lock(mutex_);
  if (auto found = by_chat_.find(chat_id); found != by_chat_.end())
    return folder_ / found->second.name;
  auto token = rpc::ipc_auth::generate_token();
  auto name = rpc::ipc_auth::generate_token();
  if (!token || !name) return std::nullopt;
  std::error_code ec;
  util::create_private_dirs(folder_, ec);
  ::chmod(folder_.c_str(), 0700);
  // The file name is random too: it says nothing about the chat it belongs to.
  std::string file_name = name->substr(0, 32);
  fs::path file = folder_ / file_name;
  // The maps are filled only after this write succeeds, so a failed write leaves the chat without
  // a credential and the next `issue` tries again with a new token.
  if (auto written = rpc::ipc_auth::write_private_file(file, *token); !written) {
    spdlog::warn("auth: cannot write an agent credential error={}",
                 rpc::ipc_auth::to_string(written.error()));
    return std::nullopt;
  }
  Issued issued{std::move(file_name), sha256(*token)};
  by_digest_[issued.digest] = chat_id;
  by_chat_[chat_id] = std::move(issued);
  return file;
}

std::optional<std::string> AgentCredentials::chat_of(std::string_view token) const {
  const Digest digest = sha256(token);
  std::lock_guard lock(mutex_);
  if (auto found = by_digest_.find(digest); found != by_digest_.end()) return found->second;
  return std::nullopt;
}

void AgentCredentials::revoke(const std::string& chat_id) {
  std::vector<std::function<void()>> ended;
  {
    std::lock_guard lock(mutex_);
    auto found = by_chat_.find(chat_id);
    // A chat without a credential ends here, so a second revoke touches no file and runs no
    // callback.
    if (found == by_chat_.end()) return;
    std::error_code ec;
    fs::remove(folder_ / found->second.name, ec);
    by_digest_.erase(found->second.digest);
    by_chat_.erase(found);
    ended = take_watches([&](const std::string& chat) { return chat == chat_id; });
  }
  // Unlocked: a watcher may look the chat up again.
  for (auto& revoked : ended) revoked();
}

std::uint64_t AgentCredentials::watch(const std::string& chat_id, std::function<void()> revoked) {
  // The check and the registration share one lock, so no revoke can slip in between them and leave
  // a watch that is never told.
  std::unique_lock lock(mutex_);
  const auto id = next_watch_++;
  if (!by_chat_.contains(chat_id)) {
    lock.unlock();
    revoked();
    return id;
  }
  watches_[id] = Watch{chat_id, std::move(revoked)};
  return id;
}

void AgentCredentials::unwatch(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // An id whose callback has already been taken out, or was run at once by `watch`, matches
  // nothing here.
  watches_.erase(id);
}

bool AgentCredentials::live(const std::string& chat_id) const {
  std::lock_guard lock(mutex_);
  return by_chat_.contains(chat_id);
}

}  // namespace rovedizi::auth
