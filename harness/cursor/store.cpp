/*
 * Decides which folder and lock file a Cursor conversation uses, then takes that lock.
 * choose_store only reads and computes paths: a new conversation gets a path that does not exist
 * yet, a resumed one is looked up through its "by-agent" file. acquire_conversation_lock does the
 * creating, because the owner lock lies inside the store and making the lock file's parent makes
 * the store. Failures travel back as HarnessError values, while a lock held elsewhere is kept
 * apart from errors so that it can be retried.
 */
#include "harness/cursor/store.h"

#include <fcntl.h>
#include <sys/file.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/cursor/digest.h"
#include "harness/executable/agent_finders.h"
#include "process/env_value.h"
#include "util/blocking.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::harness::cursor {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStillRunning =
    "This Cursor conversation is still running. Stop the current run before retrying.";
constexpr std::string_view kStorageMissing =
    "Cursor conversation storage is missing; restore its state directory before resuming";

// The store a "by-agent" file names, links resolved, when it is a folder directly inside the
// state root's "agents"; none otherwise. The file is anyone's to rewrite, and the run that
// trusts it sets its folder's mode and writes into it.
std::optional<fs::path> conversation_store(const fs::path& root, std::string_view named) {
  if (named.empty()) return std::nullopt;
  std::error_code ec;
  // canonical needs an existing path, so a name whose folder was deleted ends here as none. It
  // also removes links and ".." parts, which the parent comparison below relies on.
  const fs::path store = fs::canonical(fs::path(std::string(named)), ec);
  if (ec || !fs::is_directory(store, ec)) return std::nullopt;
  const fs::path agents = fs::canonical(root / "agents", ec);
  // Only a direct child passes: "agents/u1" has the parent "agents", while "agents/u1/sub" has the
  // parent "u1" and is refused.
  if (ec || store.parent_path() != agents) return std::nullopt;
  return store;
}

}  // namespace

fs::path state_dir(const util::EnvLookup& env) {
  if (auto set = process::env_nonempty(env, "ROVEDIZI_CURSOR_STATE_DIR")) {
    fs::path root(*set);
    if (root.is_relative()) {
      std::error_code ec;
      auto absolute = fs::absolute(root, ec);
      if (!ec) root = absolute;
    }
    return root;
  }
  return fs::path(home_dir()) / ".rovedizi" / "cursor-state";
}

bool valid_session_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

HarnessResult<StoreChoice> choose_store(const fs::path& root,
                                        const std::optional<std::string>& resume) {
  StoreChoice choice;
  if (!resume) {
    choice.store = root / "agents" / util::new_uuid();
    choice.lock_file = *choice.store / ".rovedizi-owner.lock";
    return choice;
  }
  // The id becomes a file name under "by-agent", so this check must come before the join; "../x"
  // is refused for its slash.
  if (!valid_session_id(*resume))
    return std::unexpected(HarnessError::protocol("Invalid Cursor session id"));
  auto named = util::read_file(root / "by-agent" / *resume);
  if (!named) {
    // Only a missing file means a legacy conversation. Treating another read error that way would
    // lock a different file than the one a run with the real store holds.
    if (named.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(HarnessError::io(named.error()));
    choice.lock_file = root / "legacy-locks" / (sha256_hex(*resume) + ".lock");
    return choice;
  }
  auto store = conversation_store(root, util::trim(*named));
  if (!store) return std::unexpected(HarnessError::protocol(std::string(kStorageMissing)));
  choice.store = *store;
  choice.lock_file = *store / ".rovedizi-owner.lock";
  return choice;
}

namespace {

// One attempt: the held lock, none while another holder has it, or the error.
std::expected<std::optional<ConversationLock>, std::error_code> try_lock(const fs::path& file) {
  std::error_code ec;
  util::create_private_dirs(file.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  if (::chmod(file.parent_path().c_str(), 0700) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  process::UniqueFd fd(util::open_private(file, O_RDWR | O_CREAT));
  if (!fd.valid()) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The flock is the lock, not the file's existence, so a file left by an earlier run blocks
  // nobody. LOCK_NB makes a busy lock return at once as EWOULDBLOCK instead of holding the pool
  // thread.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<ConversationLock>();
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::optional<ConversationLock>(ConversationLock{file, std::move(fd)});
}

}  // namespace

asio::awaitable<HarnessResult<ConversationLock>> acquire_conversation_lock(
    fs::path lock_file, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto job = [lock_file] { return try_lock(lock_file); };
    auto attempt = co_await util::run_blocking(job);
    if (!attempt) co_return std::unexpected(HarnessError::io(attempt.error()));
    if (*attempt) co_return std::move(**attempt);
    // Checked after an attempt, so a wait of 0 still tries once. With 60 ms and quick attempts,
    // the tries fall at about 0, 25, 50 and 75 ms, and the last one gives up.
    if (std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(std::chrono::milliseconds(25));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::unexpected(HarnessError::protocol(std::string(kStillRunning)));
}

}  // namespace rovedizi::harness::cursor
