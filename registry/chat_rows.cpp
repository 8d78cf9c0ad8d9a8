/*
 * Reads, creates, changes and deletes the registry rows of single chats. The replica is used only
 * under handle.shared->mutex, taken for short blocks, and announce() follows once that lock is
 * released. Creation goes through ensure_chat_row, which also holds creation_mutex() from its
 * second check to its last write; the order is creation mutex first, replica mutex inside it. The
 * one-field setters never create a row, while set_chat_last_message makes sure of one first.
 */
#include "registry/chat_rows.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "proto/path_rules.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::registry {
namespace fs = std::filesystem;

namespace {

// The check and the write share one lock, so the row cannot go away between them. A chat without a
// row stays without one and gives false.
bool write_one_field(const RegistryHandle& handle, std::string_view chat_id, const char* field,
                     boost::json::value value) {
  bool written = false;
  {
    std::lock_guard lock(handle.shared->mutex);
    Registry& replica = handle.shared->replica;
    if (row_exists(replica, "chats", chat_id)) {
      write_field(replica, "chats", chat_id, OpKind::Update, FieldMap{{field, std::move(value)}});
      written = true;
    }
  }
  handle.announce();
  return written;
}

boost::json::value text_value(std::string_view text) {
  return boost::json::value(std::string(text));
}

// Compares device and inode numbers, which stat reads after following symbolic links, so two
// spellings of one folder match. If either path cannot be read, the answer is false.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Serialises the check and the writes of every first run in this process: two chats first run
// at once in one new folder share one space, and a chat gets one row.
std::mutex& creation_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The id of this device's space for `folder` (whose main repository, for a linked worktree, is
// `main`), created when there is none. The caller holds creation_mutex().
std::string space_for(const RegistryHandle& handle, const std::string& folder,
                      const std::optional<fs::path>& main) {
  std::vector<Space> own;
  std::string device;
  {
    // This device's spaces are taken out under the lock so that the disk access in same_file
    // happens without holding it.
    std::lock_guard lock(handle.shared->mutex);
    device = handle.shared->replica.device_id;
    for (auto& space : list_spaces(handle.shared->replica)) {
      if (space.device_id == device) own.push_back(std::move(space));
    }
  }
  // An exact path match is looked for across all spaces first, so a worktree folder that has its
  // own space keeps it instead of falling to the main repository's.
  for (const auto& space : own) {
    if (space.path == folder) return space.id;
  }
  if (main) {
    for (const auto& space : own) {
      // Comparing the text first spares the disk access and still matches when the folder no
      // longer exists.
      if (space.path == main->string() || same_file(fs::path(space.path), *main)) return space.id;
    }
  }
  Space created;
  created.id = util::new_uuid();
  created.device_id = device;
  // A worktree /w/fix whose main repository is /w/app gets a space at /w/app, which the search
  // above then finds for the next worktree of that repository.
  created.path = main ? main->string() : folder;
  {
    std::lock_guard lock(handle.shared->mutex);
    created.created_at = time_from_millis(handle.shared->replica.wall_clock());
    upsert_space(handle.shared->replica, created);
  }
  handle.announce();
  return created.id;
}

// Whether the chat has a row: false when it has none, true when it has one, the error when it
// cannot be read.
std::expected<bool, ChatRowError> has_chat_row(const RegistryHandle& handle,
                                               std::string_view chat_id) {
  std::lock_guard lock(handle.shared->mutex);
  auto row = get_row(handle.shared->replica, "chats", chat_id);
  if (!row) return false;
  auto decoded = decode_chat(row_to_json(std::move(row->fields)));
  if (!decoded) return std::unexpected(ChatRowError{std::move(decoded.error())});
  return true;
}

}  // namespace

// Counts characters, not bytes, so a cut does not split one: with a count of 2, "éab" gives "éa",
// which is three bytes. Text with fewer characters comes back whole.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) i += util::decode_at(text, i).length;
  return std::string(text.substr(0, i));
}

bool set_chat_branch(const RegistryHandle& handle, std::string_view chat_id,
                     std::string_view branch) {
  return write_one_field(handle, chat_id, "branch", text_value(branch));
}

bool set_chat_cwd(const RegistryHandle& handle, std::string_view chat_id, std::string_view cwd) {
  return write_one_field(handle, chat_id, "cwd", text_value(cwd));
}

bool set_chat_title(const RegistryHandle& handle, std::string_view chat_id,
                    std::string_view title) {
  return write_one_field(handle, chat_id, "title", text_value(title));
}

bool set_chat_room_gen(const RegistryHandle& handle, std::string_view chat_id,
                       std::uint32_t room_gen) {
  return write_one_field(handle, chat_id, "roomGen", room_gen);
}

void set_chat_last_message(const RegistryHandle& handle, std::string_view chat_id,
                           std::string_view text) {
  std::string preview = first_chars(text, 120);
  // No folder is passed, so a row created here has neither cwd nor spaceId, and the empty lookup
  // is never called.
  if (auto ensured = ensure_chat_row(handle, chat_id, std::nullopt, {}); !ensured) {
    spdlog::warn("registry last-message write failed chat={} error={}", chat_id,
                 to_string(ensured.error()));
    return;
  }
  {
    std::lock_guard lock(handle.shared->mutex);
    Registry& replica = handle.shared->replica;
    // Looked up again because the row may have been deleted since ensure_chat_row let go of its
    // locks; the message is then dropped and does not bring the chat back.
    if (row_exists(replica, "chats", chat_id)) {
      FieldMap set;
      set["lastMessagePreview"] = std::move(preview);
      set["lastMessageAt"] = replica.wall_clock();
      write_field(replica, "chats", chat_id, OpKind::Update, std::move(set));
    }
  }
  handle.announce();
}

// Looks, prepares, then looks again. The first look settles the case of an existing row without
// the creation lock; the second, under that lock, decides whether to create. A row that exists but
// cannot be read is returned as an error and is not overwritten.
std::expected<void, ChatRowError> ensure_chat_row(const RegistryHandle& handle,
                                                  std::string_view chat_id,
                                                  std::optional<std::string> cwd,
                                                  const MainRepoLookup& main_repo_of) {
  auto present = has_chat_row(handle, chat_id);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  std::optional<std::string> trimmed;
  bool scratch = false;
  std::optional<fs::path> main;
  if (cwd) {
    trimmed = std::string(util::trim(*cwd));
    // Empty text, "~" and "~/" are treated as no real choice of folder and share the scratch path
    // with folders that already are scratch ones.
    scratch =
        proto::is_scratch_path(*trimmed) || trimmed->empty() || *trimmed == "~" || *trimmed == "~/";
    // The folder on disk is looked at before the creation lock is taken.
    if (!scratch && main_repo_of) main = main_repo_of(fs::path(*cwd));
  }
  std::lock_guard creating(creation_mutex());
  // Another first run may have made the row meanwhile.
  present = has_chat_row(handle, chat_id);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  std::int64_t now = 0;
  std::string device;
  {
    std::lock_guard lock(handle.shared->mutex);
    // Read once, so that createdAt and a scratch folder path derived from the time agree.
    now = handle.shared->replica.wall_clock();
    device = handle.shared->replica.device_id;
  }
  std::optional<std::string> row_cwd;
  std::optional<std::string> space_id;
  if (cwd && scratch) {
    // A scratch path that was given is kept; for the empty and home forms a path is derived from
    // the chat id and the creation time. Neither gets a space.
    row_cwd = proto::is_scratch_path(*trimmed)
                  ? *trimmed
                  : proto::scratch_folder_path(chat_id, time_from_millis(now));
  } else if (cwd) {
    row_cwd = *cwd;
    // Relies on creation_mutex() being held since the second look. The space is stored and
    // announced before the chat row that refers to it is written.
    space_id = space_for(handle, *cwd, main);
  }
  FieldMap set;
  set["id"] = std::string(chat_id);
  set["deviceId"] = device;
  set["createdAt"] = now;
  // Unknown values are left out of the write rather than stored as null.
  if (row_cwd) set["cwd"] = *row_cwd;
  if (space_id) set["spaceId"] = *space_id;
  {
    std::lock_guard lock(handle.shared->mutex);
    write_field(handle.shared->replica, "chats", chat_id, OpKind::Upsert, std::move(set));
  }
  handle.announce();
  return {};
}

// Three outcomes: an empty optional when there is no row, the chat, or the decoding error. The row
// is taken out under the lock and decoded after its release, which keeps the locked part short.
std::expected<std::optional<Chat>, util::JsonError> find_chat_row(const RegistryHandle& handle,
                                                                  std::string_view chat_id) {
  std::optional<RegistryRow> row;
  {
    std::lock_guard lock(handle.shared->mutex);
    row = get_row(handle.shared->replica, "chats", chat_id);
  }
  if (!row) return std::optional<Chat>{};
  auto decoded = decode_chat(row_to_json(std::move(row->fields)));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<Chat>(std::move(*decoded));
}

// An unreadable row is logged and then looks the same as a missing one; a caller that must tell
// them apart needs find_chat_row.
std::optional<Chat> read_chat_row(const RegistryHandle& handle, std::string_view chat_id) {
  auto found = find_chat_row(handle, chat_id);
  if (!found) {
    spdlog::warn("registry chat read failed chat={} error={}", chat_id, found.error().message);
    return std::nullopt;
  }
  return std::move(*found);
}

bool chat_hosted_by(const RegistryHandle& handle, std::string_view chat_id,
                    std::string_view device_id) {
  auto found = find_chat_row(handle, chat_id);
  if (!found) {
    spdlog::warn("registry chat read failed chat={} error={}", chat_id, found.error().message);
    // An unreadable row counts as hosted by the device, and so does a missing one below. Only a
    // readable row that names another device gives false.
    return true;
  }
  return !*found || (*found)->device_id == device_id;
}

bool delete_chat_rows(const RegistryHandle& handle, std::string_view chat_id) {
  bool existed = false;
  {
    std::lock_guard lock(handle.shared->mutex);
    Registry& replica = handle.shared->replica;
    // Has to come before the delete, after which the row could no longer be found.
    existed = row_exists(replica, "chats", chat_id);
    std::string id(chat_id);
    // The "sessions" row is addressed by the chat's own id. Both rows go under one hold of the
    // lock, so no one else taking the mutex finds one deleted and the other still there.
    delete_rows(replica, {{"chats", id}, {"sessions", id}});
  }
  handle.announce();
  return existed;
}

}  // namespace rovedizi::registry
