#include "engine/checkouts/diffs/git_runner.h"

#include <utility>

namespace rovedizi::diff_sync {

void set_object_store_env(const ObjectStore& store, repos::GitRunOptions& options) {
  options.env.emplace_back("GIT_OBJECT_DIRECTORY", (store.dir / "objects").string());
  options.env.emplace_back("GIT_ALTERNATE_OBJECT_DIRECTORIES", store.alternates);
}

std::vector<std::string> in_checkout(const std::filesystem::path& checkout,
                                     std::vector<std::string> args) {
  std::vector<std::string> full;
  full.reserve(args.size() + 2);
  full.emplace_back("-C");
  full.push_back(checkout.string());
  for (auto& arg : args) full.push_back(std::move(arg));
  return full;
}

// The most of git's standard error a diff run keeps.
constexpr std::size_t kComplaintCap = 64 * 1024;

boost::asio::awaitable<GitResult> run_git(std::filesystem::path checkout,
                                          std::vector<std::string> args, std::size_t cap,
                                          std::optional<ObjectStore> store,
                                          std::optional<std::filesystem::path> index_file,
                                          std::optional<util::CancelToken> cancel) {
  std::vector<std::string> full = in_checkout(checkout, std::move(args));
  repos::GitRunOptions options;
  // One byte past the cap tells a cut output from one that fits exactly.
  options.max_stdout = cap + 1;
  // git's complaint is kept to its own bound whatever the cap on its answer; a git that warns
  // past it still runs to its end.
  options.max_stderr = kComplaintCap;
  if (store) set_object_store_env(*store, options);
  if (index_file) options.env.emplace_back("GIT_INDEX_FILE", index_file->string());
  options.cancel = std::move(cancel);
  auto running = repos::run_git_exit(std::move(full), std::nullopt, std::move(options));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(DiffError::os(DiffError::Kind::GitNotStarted, ran.error()));
  // A cut read is no truncation: what git wrote is unknown.
  if (ran->fault)
    co_return std::unexpected(DiffError::git_failed(*ran, DiffError::Kind::GitExited));
  GitOutput out;
  out.stdout_bytes = std::move(ran->out);
  if (out.stdout_bytes.size() > cap) {
    out.stdout_bytes.resize(cap);
    out.truncated = true;
    co_return out;
  }
  if (!ran->success())
    co_return std::unexpected(DiffError::git_failed(*ran, DiffError::Kind::GitExited));
  co_return out;
}

}  // namespace rovedizi::diff_sync
