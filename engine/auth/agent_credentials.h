#pragma once

// Per-chat credentials of the agents' MCP servers. The first run of a chat in this engine's
// life gets a fresh random token, written owner-only to a randomly named file in
// `<data_dir>/mcp-credentials` (0700); later runs of the chat reuse it. The RPC door admits a
// credential's connection as that chat's agent, never as the application.
//
// Tokens are kept only as their SHA-256, so a lookup compares digests, not the secrets. The
// folder is emptied at start and at an orderly stop. Thread-safe (one mutex): the sessions
// engine issues while the RPC door looks up.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Issued {
    std::filesystem::path file;
    std::string digest;
  };
  const std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<std::string, Issued> by_chat_;         // guarded by mutex_
  std::map<std::string, std::string> by_digest_;  // digest -> chat; guarded by mutex_
};

}  // namespace rovedizi::auth
