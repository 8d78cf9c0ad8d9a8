#include "app/notification_wiring.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "app/run_loop.h"
#include "notify/notifications.h"
#include "proto/unicode.h"

extern char** environ;

namespace rovedizi::app {

std::optional<std::string> extract_bundle_identifier(std::string_view plist) {
  constexpr std::string_view kKey = "<key>CFBundleIdentifier</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  const auto key = plist.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  const auto open = plist.find(kOpen, key);
  if (open == std::string_view::npos) return std::nullopt;
  const auto start = open + kOpen.size();
  const auto close = plist.find(kClose, start);
  if (close == std::string_view::npos) return std::nullopt;
  const auto trimmed = proto::unicode::trim(plist.substr(start, close - start));
  std::string identifier;
  for (char c : trimmed) {
    if (c != '\0') identifier += c;
  }
  if (identifier.empty()) return std::nullopt;
  return identifier;
}

std::optional<std::string> read_bundle_identifier(const std::filesystem::path& app_path) {
  std::ifstream in(app_path / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = content.str();
  if (!proto::unicode::is_valid_utf8(text)) return std::nullopt;
  return extract_bundle_identifier(text);
}

std::vector<std::string> open_arguments(std::string_view chat_id,
                                        const std::optional<std::string>& app_path) {
  std::string link = "rovedizi://notification/" + std::string(chat_id);
  if (app_path) return {"-a", *app_path, std::move(link)};
  return {std::move(link)};
}

void open_app_for_banner(std::string_view chat_id, const std::optional<std::string>& app_path,
                         const std::string& program) {
  std::vector<std::string> args{program};
  for (auto& arg : open_arguments(chat_id, app_path)) args.push_back(std::move(arg));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child gets the default SIGPIPE back: only this process ignores it.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    spdlog::warn("couldn't open the app for a clicked banner error={}",
                 std::error_code(rc, std::system_category()).message());
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    spdlog::warn("couldn't open the app for a clicked banner error={}",
                 std::error_code(errno, std::system_category()).message());
    return;
  }
}

void wire_notifications(const util::EnvLookup& env) {
  const std::optional<std::string> app_path = env("ROVEDIZI_APP");
  if (app_path) {
    if (auto identifier = read_bundle_identifier(*app_path)) {
      notify::set_bundle_identifier(std::move(*identifier));
    }
  }
  notify::set_click_handler(
      [app_path](std::string_view chat_id) { open_app_for_banner(chat_id, app_path); });
  if (on_main_thread()) {
    notify::set_center_delegate();
  } else {
    main_run_loop().post([] { notify::set_center_delegate(); });
  }
}

}  // namespace rovedizi::app
