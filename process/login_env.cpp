#include "process/login_env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <spdlog/spdlog.h>

#include "process/blocking_child.h"
#include "process/env_value.h"
#include "util/env.h"

namespace rovedizi::process {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBegin = "__ROVEDIZI_SHELL_ENV_BEGIN__";
constexpr std::string_view kEnd = "__ROVEDIZI_SHELL_ENV_END__";
constexpr std::size_t kMaxOutput = 2 * 1024 * 1024;

std::string new_nonce() {
  std::random_device rd;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string nonce;
  for (int i = 0; i < 16; ++i) nonce += "0123456789abcdef"[digit(rd)];
  return nonce;
}

std::string file_name(std::string_view path) {
  return fs::path(std::string(path)).filename().string();
}

std::optional<LoginEnv> run_attempt(const std::string& shell, const std::vector<std::string>& flags,
                                    Clock::time_point overall_deadline,
                                    const CaptureSettings& settings) {
  auto now = Clock::now();
  if (now >= overall_deadline) return std::nullopt;
  auto deadline = now + std::min<Clock::duration>(overall_deadline - now, settings.per_attempt);

  std::string nonce = new_nonce();
  process::ChildCommand command(shell);
  command.args = flags;
  command.args.push_back(shell_script(file_name(shell), nonce));
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Null;
  command.new_session = true;
  command.set_env("ROVEDIZI_RESOLVING_ENVIRONMENT", "1");
  command.set_env("TERM", "dumb");
  // Linux keeps 15 bytes of a thread name.
  auto child = process::BlockingChild::start(std::move(command), {kMaxOutput, "shell-env-read"});
  if (!child) return parse_shell_output("", nonce);

  using Stream = process::BlockingChild::Stream;
  const std::string end = end_marker(nonce);
  std::string output;
  auto marker_seen = [&] {
    std::size_t from = output.size() > end.size() ? output.size() - end.size() : 0;
    output += child->output(Stream::Stdout, output.size());
    return output.find(end, from) != std::string::npos;
  };
  bool found = false;
  bool exited = false;
  while (true) {
    found = marker_seen();
    if (found) break;
    exited = child->exit_status().has_value();
    if (exited || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whether the shell printed its end marker, exited or ran out of time, its whole session's
  // group goes now, background jobs its start-up files left included (the shell is unreaped
  // here, so the group id is still ours); then the shell is reaped.
  child->kill_group();
  child->reap();
  if (exited && !found) {
    // The reader gets a moment to drain the pipe.
    child->wait_output(Clock::now() + settings.drain_after_exit);
    marker_seen();
  }
  return parse_shell_output(output, nonce);
}

}  // namespace

const std::vector<std::string_view>& allowed_names() {
  static const std::vector<std::string_view> kNames = {"SSL_CERT_FILE",
                                                       "SSL_CERT_DIR",
                                                       "NODE_EXTRA_CA_CERTS",
                                                       "REQUESTS_CA_BUNDLE",
                                                       "SSH_AUTH_SOCK",
                                                       "LANG",
                                                       "LC_ALL",
                                                       "LC_CTYPE",
                                                       "__MISE_DIFF"};
  return kNames;
}

std::string begin_marker(std::string_view nonce) {
  return std::string(kBegin) + std::string(nonce);
}
std::string end_marker(std::string_view nonce) {
  return std::string(kEnd) + std::string(nonce);
}

std::vector<std::string> candidate_shells(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  std::vector<fs::path> seen;
  for (const auto& candidate : raw) {
    if (candidate.empty()) continue;
    fs::path path(candidate);
    std::string name = path.filename().string();
    if (name.empty() || name == "false" || name == "nologin") continue;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
      continue;
    }
    fs::path key = path.lexically_normal();
    bool repeat = false;
    for (const auto& s : seen) repeat = repeat || s == key;
    if (repeat) continue;
    seen.push_back(key);
    out.push_back(candidate);
  }
  return out;
}

std::vector<std::vector<std::string>> shell_attempt_flags(std::string_view name) {
  if (name == "csh" || name == "tcsh") return {{"-c"}};
  if (name == "fish") return {{"-l", "-c"}, {"-c"}};
  return {{"-l", "-i", "-c"}, {"-l", "-c"}};
}

std::string shell_script(std::string_view name, std::string_view nonce) {
  std::string begin = begin_marker(nonce);
  std::string end = end_marker(nonce);
  if (name == "nu") return "print '" + begin + "'; ^env -0; print '" + end + "'";
  return "echo " + begin + "; env -0; echo " + end;
}

std::optional<LoginEnv> parse_shell_output(std::string_view output, std::string_view nonce) {
  std::string begin = begin_marker(nonce);
  std::string end = end_marker(nonce);
  if (output.size() < begin.size()) return std::nullopt;
  std::size_t b = output.rfind(begin);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(b + begin.size());
  std::size_t e = rest.find(end);
  if (e == std::string_view::npos) return std::nullopt;
  std::string_view block = rest.substr(0, e);
  // The begin marker's own line ends here; the entries are NUL-terminated, so a value that
  // holds line breaks cannot pass for further entries.
  if (block.starts_with("\r\n")) {
    block.remove_prefix(2);
  } else if (block.starts_with('\n')) {
    block.remove_prefix(1);
  }
  LoginEnv env;
  bool have_path = false;
  std::size_t i = 0;
  while (i < block.size()) {
    std::size_t nul = block.find('\0', i);
    if (nul == std::string_view::npos) break;  // an unterminated tail is not an entry
    std::string_view entry = block.substr(i, nul - i);
    i = nul + 1;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    std::string_view value = entry.substr(eq + 1);
    if (value.empty()) continue;
    if (name == "PATH") {
      if (!have_path) {
        env.path = std::string(value);
        have_path = true;
      }
      continue;
    }
    bool allowed = false;
    for (auto n : allowed_names()) allowed = allowed || n == name;
    if (!allowed) continue;
    bool present = false;
    for (const auto& v : env.vars) present = present || v.first == name;
    if (!present) env.vars.emplace_back(std::string(name), std::string(value));
  }
  if (!have_path) return std::nullopt;
  return env;
}

std::optional<LoginEnv> capture_login_env(const CaptureSettings& settings) {
  const util::EnvLookup env = util::process_env();
  if (env_nonempty(env, "ROVEDIZI_NO_LOGIN_SHELL")) return std::nullopt;
  auto overall_deadline = Clock::now() + settings.overall;
  std::vector<std::string> raw = settings.shells;
  if (raw.empty()) {
    if (auto shell = env_nonempty(env, "SHELL")) raw.push_back(std::move(*shell));
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr) {
      raw.emplace_back(pw->pw_shell);
    }
    raw.insert(raw.end(), {"/bin/zsh", "/bin/bash", "/bin/sh"});
  }
  for (const auto& shell : candidate_shells(raw)) {
    if (Clock::now() >= overall_deadline) break;
    for (const auto& flags : shell_attempt_flags(file_name(shell))) {
      if (Clock::now() >= overall_deadline) break;
      if (auto env = run_attempt(shell, flags, overall_deadline, settings)) return env;
    }
    spdlog::debug("shell_env: login shell produced no environment (shell={})", shell);
  }
  // Other platforms ask their service manager for its PATH here; Linux has no counterpart.
  spdlog::debug("shell_env: no login-shell environment; no service-manager fallback on linux");
  return std::nullopt;
}

const LoginEnv* login_env() {
  static std::mutex mutex;
  static std::condition_variable ready;
  static enum { NotCaptured, Capturing, Captured } state = NotCaptured;
  static std::optional<LoginEnv> result;

  std::unique_lock lock(mutex);
  if (state == NotCaptured) {
    state = Capturing;
    lock.unlock();
    std::optional<LoginEnv> captured;
    try {
      captured = capture_login_env();
    } catch (...) {
    }
    lock.lock();
    result = std::move(captured);
    state = Captured;
    ready.notify_all();
  } else {
    ready.wait(lock, [] { return state == Captured; });
  }
  return result ? &*result : nullptr;
}

std::optional<std::string> login_path() {
  const LoginEnv* env = login_env();
  if (env == nullptr) return std::nullopt;
  return env->path;
}

}  // namespace rovedizi::process
