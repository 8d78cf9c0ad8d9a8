#include "process/updater_runner.h"

#include <locale.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <wctype.h>

#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "process/blocking_child.h"
#include "process/child_env.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::process {

using process::BlockingChild;

std::string exit_status_words(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    auto text = fmt::format("signal: {} (SIG{})", sig, abbrev ? abbrev : "?");
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

std::string to_string(const UpdaterError& error) {
  switch (error.kind) {
    case UpdaterError::Kind::NotRun:
      return fmt::format("could not run {}: {}", error.program, error.code.message());
    case UpdaterError::Kind::TimedOut:
      return fmt::format("{} timed out", error.program);
    case UpdaterError::Kind::Exited:
      return fmt::format("{} exited with {}{}", error.program, exit_status_words(error.status),
                         error.detail.empty() ? "" : ": " + error.detail);
    case UpdaterError::Kind::Cancelled:
      break;
  }
  return std::string(kCancelled);
}

namespace {

// True when `line` (valid UTF-8) holds a letter or a digit, Unicode ones included.
bool has_letter_or_digit(std::string_view line) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  for (std::size_t i = 0; i < line.size();) {
    auto lead = static_cast<unsigned char>(line[i]);
    if (lead < 0x80) {
      if (util::is_ascii_alnum(lead)) return true;
      ++i;
      continue;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < line.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    // Without the locale every other character counts, so that a detail is never lost.
    if (utf8 == locale_t{} || ::iswalnum_l(static_cast<wint_t>(c), utf8)) return true;
    i += length;
  }
  return false;
}

}  // namespace

std::string failure_detail(std::string_view output) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto text = util::utf8_lossy(line);
    if (has_letter_or_digit(text)) {
      if (util::scalar_count(text) <= 300) return text;
      return std::string(util::first_chars(text, 300)) + "…";
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return {};
}

std::expected<std::string, UpdaterError> run_updater_blocking(const UpdaterCommand& command) {
  process::ChildCommand child(command.program);
  child.args = command.args;
  child.stdin_mode = process::Stdio::Null;
  child.new_process_group = true;
  child.set_env("NO_COLOR", "1");
  for (const auto& [name, value] : command.env) child.set_env(name, value);
  process::child_path(child, command.program);
  process::BlockingChildOptions options;
  // The last 1 MiB of each stream: a chatty command is read to its end and never stalls on a
  // full pipe.
  options.max_output = 1024 * 1024;
  options.keep_tail = true;
  options.reader_name = "updater-read";
  auto started = BlockingChild::start(std::move(child), options);
  if (!started) return std::unexpected(UpdaterError::not_run(command.program, started.error()));
  const auto end = started->wait_done(BlockingChild::Clock::now() + command.limit, command.cancel);
  const bool cancelled = end == BlockingChild::WaitEnd::Cancelled;
  const bool timed_out = end == BlockingChild::WaitEnd::TimedOut;
  started->kill_group();
  started->reap();
  if (cancelled) return std::unexpected(UpdaterError{UpdaterError::Kind::Cancelled});
  if (timed_out)
    return std::unexpected(UpdaterError{UpdaterError::Kind::TimedOut, command.program});
  // A status someone else took is unknown, not a success; nor is output a reader lost.
  const auto outcome = started->outcome();
  if (!outcome) return std::unexpected(UpdaterError::not_run(command.program, outcome.error()));
  const int status = *outcome;
  auto out = util::utf8_lossy(started->output(BlockingChild::Stream::Stdout));
  auto err = util::utf8_lossy(started->output(BlockingChild::Stream::Stderr));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out.empty() ? err : out;
  const auto& shown = err.empty() ? out : err;
  auto tail = util::last_chars(shown, 4000);
  spdlog::warn("install: agent CLI command failed executable={} status={} output={}",
               command.program, exit_status_words(status), tail);
  return std::unexpected(UpdaterError::exited(command.program, status, failure_detail(shown)));
}

boost::asio::awaitable<std::expected<std::string, UpdaterError>> run_updater(
    UpdaterCommand command) {
  auto job = [command] { return run_updater_blocking(command); };
  auto running = util::run_blocking(job);
  co_return co_await std::move(running);
}

}  // namespace rovedizi::process
