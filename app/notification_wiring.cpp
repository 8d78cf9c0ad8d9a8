#include "app/notification_wiring.h"

#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "app/run_loop.h"
#include "harness/process/blocking_child.h"
#include "notify/notifications.h"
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

std::vector<std::string> open_arguments(std::string_view chat_id,
                                        const std::optional<std::string>& app_path) {
  std::string link = "rovedizi://notification/" + std::string(chat_id);
  if (app_path) return {"-a", *app_path, std::move(link)};
  return {std::move(link)};
}

void open_app_for_banner(std::string_view chat_id, const std::optional<std::string>& app_path,
                         const std::string& program) {
  harness::process::ChildCommand command(program);
  command.args = open_arguments(chat_id, app_path);
  command.stdout_mode = harness::process::Stdio::Inherit;
  command.stderr_mode = harness::process::Stdio::Inherit;
  auto child = harness::process::BlockingChild::start(std::move(command));
  if (!child) {
    spdlog::warn("couldn't open the app for a clicked banner error={}", child.error().message());
    return;
  }
  child->reap();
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
