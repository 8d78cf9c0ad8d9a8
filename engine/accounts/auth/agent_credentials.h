#pragma once

// Per-chat credentials of the agents' MCP servers. The first run of a chat in this engine's
// life gets a fresh random token, written owner-only to a randomly named file in
// `<data_dir>/mcp-credentials` (0700); later runs of the chat reuse it. The RPC door admits a
// credential's connection as that chat's agent, never as the application.
//
// Tokens are kept only as their SHA-256, so a lookup compares digests, not the secrets. The
// folder is emptied at start and at an orderly stop. Thread-safe (one mutex): the sessions
// engine issues while the RPC door looks up.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::auth {

class AgentCredentials {
 public:
  explicit AgentCredentials(std::filesystem::path folder);

  // Removes every credential file and forgets every credential; creates the folder (0700).
  void clear();
  // The chat's credential file: the one issued before, else a new one. None when the file
  // cannot be written (the run then gets no token file).
  std::optional<std::filesystem::path> issue(const std::string& chat_id);
  // The chat whose live credential `token` is.
  std::optional<std::string> chat_of(std::string_view token) const;
  // Deletes the chat's credential; its later handshakes are refused.
  void revoke(const std::string& chat_id);
  // Whether the chat still holds a credential (a revoked chat's connections end).
  bool live(const std::string& chat_id) const;

  // Calls `revoked` once when the chat's credential is revoked or cleared (at once, on this
  // thread, when it holds none now), on the thread that revokes it. The id stops the watch.
  std::uint64_t watch(const std::string& chat_id, std::function<void()> revoked);
  void unwatch(std::uint64_t id);

  const std::filesystem::path& folder() const { return folder_; }

  // A token's SHA-256.
  using Digest = std::array<unsigned char, 32>;

 private:
  // Kept for every chat that ran in this engine's life, so as little as serves: the file's
  // name in the folder and the digest, in place.
  struct Issued {
    std::string name;
    Digest digest;
  };
  const std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<std::string, Issued> by_chat_;    // guarded by mutex_
  std::map<Digest, std::string> by_digest_;  // digest -> chat; guarded by mutex_
  struct Watch {
    std::string chat_id;
    std::function<void()> revoked;
  };
  std::map<std::uint64_t, Watch> watches_;  // guarded by mutex_
  std::uint64_t next_watch_ = 1;            // guarded by mutex_

  // Takes the watches of the chats `gone` says are gone out of the map, for calling unlocked.
  template <class Gone>
  std::vector<std::function<void()>> take_watches(Gone gone);
};

}  // namespace rovedizi::auth
