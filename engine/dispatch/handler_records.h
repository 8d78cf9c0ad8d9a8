// Two list filters that handlers apply before their work.
//
// Pure functions: no I/O, callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "engine/wire/rpc_types/repo_params.h"
#include "registry/chats.h"

namespace rovedizi::dispatch {

// The working directories of the chats that have one, in list order.
std::vector<std::string> chat_working_dirs(const std::vector<registry::Chat>& chats);

using rpc_types::GitAvatarAuthor;

// The first 200 authors, of those only the ones whose sha is at most 64 bytes and whose email is
// at most 512 bytes; the rest are dropped silently.
std::vector<GitAvatarAuthor> cap_avatar_authors(std::vector<GitAvatarAuthor> authors);

}  // namespace rovedizi::dispatch
