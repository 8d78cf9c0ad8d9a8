/*
 * Settles where a new chat runs and works, then stores the result as one row. create_chat returns
 * early when the id already has a row, asks place_chat for host, space and folder, and hands the
 * finished chat to upsert_chat. place_chat only reads the registry, so a refused placement leaves
 * it unchanged. It settles the host before the folder, because the default folder depends on what
 * the host can do.
 */
#include "registry/create_chat.h"

#include <algorithm>

#include "proto/path_rules.h"
#include "registry/sessions.h"
#include "util/utf8.h"

namespace rovedizi::registry {

namespace {

// The registry's own device passes without a look at its row. Any other host needs a device row
// that lists the capability, so an unknown host answers false.
bool makes_scratch_folders(const Registry& registry, std::string_view host) {
  if (host == registry.device_id) return true;
  for (const auto& device : list_devices(registry)) {
    if (device.id != host) continue;
    return std::find(device.capabilities.begin(), device.capabilities.end(),
                     "projectless-scratch-v1") != device.capabilities.end();
  }
  return false;
}

// A folder under the scratch root that is not one clean scratch folder ("~/.rovedizi/scratch/..",
// a deeper path) is never kept as given: it could name the data directory.
bool under_scratch_root(std::string_view folder) {
  // The character after the root must be a slash, so a sibling such as "~/.rovedizi/scratchpad"
  // does not count. The size is compared first because there may be no character past the root to
  // read.
  auto t = util::trim(folder);
  return t.starts_with(proto::kScratchRoot) &&
         (t.size() == proto::kScratchRoot.size() || t[proto::kScratchRoot.size()] == '/');
}

}  // namespace

std::string to_string(const CreateChatError& error) {
  switch (error.what) {
    case CreateChatError::Case::NoPlace:
      return "createChat needs a spaceId or a deviceId";
    case CreateChatError::Case::NoSuchSpace:
      return "no such space: " + error.space_id;
    case CreateChatError::Case::NotWritten:
      return crdt::shown_as_doc(error.doc ? to_string(*error.doc) : std::string());
  }
  return {};
}

std::expected<ChatPlacement, CreateChatError> place_chat(const Registry& registry,
                                                         const CreateChatInput& input,
                                                         TimePoint now) {
  ChatPlacement placed;
  if (input.space_id) {
    placed.space = get_space(registry, *input.space_id);
    if (!placed.space)
      return std::unexpected(
          CreateChatError{CreateChatError::Case::NoSuchSpace, *input.space_id, std::nullopt});
    // `device_id` has no say once a space is named. An override moves the host only: the space and
    // its folder stay.
    placed.host = input.host_override ? *input.host_override : placed.space->device_id;
  } else if (input.host_override) {
    placed.host = *input.host_override;
  } else if (input.device_id) {
    placed.host = *input.device_id;
  } else {
    return std::unexpected(CreateChatError{CreateChatError::Case::NoPlace, {}, std::nullopt});
  }

  if (placed.space) {
    placed.cwd = input.cwd ? *input.cwd : placed.space->path;
  } else if (input.cwd && !proto::is_home_path(*input.cwd) && !under_scratch_root(*input.cwd)) {
    placed.cwd = *input.cwd;
  } else if (makes_scratch_folders(registry, placed.host)) {
    // Only a single clean scratch folder is kept, trimmed. For chat x4 on 2024-03-05,
    // "~/.rovedizi/scratch/.." becomes "~/.rovedizi/scratch/2024-03-05-x4".
    if (input.cwd && proto::is_scratch_path(*input.cwd)) {
      placed.cwd = std::string(util::trim(*input.cwd));
    } else {
      placed.cwd = proto::scratch_folder_path(input.chat_id, now);
    }
  } else {
    // Also the answer when the caller named a scratch folder but the host does not make them.
    placed.cwd = "~";
  }
  return placed;
}

std::expected<bool, CreateChatError> create_chat(Registry& registry, const CreateChatInput& input) {
  // Asks for the row rather than a readable chat, so a row that get_chat cannot read is not
  // overwritten. It comes before placement, so a repeated id answers false even if its space is
  // unknown.
  if (row_exists(registry, "chats", input.chat_id)) return false;
  const TimePoint now = time_from_millis(registry.wall_clock());
  auto placed = place_chat(registry, input, now);
  if (!placed) return std::unexpected(std::move(placed.error()));
  auto& [host, space, cwd] = *placed;

  Chat chat;
  chat.id = input.chat_id;
  chat.device_id = std::move(host);
  if (space) chat.space_id = space->id;
  // A parent id of blanks counts as none; any other is stored untrimmed.
  if (input.parent_chat_id && !util::trim(*input.parent_chat_id).empty()) {
    chat.parent_chat_id = *input.parent_chat_id;
  }
  chat.cwd = std::move(cwd);
  chat.config = input.config;
  chat.created_at = now;
  chat.room_gen = 2;
  chat.archived = false;
  if (auto written = upsert_chat(registry, chat); !written) {
    return std::unexpected(CreateChatError{CreateChatError::Case::NotWritten, {}, written.error()});
  }
  return true;
}

}  // namespace rovedizi::registry
