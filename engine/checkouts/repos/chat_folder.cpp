#include "engine/checkouts/repos/chat_folder.h"

#include <string_view>
#include <system_error>

#include "proto/path_rules.h"
#include "util/private_files.h"
#include "util/utf8.h"

namespace rovedizi::repos {

namespace fs = std::filesystem;

namespace {

// The scratch folder's name when `stored` is a scratch path.
std::optional<std::string_view> scratch_name(const std::string& stored) {
  std::string_view rest = util::trim(stored);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (!proto::is_scratch_path(rest)) return std::nullopt;
  return rest.substr(rest.rfind('/') + 1);
}

}  // namespace

fs::path scratch_root(const fs::path& data_dir) {
  return data_dir / "scratch";
}

std::string chat_folder_path(const std::string& stored, const fs::path& scratch_root,
                             const std::optional<std::string>& home) {
  if (auto name = scratch_name(stored)) return (scratch_root / *name).string();
  if (home && stored == "~") return *home;
  if (home && stored.starts_with("~/")) return (fs::path(*home) / stored.substr(2)).string();
  return stored;
}

std::expected<std::string, RepoError> create_chat_folder(const std::string& stored,
                                                         const fs::path& scratch_root,
                                                         const std::optional<std::string>& home) {
  // A folder under the home folder needs one: without it the run would start in a folder
  // named "~".
  const bool under_home = stored == "~" || stored.starts_with("~/");
  if (under_home && !scratch_name(stored) && (!home || home->empty()))
    return std::unexpected(RepoError::of(RepoError::Kind::NoHomeDir));
  std::string folder = chat_folder_path(stored, scratch_root, home);
  if (scratch_name(stored)) {
    // Under the data folder: owner-only whatever the umask, the scratch root included.
    std::error_code ec;
    util::create_private_dirs(folder, ec);
    if (ec) return std::unexpected(RepoError::os(RepoError::Kind::ChatFolderNotMade, ec, stored));
  }
  return folder;
}

}  // namespace rovedizi::repos
