/*
 * Finds the voice host inside an installed package, runs it once to learn its build commit, and
 * watches a started one until it exits or its token is cancelled. `host_environment` builds the
 * command, which `read_build_commit` completes with an argument and its own standard streams.
 * Lookup and query failures come back as a `VoiceReason`, while `supervise_host` owns the child
 * handle it is given and reaps it before ending.
 */
#include "voice_media/launcher.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "process/blocking_child.h"
#include "util/ascii.h"
#include "util/semver.h"
#include "util/utf8.h"

// POSIX leaves this declaration to the program. The array ends with a null pointer, which stops
// the loop in `engine_environment`.
extern char** environ;

namespace rovedizi::voice_media {

namespace fs = std::filesystem;
namespace json = boost::json;
using util::parse_semver;

namespace {

// Entries must be in upper case: `allowed` upper-cases the candidate before comparing, so a
// lower-case entry would never match.
constexpr std::array<std::string_view, 22> kAllowed = {"HOME",
                                                       "TMPDIR",
                                                       "TMP",
                                                       "TEMP",
                                                       "USERPROFILE",
                                                       "LOCALAPPDATA",
                                                       "APPDATA",
                                                       "SYSTEMROOT",
                                                       "WINDIR",
                                                       "XDG_RUNTIME_DIR",
                                                       "PULSE_SERVER",
                                                       "PULSE_COOKIE",
                                                       "PIPEWIRE_REMOTE",
                                                       "DBUS_SESSION_BUS_ADDRESS",
                                                       "HTTP_PROXY",
                                                       "HTTPS_PROXY",
                                                       "ALL_PROXY",
                                                       "NO_PROXY",
                                                       "SSL_CERT_FILE",
                                                       "SSL_CERT_DIR",
                                                       "REQUESTS_CA_BUNDLE",
                                                       "CURL_CA_BUNDLE"};

// `host_environment` applies these after the filter, so they hold whatever the engine's own
// GStreamer settings were.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kGstreamer = {{
    {"GST_PLUGIN_PATH", ""},
    {"GST_PLUGIN_PATH_1_0", ""},
    {"GST_PLUGIN_SYSTEM_PATH", ""},
    {"GST_PLUGIN_SYSTEM_PATH_1_0", ""},
    {"GST_REGISTRY", "/dev/null"},
    {"GST_REGISTRY_UPDATE", "no"},
    {"GST_REGISTRY_FORK", "no"},
}};

// For example, "https_proxy" is compared as "HTTPS_PROXY" and accepted. The folded name serves the
// comparison only; the caller keeps the original spelling.
bool allowed(const std::string& name) {
  std::string key = util::ascii_upper(util::utf8_lossy(name));
  return std::find(kAllowed.begin(), kAllowed.end(), key) != kAllowed.end();
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace

std::expected<fs::path, VoiceReason> locate_host(const fs::path& codex_executable) {
  std::error_code ec;
  // Links are resolved before the package root is derived, so a link from elsewhere leads to the
  // real package. The link check on the host further down depends on this: it compares whole
  // paths, which works only if `root` itself holds no links.
  fs::path canonical = fs::canonical(codex_executable, ec);
  if (ec) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  fs::path bin = canonical.parent_path();
  // The parent of a file-system root is that root itself, so equality means there is no folder
  // left to climb to.
  if (bin.empty() || bin == canonical)
    return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  fs::path root = bin.parent_path();
  if (root.empty() || root == bin) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);

  auto text = read_text(root / "codex-package.json");
  if (!text) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  json::error_code jec;
  json::value package = json::parse(*text, jec);
  // Text that is not JSON counts as an unreadable package, whereas valid JSON of the wrong shape,
  // such as an array, is Unsupported from here on.
  if (jec) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  const json::object* object = package.if_object();
  if (!object) return std::unexpected(VoiceReason::Unsupported);
  const json::value* version_value = object->if_contains("version");
  if (!version_value || !version_value->is_string())
    return std::unexpected(VoiceReason::Unsupported);
  auto version = parse_semver(version_value->get_string());
  if (!version) return std::unexpected(VoiceReason::Unsupported);
  const json::value* layout = object->if_contains("layoutVersion");
  // The parser stores 1 as an integer but 1.0 as a double, so a layout written as 1.0 is refused.
  const bool layout_one = layout && ((layout->is_int64() && layout->get_int64() == 1) ||
                                     (layout->is_uint64() && layout->get_uint64() == 1));
  if (!layout_one) return std::unexpected(VoiceReason::Unsupported);
  // Semantic version order ranks a pre-release below its release: 0.159.0-beta.1 is older than
  // 0.159.0 and refused. The right side is dereferenced unchecked, so `kMinPackageVersion` must
  // stay a valid version.
  if (*version < *parse_semver(kMinPackageVersion))
    return std::unexpected(VoiceReason::Unsupported);

  fs::path host = root / "codex-resources" / "voice" / "bin" / "codex-voice-host";
  fs::path resolved = fs::canonical(host, ec);
  if (ec) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  // A link anywhere inside the package would point the engine at another program.
  if (resolved != host) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  // A folder at the host's path also resolves without error, so the file type needs its own check.
  if (!fs::is_regular_file(resolved, ec) || ec)
    return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  return host;
}

EnvList engine_environment() {
  EnvList out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view line(*entry);
    auto eq = line.find('=');
    // Entries with no '=' or an empty name are skipped. The split is at the first '=', so "A=b=c"
    // gives the name "A" and the value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

process::ChildCommand host_environment(const fs::path& host, const EnvList& env) {
  process::ChildCommand command(host.string());
  // The engine's environment is not inherited: every variable it has is removed unless the
  // allow-list names it, and what the list names is passed on as it is spelled.
  for (const auto& [name, value] : env) {
    if (allowed(name))
      command.set_env(name, value);
    else
      command.remove_env(name);
  }
  for (const auto& [name, value] : kGstreamer)
    command.set_env(std::string(name), std::string(value));
  command.cwd = host.parent_path().string();
  command.stderr_mode = process::Stdio::Null;
  // A group of its own lets `read_build_commit` kill the host together with the children that
  // stayed in its group.
  command.new_process_group = true;
  return command;
}

std::expected<std::string, VoiceReason> read_build_commit(const fs::path& host,
                                                          std::chrono::milliseconds limit,
                                                          const EnvList& env) {
  auto command = host_environment(host, env);
  command.arg("--build-commit");
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  // One limit covers the run and the collection of its output.
  const auto deadline = process::BlockingChild::Clock::now() + limit;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  auto status = child->wait_exit(deadline);
  if (!status) {
    // The kill has to precede the reap: once a child is reaped, the system may give its process id
    // to another process.
    child->kill_group();
    child->reap();
    return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  }
  child->reap();
  // The output is complete once its reader has seen the end of the stream; a stream that some
  // process of the host's keeps open past the limit is a query that did not finish.
  if (!child->wait_output(deadline)) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  // A status someone else took is unknown, not a success; nor is output a reader lost.
  const auto outcome = child->outcome();
  if (!outcome) return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  const int raw = *outcome;
  std::string out = child->output(process::BlockingChild::Stream::Stdout);
  // The value is a raw wait status, so the exit code means something only after WIFEXITED; a host
  // ended by a signal is refused here.
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
    return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  std::string text = util::utf8_lossy(out);
  std::string commit(util::trim(text));
  // The size is taken after trimming, so 128 characters followed by a newline still pass.
  if (commit.empty() || commit.size() > 128)
    return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  return commit;
}

// Both parameters are taken by value, so the coroutine frame keeps them alive while it is
// suspended.
boost::asio::awaitable<void> supervise_host(process::ChildHandle host, MediaToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!token.cancelled() && !host.has_exited()) {
    auto cancelled = token.wait();
    auto exited = host.wait();
    // The combined wait resumes when either side completes and cancels the other one.
    co_await (std::move(cancelled) || std::move(exited));
  }
  // The token is tested again because the wait does not say which side ended it. A host that has
  // exited but is not yet reaped still holds its process id, so the signal cannot reach a
  // different process.
  if (token.cancelled() && !host.reaped()) {
    host.signal(SIGKILL);
    co_await host.wait();
  }
  // Reached on both paths, so a host that ended by itself does not stay behind as a zombie either.
  host.reap();
}

}  // namespace rovedizi::voice_media
