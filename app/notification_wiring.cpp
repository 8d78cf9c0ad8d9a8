#include "app/notification_wiring.h"

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "app/run_loop.h"
#include "platform/notify/notifications.h"
#include "process/blocking_child.h"
#include "process/updater_runner.h"
#include "proto/unicode.h"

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

std::vector<std::string> open_arguments(std::string_view chat_id) {
  return {"rovedizi://notification/" + std::string(chat_id)};
}

void open_app_for_banner(std::string_view chat_id, const std::string& program) {
  process::ChildCommand command(program);
  command.args = open_arguments(chat_id);
  command.stdout_mode = process::Stdio::Inherit;
  command.stderr_mode = process::Stdio::Inherit;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) {
    spdlog::warn("couldn't open the app for a clicked banner error={}", child.error().message());
    return;
  }
  // A status someone else took is unknown: the app is not known to have opened.
  const auto status = child->outcome(process::BlockingChild::Reads::Ignored);
  if (!status) {
    spdlog::warn("couldn't open the app for a clicked banner error={}", status.error().message());
    return;
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    spdlog::warn("couldn't open the app for a clicked banner error={}",
                 process::exit_status_words(*status));
}

void wire_notifications(const util::EnvLookup& env) {
  const std::optional<std::string> app_path = env("ROVEDIZI_APP");
  if (app_path) {
    if (auto identifier = read_bundle_identifier(*app_path)) {
      notify::set_bundle_identifier(std::move(*identifier));
    }
  }
  notify::set_main_queue([](std::function<void()> task) { main_run_loop().post(std::move(task)); },
                         [] { return on_main_thread(); });
  notify::set_click_handler([](std::string_view chat_id) { open_app_for_banner(chat_id); });
  if (on_main_thread()) {
    notify::set_center_delegate();
  } else {
    main_run_loop().post([] { notify::set_center_delegate(); });
  }
}

}  // namespace rovedizi::app
