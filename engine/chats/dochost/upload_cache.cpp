/*
 * Takes an upload as numbered base64 text chunks, stages them in one folder per upload id, and on
 * commit joins, decodes and writes them as a single file under the cache root. What is staged and
 * committed lives on disk alone, so each call works out its state by listing folders. Chunks come
 * first, then the commit, after which a lookup by the same id and file name finds the file. An
 * owner record beside the committed files holds the full id, because a file name usually carries
 * just its first 8 characters. Transfer progress is kept apart from this, in a watched table that
 * is replaced whole on each change.
 */
#include "engine/chats/dochost/upload_cache.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include "engine/chats/dochost/upload_error.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/file_name.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::dochost {

namespace fs = std::filesystem;
using engine::EngineError;

namespace {

constexpr std::size_t kIdPrefix = 8;
constexpr std::size_t kMaxIdBytes = 64;
// Worked at the edge: 44,739,243 staged bytes give 134,217,729 and pass, while 44,739,244 give the
// bound itself and are refused.
constexpr std::uint64_t kStagedTextBound = 134'217'732;  // 3 x staged text must stay below
constexpr auto kIdleStaging = std::chrono::seconds(600);

bool plain_char(char c) {
  return util::is_ascii_alnum(c) || c == '-' || c == '_';
}

EngineError refuse(UploadError::Case which, std::string detail = {}) {
  return EngineError::from(UploadError{which, std::move(detail)});
}

// A chunk file's index: the stem as an unsigned decimal (an optional leading "+"), the
// extension exactly "b64".
std::optional<std::uint64_t> chunk_index(const fs::path& path) {
  // Both "000007.b64" and "+7.b64" give 7. A sign left after the one "+", trailing characters, or
  // a number beyond 64 bits give nothing, so such files are ignored by every caller of the
  // listing.
  if (path.extension() != ".b64") return std::nullopt;
  std::string stem = path.stem().string();
  if (!util::is_valid_utf8(stem)) return std::nullopt;
  std::string_view digits = stem;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Pads to six digits: 42 becomes "000042.b64", and 1234567 stays "1234567.b64". Order is taken
// from the parsed index, not from the name, so longer names do no harm.
std::string chunk_name(std::uint64_t index) {
  std::string digits = std::to_string(index);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return digits + ".b64";
}

// The latest modification time among the entry's children, else its own; nothing when neither
// can be read.
std::optional<fs::file_time_type> last_activity(const fs::directory_entry& entry) {
  std::error_code ec;
  std::optional<fs::file_time_type> latest;
  if (entry.is_directory(ec)) {
    for (fs::directory_iterator it(entry.path(), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code mec;
      auto t = it->last_write_time(mec);
      if (!mec && (!latest || t > *latest)) latest = t;
    }
  }
  // An empty folder falls back to its own time, so one just created for a first chunk does not
  // count as idle.
  if (latest) return latest;
  std::error_code own;
  auto t = entry.last_write_time(own);
  if (own) return std::nullopt;
  return t;
}

void sweep_idle(const fs::path& staging) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // Idle entries are gathered first and removed after the walk, so the folder is not changed under
  // its iterator. A staging folder that does not exist yet ends the loop at once.
  std::vector<fs::path> idle;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    auto activity = last_activity(*it);
    // An entry dated in the future, one idle for exactly 600 seconds, and one whose times cannot
    // be read all stay.
    if (activity && now > *activity && now - *activity > kIdleStaging) idle.push_back(it->path());
  }
  for (const auto& path : idle) {
    std::error_code rec;
    fs::remove_all(path, rec);
  }
}

// The decoder's description of why `text` is not standard padded base64.
std::string base64_fault(std::string_view text) {
  auto in_alphabet = [](char c) { return util::is_ascii_alnum(c) || c == '+' || c == '/'; };
  // The length without the trailing "=" run. An "=" before that point is reported as a wrong
  // symbol: "QQ==QQ==" has a body of 6 and gives symbol 61 at offset 2.
  const std::size_t body =
      text.find_last_not_of('=') == std::string_view::npos ? 0 : text.find_last_not_of('=') + 1;
  for (std::size_t i = 0; i < body; ++i) {
    if (!in_alphabet(text[i])) {
      return "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
             std::to_string(i) + ".";
    }
  }
  // Four symbols carry three bytes, so a single symbol left over, as in "QUJDR", cannot hold a
  // byte.
  if (body % 4 == 1) return "Invalid input length.";
  if (text.size() % 4 != 0 || text.size() - body > 2) return "Invalid padding";
  // What remains is a last symbol with unused low bits set: "QR==" gives symbol 82 at offset 1,
  // where "QQ==" would be well formed.
  return "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[body - 1])) +
         ", offset " + std::to_string(body - 1) + ".";
}

std::string id_prefix(std::string_view upload_id) {
  return std::string(upload_id.substr(0, kIdPrefix));
}

}  // namespace

// The id becomes a folder name and part of a file name, so dots and slashes are refused along with
// every other character outside letters, digits, "-" and "_".
bool valid_upload_id(std::string_view upload_id) {
  return !upload_id.empty() && upload_id.size() <= kMaxIdBytes &&
         std::all_of(upload_id.begin(), upload_id.end(), plain_char);
}

// The order is whatever the file system gives, so a caller that needs index order must sort. A
// read error ends the listing without being reported: a missing folder looks like an empty one.
std::vector<std::pair<std::uint64_t, fs::path>> list_chunks(const fs::path& folder) {
  std::vector<std::pair<std::uint64_t, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto index = chunk_index(it->path().filename())) out.emplace_back(*index, it->path());
  }
  return out;
}

UploadCache::UploadCache(fs::path root, boost::asio::any_io_executor executor)
    : root_(std::move(root)), transfers_(util::make_watch(std::move(executor), TransferTable{})) {}

std::expected<fs::path, EngineError> UploadCache::upload_dir(std::string_view upload_id) const {
  if (!valid_upload_id(upload_id)) return std::unexpected(refuse(UploadError::Case::InvalidId));
  return staging() / std::string(upload_id);
}

std::expected<void, EngineError> UploadCache::upload_chunk(std::string_view upload_id,
                                                           std::string_view data,
                                                           std::optional<std::uint64_t> seq) const {
  auto dir = upload_dir(upload_id);
  if (!dir) return std::unexpected(dir.error());
  // This runs before the upload's own chunks are listed, so an upload resumed after more than 600
  // idle seconds loses its earlier chunks as well.
  sweep_idle(staging());
  // The folders' entries are flushed too: the acknowledged chunk is found after a power loss.
  if (auto made = util::create_private_dirs_synced(*dir); !made)
    return std::unexpected(EngineError::io(made.error()));
  std::error_code ec;
  const auto chunks = list_chunks(*dir);
  std::uint64_t index = 0;
  if (seq) {
    index = *seq;
  } else if (!chunks.empty()) {
    // Without a given index the chunk goes after the highest one, not into a gap: 0, 1 and 4 lead
    // to 5.
    index = std::max_element(chunks.begin(), chunks.end())->first + 1;
  }
  if (index > kMaxChunkIndex) return std::unexpected(refuse(UploadError::Case::InvalidChunkIndex));
  std::uint64_t staged = data.size();
  for (const auto& [i, path] : chunks) {
    // A chunk sent again replaces the stored one, so the old size must not count. With three
    // chunks of 10 bytes, resending the second with 12 gives 12 + 10 + 10 = 32.
    if (i == index) continue;
    std::error_code sec;
    const auto size = fs::file_size(path, sec);
    if (!sec) staged += size;
  }
  if (3 * staged >= kStagedTextBound) {
    // The whole upload is dropped, not just this chunk, and the sender has to begin again from the
    // first.
    fs::remove_all(*dir, ec);
    return std::unexpected(refuse(UploadError::Case::TooLarge));
  }
  if (auto written =
          util::write_file_atomic(*dir / chunk_name(index), data, util::kPrivateFileMode);
      !written) {
    return std::unexpected(EngineError::io(written.error()));
  }
  return {};
}

void UploadCache::remove_temporaries() const {
  constexpr auto kAny = std::chrono::seconds(0);
  // These are the places where atomic writes put files: committed files in the root, owner
  // records, and chunks in each upload's folder.
  util::remove_stale_temporaries(root_, kAny);
  util::remove_stale_temporaries(root_ / ".owners", kAny);
  std::error_code ec;
  for (fs::directory_iterator it(staging(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) util::remove_stale_temporaries(it->path(), kAny);
  }
}

fs::path UploadCache::owner_record(const std::string& committed_name) const {
  return root_ / ".owners" / committed_name;
}

std::optional<std::string> UploadCache::owner_of(const std::string& committed_name) const {
  auto owner = util::read_file(owner_record(committed_name));
  if (!owner) return std::nullopt;
  return *owner;
}

std::expected<fs::path, EngineError> UploadCache::upload_commit(std::string_view upload_id,
                                                                std::string_view file_name) const {
  auto dir = upload_dir(upload_id);
  if (!dir) return std::unexpected(dir.error());
  auto chunks = list_chunks(*dir);
  if (chunks.empty()) return std::unexpected(refuse(UploadError::Case::UnknownOrExpired));
  std::sort(chunks.begin(), chunks.end());
  std::string joined;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // After sorting, the indexes must run 0, 1, 2 with no gap or repeat. With 0, 1 and 3, position
    // 2 finds 3 and the commit is refused, but the staged chunks stay, so the absent one can still
    // be sent.
    if (chunks[k].first != k) return std::unexpected(refuse(UploadError::Case::MissingChunk));
    auto text = util::read_file(chunks[k].second);
    if (!text) return std::unexpected(EngineError::io(text.error()));
    if (!util::is_valid_utf8(*text)) {
      return std::unexpected(
          EngineError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    joined += util::trim(*text);
  }
  // Decoded only once joined, because a chunk may end in the middle of a four-symbol group.
  auto bytes = util::base64_decode(joined);
  if (!bytes) return std::unexpected(refuse(UploadError::Case::BadBase64, base64_fault(joined)));
  std::error_code ec;
  if (bytes->size() > kMaxUploadBytes) {
    fs::remove_all(*dir, ec);
    return std::unexpected(refuse(UploadError::Case::TooLarge));
  }
  if (auto made = util::create_private_dirs_synced(root_ / ".owners"); !made)
    return std::unexpected(EngineError::io(made.error()));
  const std::string id(upload_id);
  const std::string safe = util::keep_alnum(file_name);
  std::string name = id_prefix(id) + "-" + safe;
  // Ids "abcdefgh1" and "abcdefgh2" with the same file name both want the short name. The second
  // finds the first as owner and takes its whole id instead, while a repeated commit of the first
  // id keeps its name. An existing file without a readable owner record counts as another
  // upload's.
  if (id.size() > kIdPrefix && fs::exists(root_ / name, ec) && owner_of(name) != id) {
    name = id + "-" + safe;  // the short name belongs to another upload
  }
  // The record goes before the file. Were a stop to fall between them in the other order, the file
  // would have no owner, and the lookup would accept it for any id sharing the prefix.
  if (auto w = util::write_file_atomic(owner_record(name), id, util::kPrivateFileMode); !w) {
    return std::unexpected(EngineError::io(w.error()));
  }
  const fs::path target = root_ / name;
  if (auto w = util::write_file_atomic(target, *bytes, util::kPrivateFileMode); !w) {
    return std::unexpected(EngineError::io(w.error()));
  }
  // The staged chunks go with the answer: a power cut after it must not bring them back for a
  // second commit.
  fs::remove_all(*dir, ec);
  if (auto synced = util::sync_folder(dir->parent_path()); !synced)
    return std::unexpected(EngineError::io(synced.error()));
  return fs::absolute(target, ec);
}

// The file name must be the one given at commit, since it is part of the path.
std::optional<fs::path> UploadCache::landed(std::string_view upload_id,
                                            std::string_view file_name) const {
  if (!valid_upload_id(upload_id)) return std::nullopt;
  const std::string id(upload_id);
  const std::string safe = util::keep_alnum(file_name);
  std::error_code ec;
  // The whole-id name is tried first: it exists when the short name was already taken, and the
  // short one would then lead to the other upload's file.
  if (id.size() > kIdPrefix) {
    const fs::path whole = root_ / (id + "-" + safe);
    if (fs::is_regular_file(whole, ec)) return whole;
  }
  const std::string name = id_prefix(id) + "-" + safe;
  const fs::path path = root_ / name;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto owner = owner_of(name);
  // A different owner means not landed, but a file without a readable record is accepted on its
  // name alone.
  if (owner && *owner != id) return std::nullopt;
  return path;
}

void UploadCache::record_progress(std::string_view upload_id, TransferProgress progress) const {
  const TransferTable& current = transfers();
  // An unchanged value sends nothing, so watchers are not woken for it.
  if (auto it = current.find(upload_id); it != current.end() && it->second == progress) return;
  TransferTable next = current;
  next.insert_or_assign(std::string(upload_id), std::move(progress));
  auto sender = transfers_.sender;
  sender.send(std::move(next));
}

void UploadCache::clear_progress(std::string_view upload_id) const {
  const TransferTable& current = transfers();
  auto it = current.find(upload_id);
  if (it == current.end()) return;
  TransferTable next = current;
  // Erased by key, because the iterator belongs to the current table and not to the copy.
  next.erase(it->first);
  auto sender = transfers_.sender;
  sender.send(std::move(next));
}

}  // namespace rovedizi::dochost
