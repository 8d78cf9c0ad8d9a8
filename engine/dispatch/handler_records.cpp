/*
 * Narrows chat and avatar-author lists, keeping the order of what stays.
 */
#include "engine/dispatch/handler_records.h"

#include <cstddef>

namespace rovedizi::dispatch {

namespace {

constexpr std::size_t kMaxAvatarAuthors = 200;
constexpr std::size_t kMaxAvatarSha = 64;
constexpr std::size_t kMaxAvatarEmail = 512;

}  // namespace

// Folders are not deduplicated: two chats in "/a" give "/a" twice.
std::vector<std::string> chat_working_dirs(const std::vector<registry::Chat>& chats) {
  std::vector<std::string> dirs;
  for (const auto& chat : chats) {
    if (chat.cwd) dirs.push_back(*chat.cwd);
  }
  return dirs;
}

std::vector<GitAvatarAuthor> cap_avatar_authors(std::vector<GitAvatarAuthor> authors) {
  // Cutting comes before filtering, so an oversized author among the first 200 uses up a place and
  // no later one moves up.
  if (authors.size() > kMaxAvatarAuthors) authors.resize(kMaxAvatarAuthors);
  std::erase_if(authors, [](const GitAvatarAuthor& a) {
    return a.sha.size() > kMaxAvatarSha || a.email.size() > kMaxAvatarEmail;
  });
  return authors;
}

}  // namespace rovedizi::dispatch
