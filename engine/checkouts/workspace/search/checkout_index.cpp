/*
 * Keeps a checkout's paths in memory to answer fuzzy path queries, and finds literal text by
 * reading the listed files from disk at search time. A background thread walks the folder into a
 * fresh `Snapshot` and swaps it in under `snapshot_mutex_`; searches hold that lock shared, so
 * they see one whole snapshot. `scan_mutex_` guards the scan thread, its running flag and the
 * watch, and is not held together with the other lock. A path query that finds the index stale
 * starts a new scan but answers from the present snapshot; a content search starts none.
 */
#include "engine/checkouts/workspace/search/checkout_index.h"

#include <fcntl.h>
#include <hs/hs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "engine/checkouts/fs_walk/walk.h"
#include "engine/checkouts/workspace/paths.h"
#include "engine/checkouts/workspace/search/fuzzy.h"
#include "util/ascii.h"
#include "util/lower_case.h"

namespace rovedizi::workspace::search {

namespace fs = std::filesystem;

namespace {

// A NUL among this many leading bytes makes a file binary for content search; one further in does
// not exclude it.
constexpr std::size_t kBinaryProbe = 8192;
constexpr std::size_t kMaxContentThreads = 8;

// Links in the existing part of both paths are resolved first, so a root that reaches "/" or the
// home folder through a link is still recognized. A path that cannot be resolved is compared as
// given.
bool same_canonical(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  auto ca = fs::weakly_canonical(a, ec);
  if (ec) ca = a;
  auto cb = fs::weakly_canonical(b, ec);
  if (ec) cb = b;
  return path_within(ca, cb) && path_within(cb, ca);
}

bool is_git_name(std::string_view name) {
  return util::ascii_iequals(name, ".git");
}

// The index holds names, not contents, so a plain edit of a file must not cost a rescan. Kinds
// that leave it unclear whether a name changed count as a change.
bool names_change(const fs_events::Event& event) {
  if (event.rescan) return true;
  switch (event.kind) {
    case fs_events::EventKind::Create:
    case fs_events::EventKind::Remove:
    case fs_events::EventKind::Other:
    case fs_events::EventKind::Any:
      return true;
    case fs_events::EventKind::Modify:
      return event.modify == fs_events::ModifyKind::Name ||
             event.modify == fs_events::ModifyKind::Any;
    case fs_events::EventKind::Access:
      return false;
  }
  return true;
}

bool has_upper(std::string_view text) {
  return util::unicode_lower(text) != text;
}

// The file's bytes when it is a regular file no larger than `limit`, reached without a link.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  // `O_NONBLOCK` keeps the open from hanging on a FIFO without a writer; the `fstat` below then
  // rejects it as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) <= limit) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // The size from `fstat` bounds the read: a file that has grown since is cut there, and one
    // that shrank ends the loop early and is trimmed to what was read.
    while (got < bytes.size()) {
      auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// Owns both pointers, so it is built in place and must not be copied. Either may be null: the
// helpers' matchers in `search_content` hold a scratch only.
struct Matcher {
  hs_database_t* database = nullptr;
  hs_scratch_t* scratch = nullptr;
  ~Matcher() {
    if (scratch) hs_free_scratch(scratch);
    if (database) hs_free_database(database);
  }
};

// The match ends of one file; matches on one line count as one against the per-file limit.
struct FileScan {
  std::vector<unsigned long long> ends;
  std::size_t lines_wanted = 0;  // stop once more lines than this matched
  std::size_t line_count = 0;
  unsigned long long last_line_end = 0;  // end of the line of the last match
  bool stopped = false;
};

}  // namespace

// Returns as soon as the first scan has been requested, so the index may still be empty;
// `wait_scanned` waits for it. A missing root is reported as `NotAFolder`.
std::expected<std::shared_ptr<CheckoutIndex>, SearchError> CheckoutIndex::create(
    const fs::path& root, const std::optional<fs::path>& home, CheckoutIndexOptions options) {
  if (same_canonical(root, "/"))
    return std::unexpected(SearchError::of(SearchError::Kind::FileSystemRoot));
  if (home && same_canonical(root, *home))
    return std::unexpected(SearchError::of(SearchError::Kind::HomeFolder));
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return std::unexpected(SearchError::of(SearchError::Kind::NotAFolder, root.string()));
  auto index = std::shared_ptr<CheckoutIndex>(new CheckoutIndex(root, options));
  index->start_scan();
  return index;
}

CheckoutIndex::CheckoutIndex(fs::path root, CheckoutIndexOptions options)
    : root_(std::move(root)), options_(options) {}

// The thread is moved out under the lock but joined outside it, because `scan` takes `scan_mutex_`
// before it ends and a join with the lock held would deadlock.
CheckoutIndex::~CheckoutIndex() {
  cancel();
  util::NamedThread scanner;
  {
    std::lock_guard lock(scan_mutex_);
    scanner = std::move(scanner_);
    watch_ = fs_watch::WatchHandle();
  }
  scanner.join();
}

// Does nothing while a scan runs or after a cancel, so at most one scan thread is at work. Joining
// under the lock cannot deadlock: `scan` clears `scanning_` in its last section under this mutex.
// If the thread cannot start, the flag is cleared again so that a later call may try.
void CheckoutIndex::start_scan() {
  std::lock_guard lock(scan_mutex_);
  if (scanning_ || cancelled_.load(std::memory_order_acquire)) return;
  scanning_ = true;
  scanner_.join();  // the last scan has ended: scanning_ was clear
  try {
    scanner_ = util::start_named_thread("workspace-search-scan", 0, [this] { scan(); });
  } catch (const std::exception&) {
    scanning_ = false;
  }
}

void CheckoutIndex::scan() {
  // Cleared before the walk, not after it: a change that an existing watch reports during the walk
  // sets the flag again and leads to another scan, where a later clear would lose it.
  stale_->store(false, std::memory_order_release);
  Snapshot next;
  const std::string prefix = fs_walk::entry_prefix(root_);
  fs_walk::WalkOptions walk_options;
  walk_options.include_hidden = options_.include_hidden;
  // The first scan is what a query on a new index waits for: folders are listed on several
  // threads while this one builds the index in the walk's order.
  walk_options.threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  walk_options.paths = false;
  // Per depth, the mask of the folder last seen there with its "/": the walk is depth first,
  // so an entry's folder is the last one seen a level up, and a path's mask is its folder's
  // with its name's, which is far shorter than the path.
  std::vector<std::uint64_t> folder_masks;
  const std::uint64_t slash_mask = char_mask("/");
  fs_walk::walk(
      root_, walk_options, [&](const std::expected<fs_walk::WalkEntry, fs_walk::WalkError>& item) {
        if (cancelled_.load(std::memory_order_acquire)) return fs_walk::Visit::Stop;
        if (!item) return fs_walk::Visit::Continue;
        const bool dir = item->type == fs_walk::EntryType::Directory;
        const std::size_t depth = item->depth;  // 1 for a direct child of the root
        // For "src/a.cpp", at depth 2, this joins `folder_masks[0]`, left by "src" and its slash,
        // with the mask of "a.cpp".
        const std::uint64_t mask =
            (depth >= 2 ? folder_masks[depth - 2] : 0) | char_mask(item->name);
        if (dir) {
          if (folder_masks.size() < depth) folder_masks.resize(depth);
          // Only the mask handed to children gets the slash. The folder's own entry goes without,
          // as folder queries are compared without the trailing slash.
          folder_masks[depth - 1] = mask | slash_mask;  // before any return: its children follow
        }
        if (is_git_name(item->name)) return fs_walk::Visit::SkipChildren;
        if (item->type == fs_walk::EntryType::Other) return fs_walk::Visit::Continue;
        const std::string& full = item->text;
        if (full.size() <= prefix.size()) return fs_walk::Visit::Continue;
        std::string_view relative = std::string_view(full).substr(prefix.size());
        if (is_save_sibling(relative)) return fs_walk::Visit::Continue;
        Entry entry;
        // Offsets rather than pointers, since the arena may move as it grows. The folder
        // "src/util" is stored as "src/util/" with `name_start` 4 and `length` 9, so `length`
        // counts the slash.
        entry.offset = static_cast<std::uint32_t>(next.arena.size());
        entry.name_start = static_cast<std::uint32_t>(relative.size() - item->name.size());
        next.arena.append(relative);
        if (dir) next.arena.push_back('/');
        entry.length = static_cast<std::uint32_t>(next.arena.size() - entry.offset);
        entry.is_directory = dir;
        entry.mask = mask;
        next.entries.push_back(entry);
        if (dir)
          ++next.folders;
        else if (item->type == fs_walk::EntryType::File)
          ++next.files;
        return fs_walk::Visit::Continue;
      });
  const bool cancelled = cancelled_.load(std::memory_order_acquire);
  if (!cancelled && !released()) {
    next.taken = std::chrono::steady_clock::now();
    // Read before the snapshot is moved away; the watch budget below needs it.
    const std::size_t folders = next.folders;
    {
      std::unique_lock lock(snapshot_mutex_);
      // Checked again under the lock: `release` sets its flag before it takes this lock, so either
      // the flag is seen here or `release` empties what was just published.
      if (!released()) snapshot_ = std::move(next);
    }
    std::lock_guard lock(scan_mutex_);
    // One watch serves all later scans. With more folders than the budget none is set up, and
    // `refresh_if_stale` goes by the snapshot's age instead.
    if (!watch_ && folders <= options_.watch_budget) {
      // The callback holds the shared flag and not `this`, so an event delivered after the index
      // is gone still has a live flag to write.
      auto stale = stale_;
      watch_ = fs_watch::WatchBridge::process()->watch(root_, true,
                                                       [stale](const fs_events::Event& event) {
                                                         if (names_change(event))
                                                           stale->store(true);
                                                       });
    }
  }
  {
    // Set under the mutex so a waiter cannot miss the notification between testing `scanned()` and
    // going to sleep. A cancelled scan gets here too, so `scanned()` means a scan has ended, not
    // that there are entries.
    std::lock_guard lock(scan_mutex_);
    scanning_ = false;
    scanned_.store(true, std::memory_order_release);
  }
  scan_done_.notify_all();
}

// False means the time ran out.
bool CheckoutIndex::wait_scanned(std::chrono::milliseconds timeout) {
  if (scanned()) return true;
  std::unique_lock lock(scan_mutex_);
  return scan_done_.wait_for(lock, timeout, [this] { return scanned(); });
}

std::size_t CheckoutIndex::files() const {
  std::shared_lock lock(snapshot_mutex_);
  return snapshot_.files;
}

// Counts reserved capacity, not just the bytes in use.
std::size_t CheckoutIndex::arena_bytes() const {
  std::shared_lock lock(snapshot_mutex_);
  return snapshot_.arena.capacity() + snapshot_.entries.capacity() * sizeof(Entry);
}

// Waits for searches that still hold the snapshot. The old one is swapped out under the lock and
// freed at the end of the function, when no lock is held.
void CheckoutIndex::release() {
  cancel();
  released_.store(true, std::memory_order_release);
  Snapshot freed;
  {
    std::unique_lock lock(snapshot_mutex_);
    freed = std::exchange(snapshot_, Snapshot{});
  }
  std::lock_guard lock(scan_mutex_);
  watch_ = fs_watch::WatchHandle();
}

// Without a watch the snapshot counts as stale once it is `unwatched_refresh` old, measured from
// the end of its walk.
void CheckoutIndex::refresh_if_stale() {
  if (!scanned() || released()) return;
  bool stale = stale_->load(std::memory_order_acquire);
  if (!stale) {
    bool watched;
    {
      std::lock_guard lock(scan_mutex_);
      watched = static_cast<bool>(watch_);
    }
    if (!watched) {
      std::shared_lock lock(snapshot_mutex_);
      stale = std::chrono::steady_clock::now() - snapshot_.taken >= options_.unwatched_refresh;
    }
  }
  if (stale) start_scan();
}

std::vector<ScoredPath> CheckoutIndex::query_files(std::string_view query, std::size_t limit) {
  return this->query(query, limit, false);
}

std::vector<ScoredPath> CheckoutIndex::query_folders(std::string_view query, std::size_t limit) {
  return this->query(query, limit, true);
}

std::vector<ScoredPath> CheckoutIndex::query(std::string_view raw, std::size_t limit,
                                             bool folders) {
  refresh_if_stale();
  std::string lower;
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;  // spaces separate nothing
    lower.push_back(util::ascii_lower(c));
  }
  // Paths are scored without their closing slash, so a query such as "src/" must lose its own to
  // match the folder "src".
  if (folders) {
    while (!lower.empty() && lower.back() == '/') lower.pop_back();
  }
  std::vector<ScoredPath> hits;
  // Must come before the heap code, which reads `best.front()` once `best` holds `limit` entries.
  if (limit == 0) return hits;
  // The best `limit` so far, as views into the index: a path is copied only once it is a hit.
  struct Candidate {
    std::string_view path;
    std::int32_t score;
  };
  // Higher score first, then the shorter path, then byte order, so the result does not depend on
  // the walk's order. As the heap's comparison it puts the worst kept candidate at the front, the
  // one a better hit replaces.
  auto better = [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.path < b.path;
  };
  std::vector<Candidate> best;
  // Capped so that a huge limit does not reserve memory for hits that may never come.
  best.reserve(std::min<std::size_t>(limit, 4096));
  const std::uint64_t query_mask = char_mask(lower);
  // Held until the return, since the candidates are views into the arena until they are copied
  // into `hits`.
  std::shared_lock lock(snapshot_mutex_);
  for (const auto& entry : snapshot_.entries) {
    if (entry.is_directory != folders) continue;
    std::string_view path(snapshot_.arena.data() + entry.offset, entry.length);
    std::string_view bare = folders ? path.substr(0, path.size() - 1) : path;
    std::int32_t score = 0;
    if (!lower.empty()) {
      if (!mask_admits(entry.mask, query_mask)) continue;
      auto scored = fuzzy_score(lower, bare, entry.name_start);
      if (!scored) continue;
      score = *scored;
    } else {
      // With no query, short paths lead: 10 bytes score -2, and 400 or more score -100. Equal
      // scores are then ordered by length.
      score = -static_cast<std::int32_t>(std::min<std::size_t>(bare.size(), 400) / 4);
    }
    Candidate hit{path, score};
    if (best.size() < limit) {
      best.push_back(hit);
      std::push_heap(best.begin(), best.end(), better);
    } else if (better(hit, best.front())) {
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = hit;
      std::push_heap(best.begin(), best.end(), better);
    }
  }
  std::sort_heap(best.begin(), best.end(), better);
  hits.reserve(best.size());
  for (const auto& candidate : best)
    hits.push_back(ScoredPath{std::string(candidate.path), candidate.score, folders});
  return hits;
}

std::expected<ContentAnswer, SearchError> CheckoutIndex::search_content(
    const ContentQuery& query, const std::atomic<bool>& cancel) {
  ContentAnswer answer;
  if (query.text.empty() || query.max_total == 0 || query.max_per_file == 0) return answer;
  Matcher matcher;
  hs_compile_error_t* compile_error = nullptr;
  // A query without capitals ignores case, one with a capital is matched exactly: "foo" finds
  // "Foo", but "Foo" does not find "foo".
  const unsigned flags = has_upper(query.text) ? 0 : HS_FLAG_CASELESS;
  if (hs_compile_lit(query.text.data(), flags, query.text.size(), HS_MODE_BLOCK, nullptr,
                     &matcher.database, &compile_error) != HS_SUCCESS) {
    // The message belongs to the compile error and is copied before that is freed.
    std::string reason = compile_error && compile_error->message ? compile_error->message : "";
    if (compile_error) hs_free_compile_error(compile_error);
    return std::unexpected(SearchError::of(SearchError::Kind::MatcherRejected, std::move(reason)));
  }
  if (hs_alloc_scratch(matcher.database, &matcher.scratch) != HS_SUCCESS)
    return std::unexpected(SearchError::of(SearchError::Kind::NoScratchSpace));

  std::shared_lock lock(snapshot_mutex_);
  // These pointers, and the arena the workers read, stay valid because this thread keeps the
  // shared lock until the helpers are joined.
  std::vector<const Entry*> files;
  files.reserve(snapshot_.entries.size());
  for (const auto& entry : snapshot_.entries)
    if (!entry.is_directory) files.push_back(&entry);

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> found{0};
  std::atomic<bool> any_more{false};
  struct FileHits {
    std::size_t position = 0;
    std::vector<ContentHit> hits;
  };
  const std::size_t pattern = query.text.size();
  auto work = [&](hs_scratch_t* scratch, std::vector<FileHits>& out) {
    while (true) {
      // Tested only before a file is claimed, and a claimed file is always finished. The files
      // searched are thus an unbroken run from the start of the list, and the first `max_total`
      // hits do not depend on thread timing. Going one past the limit lets the merge see that
      // there is more.
      if (cancel.load(std::memory_order_acquire) || found.load() > query.max_total) return;
      const std::size_t position = next.fetch_add(1);
      if (position >= files.size()) return;
      const Entry& entry = *files[position];
      std::string relative(snapshot_.arena.data() + entry.offset, entry.length);
      auto bytes = read_small_file(root_ / relative, query.max_file_bytes);
      if (!bytes || bytes->size() < pattern) continue;
      if (std::memchr(bytes->data(), '\0', std::min(bytes->size(), kBinaryProbe))) continue;
      FileScan scan;
      scan.lines_wanted = query.max_per_file;
      struct Context {
        FileScan* scan;
        const std::string* bytes;
      } context{&scan, &*bytes};
      auto callback = [](unsigned int, unsigned long long, unsigned long long to, unsigned int,
                         void* raw) -> int {
        auto& ctx = *static_cast<Context*>(raw);
        auto& s = *ctx.scan;
        // A match ending beyond the last matched line opens a new one. With `max_per_file` 2, the
        // third such line sets `stopped` and ends the scan, and its match is not stored.
        if (s.ends.empty() || to > s.last_line_end) {
          ++s.line_count;
          if (s.line_count > s.lines_wanted) {
            s.stopped = true;
            return 1;
          }
          auto newline = ctx.bytes->find('\n', static_cast<std::size_t>(to));
          s.last_line_end = newline == std::string::npos ? ctx.bytes->size() : newline;
        }
        s.ends.push_back(to);
        return 0;
      };
      hs_scan(matcher.database, bytes->data(), static_cast<unsigned int>(bytes->size()), 0, scratch,
              callback, &context);
      if (scan.ends.empty()) continue;
      if (scan.stopped) any_more.store(true);
      FileHits file{position, {}};
      std::uint64_t line = 1;
      std::size_t counted = 0;  // bytes whose newlines are in `line`
      std::size_t line_start = 0;
      for (auto end : scan.ends) {
        const std::size_t start = static_cast<std::size_t>(end) - pattern;
        // Advance to the line holding `start`.
        for (std::size_t at = counted; at < start; ++at) {
          if ((*bytes)[at] == '\n') {
            ++line;
            line_start = at + 1;
          }
        }
        counted = std::max(counted, start);
        if (file.hits.empty() || file.hits.back().line != line) {
          auto line_end = bytes->find('\n', line_start);
          if (line_end == std::string::npos) line_end = bytes->size();
          if (line_end > line_start && (*bytes)[line_end - 1] == '\r') --line_end;
          std::size_t kept = std::min(line_end - line_start, query.max_line_bytes);
          ContentHit hit;
          hit.path = relative;
          hit.line = line;
          // A byte column counted from 1 in the full line, so it may lie beyond the shortened
          // `line_text`.
          hit.column = start - line_start + 1;
          hit.line_text = bytes->substr(line_start, kept);
          file.hits.push_back(std::move(hit));
        }
        auto& hit = file.hits.back();
        auto from = static_cast<std::uint32_t>(start - line_start);
        auto to = static_cast<std::uint32_t>(from + pattern);
        // A match that starts past the kept text adds no range, but its line stays a hit. One that
        // runs over the end is clipped.
        if (from >= hit.line_text.size()) continue;
        to = std::min<std::uint32_t>(to, static_cast<std::uint32_t>(hit.line_text.size()));
        // For "aa" in "aaaa" the starts are 0, 1 and 2; the ranges kept are 0 to 2 and 2 to 4.
        if (!hit.ranges.empty() && from < hit.ranges.back()[1]) continue;  // overlapping
        hit.ranges.push_back({from, to});
      }
      found.fetch_add(file.hits.size());
      out.push_back(std::move(file));
    }
  };

  const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  // One thread per 256 files, begun or full, within the caps: 100 files use one, 600 use three.
  const std::size_t threads = std::min({kMaxContentThreads, hardware, files.size() / 256 + 1});
  std::vector<std::vector<FileHits>> results(threads);
  // Hyperscan needs a separate scratch for each concurrent scan, while the database is shared. The
  // vector has its full size before a helper starts, so no element moves under a running thread.
  std::vector<Matcher> scratches(threads > 0 ? threads - 1 : 0);
  std::vector<util::NamedThread> helpers;
  for (std::size_t i = 1; i < threads; ++i) {
    // A failed clone or thread start only means fewer helpers: files come off a shared counter, so
    // the running threads take them all.
    if (hs_clone_scratch(matcher.scratch, &scratches[i - 1].scratch) != HS_SUCCESS) break;
    try {
      helpers.push_back(util::start_named_thread(
          "workspace-search-content", 0, [&, i] { work(scratches[i - 1].scratch, results[i]); }));
    } catch (const std::exception&) {
      break;
    }
  }
  work(matcher.scratch, results[0]);
  for (auto& helper : helpers) helper.join();
  // Checked after the join, so a cancelled search drops its partial hits and returns the error.
  if (cancel.load(std::memory_order_acquire))
    return std::unexpected(SearchError::of(SearchError::Kind::Cancelled));

  std::vector<FileHits> merged;
  for (auto& part : results)
    for (auto& file : part) merged.push_back(std::move(file));
  std::sort(merged.begin(), merged.end(),
            [](const FileHits& a, const FileHits& b) { return a.position < b.position; });
  for (auto& file : merged) {
    for (auto& hit : file.hits) {
      // Exactly `max_total` hits do not set `more` here; it takes one beyond them, or a file that
      // was stopped at its own limit.
      if (answer.hits.size() >= query.max_total) {
        answer.more = true;
        break;
      }
      answer.hits.push_back(std::move(hit));
    }
  }
  if (any_more.load()) answer.more = true;
  return answer;
}

}  // namespace rovedizi::workspace::search
