/*
 * Lists one folder of a workspace a page at a time, rebuilding and sorting the whole listing for
 * each page. list_directory_page walks the folder, collects entries with their sort keys, sorts
 * them and hashes the result. The cursor is hex-encoded JSON that holds the request's terms, the
 * next offset and that hash, and a later page is served only if they match the fresh listing. The
 * sort must therefore come before the hash, and the hash before entries are moved into the page.
 */
#include "engine/checkouts/workspace/listing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <set>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/checkouts/fs_walk/walk.h"
#include "util/hex.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/lower_case.h"
#include "util/utf8.h"

namespace rovedizi::workspace {

namespace fs = std::filesystem;
namespace json = boost::json;
using rpc_types::DirectoryEntry;
using rpc_types::EntryKind;

namespace {

using Case = WorkspacePathError::Case;

// The number is both the first sort key and a byte of the fingerprint, so changing it changes the
// order and makes outstanding cursors fail.
int group_of(EntryKind kind) {
  switch (kind) {
    case EntryKind::directory:
      return 0;
    case EntryKind::file:
      return 1;
    case EntryKind::symlink:
      return 2;
  }
  return 1;
}

// Holds the sort key beside the entry, so names are lower-cased once and not in each comparison.
// The modification time here feeds the fingerprint.
struct Sortable {
  DirectoryEntry entry;
  std::string lower_name;
  std::int64_t modified_ns = 0;
};

// Hashes the entries in their given order, so the same folder gives the same value only after
// sorting. Ignored flags and revisions are not part of it.
std::string fingerprint(const std::vector<Sortable>& entries) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const auto& item : entries) {
    const auto& e = item.entry;
    EVP_DigestUpdate(ctx.get(), e.path.data(), e.path.size());
    // One zero byte to end the path, one for the group, eight for the size and eight for the time.
    unsigned char bytes[18];
    bytes[0] = 0;
    bytes[1] = static_cast<unsigned char>(group_of(e.kind));
    // Entries without a size, such as folders and links, are hashed with 0.
    std::uint64_t size = e.size ? *e.size : 0;
    auto modified = static_cast<std::uint64_t>(item.modified_ns);
    // Lowest byte first, whatever the machine's own order: a size of 258 becomes 2, 1 and six
    // zeros.
    for (int i = 0; i < 8; ++i) bytes[2 + i] = static_cast<unsigned char>(size >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes[10 + i] = static_cast<unsigned char>(modified >> (8 * i));
    EVP_DigestUpdate(ctx.get(), bytes, sizeof bytes);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::int64_t nanoseconds_of(const std::optional<Timestamp>& t) {
  if (!t) return 0;
  // Outside the signed 64-bit range of nanoseconds: 0.
  if (t->sec > 9'223'372'035LL || t->sec < -9'223'372'035LL) return 0;
  return t->sec * 1'000'000'000LL + t->nsec;
}

struct Cursor {
  std::int64_t version = 0;
  std::string directory;
  bool include_ignored = false;
  std::uint64_t offset = 0;
  std::string fingerprint;
};

// Checks form only: bad hex, bad JSON, a missing field or a wrong type gives none. Whether the
// values suit the request is decided by list_directory_page.
std::optional<Cursor> decode_cursor(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto bytes = util::from_hex(text);
  if (!bytes) return std::nullopt;
  auto value = util::json_parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->get_object();
  const auto* version = object.if_contains("version");
  const auto* directory = object.if_contains("directory");
  const auto* ignored = object.if_contains("includeIgnored");
  const auto* offset = object.if_contains("offset");
  const auto* print = object.if_contains("fingerprint");
  if (!version || !directory || !ignored || !offset || !print) return std::nullopt;
  if (!directory->is_string() || !ignored->is_bool() || !print->is_string()) return std::nullopt;
  Cursor cursor;
  // The JSON library keeps an integer as signed or unsigned depending on its value, so both are
  // accepted. A version too large for the signed type turns negative in the cast and later fails
  // the comparison with 1.
  if (version->is_int64())
    cursor.version = version->get_int64();
  else if (version->is_uint64())
    cursor.version = static_cast<std::int64_t>(version->get_uint64());
  else
    return std::nullopt;
  // A negative offset is refused here, before a cast could turn it into a huge one.
  if (offset->is_uint64())
    cursor.offset = offset->get_uint64();
  else if (offset->is_int64() && offset->get_int64() >= 0)
    cursor.offset = static_cast<std::uint64_t>(offset->get_int64());
  else
    return std::nullopt;
  cursor.directory = std::string(directory->get_string());
  cursor.include_ignored = ignored->get_bool();
  cursor.fingerprint = std::string(print->get_string());
  return cursor;
}

std::string encode_cursor(const std::string& directory, bool include_ignored, std::uint64_t offset,
                          const std::string& print) {
  json::object object;
  object["version"] = 1;
  object["directory"] = directory;
  object["includeIgnored"] = include_ignored;
  object["offset"] = offset;
  object["fingerprint"] = print;
  return util::to_hex(util::json_compact(object));
}

}  // namespace

PathResult<rpc_types::ListWorkspaceDirectoryResult> list_directory_page(
    const fs::path& root, const std::string& directory, bool include_ignored,
    const std::optional<std::string>& cursor, const std::atomic<bool>& cancel,
    ListingLimits limits) {
  auto folder = open_dir_checked(root, directory);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  // Entries are checked against this root and named relative to it, so links in the root's own
  // path are resolved first; if that fails, the root is used as given.
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) canonical_root = root;

  fs_walk::WalkOptions options;
  options.max_depth = 1;
  options.include_hidden = true;
  std::set<std::string> visible;
  // Two walks tell ignored entries apart. The first keeps the filters and notes what passes; the
  // second runs without them. With a.txt and an ignored b.log, the first notes a.txt, the second
  // finds both, and b.log is marked.
  if (include_ignored) {
    fs_walk::walk(*folder, options,
                  [&](const std::expected<fs_walk::WalkEntry, fs_walk::WalkError>& e) {
                    if (!e || !path_within(e->path, canonical_root))
                      return fs_walk::Visit::Continue;
                    if (auto text = relative_path_text(e->path.lexically_relative(canonical_root)))
                      visible.insert(*text);
                    return fs_walk::Visit::Continue;
                  });
    options.standard_filters = false;
  }

  std::vector<Sortable> entries;
  bool truncated = false;
  // Each failure is built in place: g++ 12 at -O2 misreads the move of a temporary error into
  // the optional (-Warray-bounds), sound as it is.
  std::optional<WorkspacePathError> failure;
  fs_walk::walk(
      *folder, options, [&](const std::expected<fs_walk::WalkEntry, fs_walk::WalkError>& e) {
        // Looked at for each item of this walk, so a large folder can be abandoned midway.
        if (cancel.load(std::memory_order_acquire)) {
          failure.emplace(WorkspacePathError::of(Case::ListingCancelled));
          return fs_walk::Visit::Stop;
        }
        if (!e) {
          // An error before the first collected entry fails the listing; after that, a single
          // unreadable item is passed over.
          if (entries.empty()) {
            failure.emplace(WorkspacePathError::os(e.error().error));
            return fs_walk::Visit::Stop;
          }
          return fs_walk::Visit::Continue;
        }
        if (!path_within(e->path, canonical_root)) {
          failure.emplace(WorkspacePathError::of(Case::EntryEscaped));
          return fs_walk::Visit::Stop;
        }
        fs::path relative = e->path.lexically_relative(canonical_root);
        auto text = relative_path_text(relative);
        // Skipped before the cap is tested, so these names do not use up places in the listing.
        if (has_git_component(relative.generic_string()) || (text && is_save_sibling(*text)))
          return fs_walk::Visit::Continue;
        // Tested before adding: a folder with exactly the cap's number of entries is complete, and
        // one more sets the flag.
        if (entries.size() >= limits.entry_cap) {
          truncated = true;
          return fs_walk::Visit::Stop;
        }
        auto state = stat_no_follow(e->path);
        if (!state) {
          // An entry deleted between the walk and this call is left out and does not fail the
          // listing.
          if (state.error() == std::errc::no_such_file_or_directory)
            return fs_walk::Visit::Continue;
          failure.emplace(WorkspacePathError::os(state.error()));
          return fs_walk::Visit::Stop;
        }
        if (!text) {
          failure = text.error();
          return fs_walk::Visit::Stop;
        }
        Sortable item;
        auto& entry = item.entry;
        // Links are tested first and described as themselves. Special files fall under file but
        // get no size and are read-only.
        entry.kind = state->is_symlink()     ? EntryKind::symlink
                     : state->is_directory() ? EntryKind::directory
                                             : EntryKind::file;
        entry.path = *text;
        entry.name = util::utf8_lossy(e->name);
        entry.ignored = include_ignored && !visible.contains(*text);
        if (!state->is_symlink()) entry.mutationRevision = entry_revision(*state);
        if (state->is_regular()) entry.size = state->size;
        if (auto t = to_time(state->modified)) entry.modifiedAt = *t;
        entry.readOnly = !state->is_regular();
        item.lower_name = util::unicode_lower(entry.name);
        item.modified_ns = nanoseconds_of(state->modified);
        entries.push_back(std::move(item));
        return fs_walk::Visit::Continue;
      });
  // The callback can only stop the walk, so its error is kept aside and returned here.
  if (failure) return std::unexpected(*failure);

  std::stable_sort(entries.begin(), entries.end(), [](const Sortable& a, const Sortable& b) {
    int ga = group_of(a.entry.kind), gb = group_of(b.entry.kind);
    if (ga != gb) return ga < gb;
    if (a.lower_name != b.lower_name) return a.lower_name < b.lower_name;
    // Names that differ only in case, such as "A.txt" and "a.txt", tie on the lower-cased key. The
    // path settles them, so the order and the fingerprint do not depend on the walk.
    return a.entry.path < b.entry.path;
  });
  const std::string print = fingerprint(entries);

  std::size_t start = 0;
  if (cursor) {
    auto decoded = decode_cursor(*cursor);
    if (!decoded) return path_failure(Case::BadCursor);
    if (decoded->version != 1 || decoded->directory != directory ||
        decoded->include_ignored != include_ignored)
      return path_failure(Case::CursorMismatch);
    if (decoded->fingerprint != print) return path_failure(Case::DirectoryChanged);
    // An offset equal to the count passes and gives an empty page.
    if (decoded->offset > entries.size()) return path_failure(Case::CursorOutOfRange);
    start = static_cast<std::size_t>(decoded->offset);
  }
  // With 1,200 entries and pages of 500, the pages end at 500, 1,000 and 1,200, and the last
  // carries no cursor.
  std::size_t end = std::min(start + limits.page_size, entries.size());

  rpc_types::ListWorkspaceDirectoryResult page;
  page.directory = directory;
  page.truncated = truncated;
  // Moves entries out but leaves the vector's length alone, which the next test still needs.
  for (std::size_t i = start; i < end; ++i) page.entries.push_back(std::move(entries[i].entry));
  if (end < entries.size()) page.nextCursor = encode_cursor(directory, include_ignored, end, print);
  return page;
}

}  // namespace rovedizi::workspace
