#include "harness/install/codex_npm_repair.h"

#include <sys/wait.h>

#include <algorithm>

#include <boost/json.hpp>

#include "harness/codex/errors.h"
#include "harness/executable/search.h"
#include "process/blocking_child.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::harness::install::npm_repair {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

struct Collected {
  // NotRun: it could not be started, waited for or read; `error` says why.
  enum class Kind { Finished, TimedOut, NotRun } kind = Kind::Finished;
  std::error_code error;
  RunOutput output;
};

// Runs `command` to its end or to `limit`; a late child is killed with its group. Blocking.
Collected collect(process::ChildCommand command, std::chrono::milliseconds limit) {
  Collected out;
  process::BlockingChildOptions options;
  options.max_output = 1024 * 1024;
  options.reader_name = "npm-repair";
  auto child = process::BlockingChild::start(std::move(command), options);
  if (!child) {
    out.kind = Collected::Kind::NotRun;
    out.error = child.error();
    return out;
  }
  auto deadline = process::BlockingChild::Clock::now() + limit;
  auto exited = child->wait_exit(deadline);
  if (!exited) {
    child->kill_group();
    child->reap();
    out.kind = Collected::Kind::TimedOut;
    return out;
  }
  child->reap();
  // The group is gone, so the readers end soon; a pipe held by an outsider is not waited for.
  child->wait_output(process::BlockingChild::Clock::now() + std::chrono::seconds(2));
  // A status someone else took is unknown, not a success; nor is output a reader lost.
  const auto outcome = child->outcome();
  if (!outcome) {
    out.kind = Collected::Kind::NotRun;
    out.error = outcome.error();
    return out;
  }
  const int status = *outcome;
  out.output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out.output.stdout_bytes = child->output(process::BlockingChild::Stream::Stdout);
  out.output.stderr_bytes = child->output(process::BlockingChild::Stream::Stderr);
  return out;
}

}  // namespace

process::ChildCommand quiet_command(const fs::path& program) {
  process::ChildCommand command(program.string());
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  command.new_process_group = true;
  return command;
}

boost::asio::awaitable<NativeProbe> probe_native_binary(fs::path executable,
                                                        std::chrono::milliseconds limit) {
  auto command = quiet_command(executable);
  command.arg("--version");
  auto job = [command, limit]() mutable { return collect(std::move(command), limit); };
  auto collected = co_await util::run_blocking(job);
  switch (collected.kind) {
    case Collected::Kind::TimedOut:
      co_return probe::Failed{probe::Failed::Kind::TimedOut, {}, {}};
    case Collected::Kind::NotRun:
      co_return probe::Failed{probe::Failed::Kind::StartFailed, {}, collected.error};
    case Collected::Kind::Finished:
      break;
  }
  if (collected.output.exit_status == 0) co_return probe::Healthy{};
  auto error = util::utf8_lossy(collected.output.stderr_bytes);
  if (codex::says_native_binary_missing(error)) co_return probe::MissingNative{};
  co_return probe::Failed{probe::Failed::Kind::Exited, output_tail(error), {}};
}

std::string probe::to_string(const Failed& failed) {
  switch (failed.kind) {
    case Failed::Kind::Exited:
      return failed.output;
    case Failed::Kind::TimedOut:
      return "`codex --version` timed out";
    case Failed::Kind::StartFailed:
      return failed.error.message();
  }
  return failed.output;
}

std::string to_string(const RunFailure& failure) {
  switch (failure.kind) {
    case RunFailure::Kind::TimedOut:
      return failure.program.string() + " timed out";
    case RunFailure::Kind::StartFailed:
      return failure.program.string() + ": " + failure.error.message();
  }
  return failure.program.string() + " failed";
}

boost::asio::awaitable<RunResult> run_with_timeout(fs::path program, std::vector<std::string> first,
                                                   std::vector<std::string> second,
                                                   std::chrono::milliseconds limit) {
  auto command = quiet_command(program);
  for (auto& a : first) command.arg(std::move(a));
  for (auto& a : second) command.arg(std::move(a));
  auto job = [command, limit]() mutable { return collect(std::move(command), limit); };
  auto collected = co_await util::run_blocking(job);
  switch (collected.kind) {
    case Collected::Kind::TimedOut:
      co_return RunFailure{RunFailure::Kind::TimedOut, std::move(program), {}};
    case Collected::Kind::NotRun:
      co_return RunFailure{RunFailure::Kind::StartFailed, std::move(program), collected.error};
    case Collected::Kind::Finished:
      break;
  }
  co_return std::move(collected.output);
}

LauncherCommand launcher_command(const fs::path& program) {
  auto extension = program.extension().string();
  extension = util::ascii_lower(extension);
  if (extension != ".js") return LauncherCommand{program, {}};
  // Where npm's launcher lies at PREFIX/node_modules/npm/bin/npm-cli.js, node lies at the top
  // of that prefix: the node that came with that npm.
  fs::path ancestor = program;
  for (int i = 0; i < 4; ++i) ancestor = ancestor.parent_path();
  std::error_code ec;
  auto beside = ancestor / "node";
  if (!ancestor.empty() && fs::is_regular_file(beside, ec)) {
    return LauncherCommand{beside, {program.string()}};
  }
  if (auto found = executable::search_dirs("node", {})) {
    return LauncherCommand{*found, {program.string()}};
  }
  return LauncherCommand{"node", {program.string()}};
}

std::optional<fs::path> install_root(const fs::path& executable) {
  std::error_code ec;
  auto canonical = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  for (fs::path at = canonical;; at = at.parent_path()) {
    if (at.filename() == "node_modules") {
      auto parent = at.parent_path();
      if (parent == at || parent.empty()) return std::nullopt;
      if (parent.filename() == "lib") {
        auto prefix = parent.parent_path();
        if (prefix == parent || prefix.empty()) return std::nullopt;
        return prefix;
      }
      return parent;
    }
    if (at == at.parent_path() || at.empty()) break;
  }
  auto parent = canonical.parent_path();
  if (fs::is_directory(parent / "node_modules" / "@openai" / "codex", ec)) return parent;
  return std::nullopt;
}

std::optional<std::string> installed_package_version(const fs::path& package_json) {
  auto bytes = util::read_file(package_json);
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  auto value = json::parse(*bytes, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  const auto* name = o.if_contains("name");
  const auto* version = o.if_contains("version");
  if (!name || !name->is_string() || name->get_string() != "@openai/codex") return std::nullopt;
  if (!version || !version->is_string()) return std::nullopt;
  // The version names files and shows in messages: ASCII letters, digits, "+", "-" and "." only.
  std::string_view text = version->get_string();
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return util::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
  });
  if (!plain) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> installed_version(const fs::path& executable) {
  std::error_code ec;
  auto canonical = fs::canonical(executable, ec);
  if (!ec) {
    if (auto v = installed_package_version(canonical.parent_path().parent_path() / "package.json"))
      return v;
  }
  return installed_package_version(executable.parent_path() / "node_modules" / "@openai" / "codex" /
                                   "package.json");
}

bool is_permission_error(std::string_view error_output) {
  auto text = util::utf8_lossy(error_output);
  for (std::string_view word : {"EACCES", "EPERM", "permission denied"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string output_tail(std::string_view text) {
  const auto valid = util::utf8_lossy(text);
  return std::string(util::last_chars(util::trim(valid), 400));
}

}  // namespace rovedizi::harness::install::npm_repair
