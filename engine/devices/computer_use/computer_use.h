#pragma once

// The computer-use service: its three settings, the one-call guard and the one-owner rule, the
// watched status record the desktop application follows, settled screenshots and single screen
// actions. One per engine, built by the core assembly.
//
// Thread model: screenshots and actions run on blocking-pool threads (one call at a time, the
// busy lock only ever try-locked); the settings and status reads run on any thread. The state
// lock and the status lock are held only for short updates, never across a capture, an input
// event or a pause, and never one inside the other. The status watch lives on the engine
// executor: every publication is posted there in version order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/devices/computer_use/action.h"
#include "engine/devices/computer_use/apps.h"
#include "engine/devices/computer_use/backend.h"
#include "engine/devices/computer_use/desktop_helper.h"
#include "engine/devices/computer_use/desktop_preview.h"
#include "engine/devices/computer_use/desktop_tool.h"
#include "engine/devices/computer_use/errors.h"
#include "util/env.h"
#include "util/watch.h"

namespace rovedizi::computer_use {

struct StatusFrame {
  std::uint64_t id = 0;
  ImageKind kind = ImageKind::screen;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png;  // the PNG bytes
};

struct ComputerUseStatusRecord {
  bool supported = false;
  bool enabled = false;
  std::optional<std::string> owner;
  bool busy = false;
  std::optional<std::string> last_action;
  std::optional<std::string> last_note;
  std::optional<StatusFrame> frame;
  std::optional<std::string> app;
  bool personal_data = false;
  bool clipboard_secrets = false;
  std::vector<PermissionState> permissions;
};

// What a screenshot or screen action gives back.
struct ScreenOutcome {
  std::string png;
  std::string note;
  std::optional<std::string> action;
  bool compared = false;
  float changed_fraction = 0;
  ImageInfo image;
};

// The helper of this engine: `ROVEDIZI_AGENT_DESKTOP`, else `agent-desktop` beside the engine
// executable when that file exists; none otherwise. Its home is `agent-desktop` in the data
// directory.
std::optional<DesktopHelper> agent_desktop_path(const std::string& data_dir,
                                                const util::EnvLookup& env);

struct ServiceOptions {
  std::shared_ptr<ScreenBackend> screen;
  std::shared_ptr<AppsBackend> apps;  // absent where there is none
  std::optional<DesktopHelper> helper;
  boost::asio::any_io_executor executor;  // where the status watch lives
  bool real_waits = true;
  std::chrono::milliseconds after_action_delay{300};
  std::chrono::milliseconds settle_poll{150};
  std::chrono::milliseconds settle_limit{1500};
  // The clock of the owner rule (tests move it).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class ComputerUseService {
 public:
  explicit ComputerUseService(ServiceOptions options);
  ~ComputerUseService();

  // The status with fresh permission states and without its frame.
  ComputerUseStatusRecord status_snapshot();
  // A receiver that has not seen the current status yet. Engine executor only.
  util::WatchReceiver<ComputerUseStatusRecord> subscribe();
  // Ends the watch streams (shutdown).
  void close_watch();

  std::expected<void, ComputerUseError> set_enabled(bool enabled);
  std::expected<void, ComputerUseError> set_personal_data(bool enabled);
  std::expected<void, ComputerUseError> set_clipboard_secrets(bool enabled);
  bool is_turned_off() const { return !enabled_.load(std::memory_order_acquire); }

  // Blocking: a settled screenshot of the primary display for `caller`.
  std::expected<ScreenOutcome, ComputerUseError> take_screenshot(const std::string& caller);
  // Blocking: one validated action on what `caller` last saw, then the screen after it.
  std::expected<ScreenOutcome, ComputerUseError> run_screen_action(
      const std::string& caller, const ActionRequest& request, std::optional<std::uint64_t> frame);

  // Blocking: one desktop tool request (a command or a batch) run through the helper.
  std::expected<AppOutcome, ComputerUseError> run_desktop_command(const std::string& caller,
                                                                  boost::json::value request);

  // Blocking: the running applications as text for the agent.
  std::expected<std::string, ComputerUseError> list_apps(const std::string& caller);
  // Blocking: one application's numbered tree and window image, opened in the background.
  std::expected<AppOutcome, ComputerUseError> get_app_state(const std::string& caller,
                                                            const std::string& app);
  // Blocking: one action on an application's latest state, then its new state.
  std::expected<AppOutcome, ComputerUseError> run_app_action(const std::string& caller,
                                                             const std::string& app,
                                                             const AppActionRequest& request);

 private:
  struct AppState {
    OpenedApp app;
    AppTree tree;
    std::optional<std::vector<std::uint8_t>> fingerprint;
    std::optional<std::string> open_menu;
    bool has_image = false;
    std::uint32_t image_width = 0;
    std::uint32_t image_height = 0;
  };
  struct OwnerState {
    std::optional<std::string> owner;
    std::chrono::steady_clock::time_point last_activity{};
    std::optional<ImageInfo> latest;
    std::optional<std::vector<std::uint8_t>> fingerprint;
    std::uint64_t image_counter = 0;
    std::optional<DisplayPoint> last_click;
    std::map<int, AppState> app_states;  // by process id
    DesktopState desktop;                // refs and windows the helper handed out
  };
  // The helper's app list: its whole result and the apps read from it.
  struct HelperApps {
    boost::json::object result;
    std::vector<AppRecord> apps;
  };
  using CallGuard = std::unique_lock<std::mutex>;

  std::expected<CallGuard, ComputerUseError> begin_call(const std::string& caller);
  std::expected<ScreenOutcome, ComputerUseError> publish_screen_outcome(
      std::expected<ScreenOutcome, ComputerUseError> result);
  std::expected<ScreenOutcome, ComputerUseError> describe_screenshot(
      std::optional<std::string> action, std::optional<DisplayPoint> click);
  std::expected<void, ComputerUseError> pause_unless_off(std::chrono::milliseconds duration);
  std::expected<void, ComputerUseError> check_app_at(std::optional<DisplayPoint> point);
  std::expected<void, ComputerUseError> check_keyboard_target();
  std::expected<void, ComputerUseError> check_repeated_click(ImageKind kind, DisplayPoint point);
  std::expected<ScreenOutcome, ComputerUseError> perform(const ScreenAction& action,
                                                         const std::string& description,
                                                         std::optional<std::uint64_t> frame);
  std::expected<ScreenOutcome, ComputerUseError> post_events(const std::vector<InputEvent>& events,
                                                             const std::string& description,
                                                             std::optional<DisplayPoint> click);
  std::expected<ScreenOutcome, ComputerUseError> zoom(const ImageInfo& latest, const ZoomAction& z,
                                                      const std::string& description);
  std::expected<OpenedApp, ComputerUseError> open_allowed(const std::string& app);
  std::expected<AppOutcome, ComputerUseError> render_app_state(
      const OpenedApp& app, std::optional<std::string> note, std::optional<std::string> menu,
      std::optional<std::vector<std::uint8_t>> previous);
  std::expected<AppOutcome, ComputerUseError> publish_app_outcome(
      std::expected<AppOutcome, ComputerUseError> result);
  std::expected<AppOutcome, ComputerUseError> perform_app(const OpenedApp& app,
                                                          const AppAction& action);
  // The desktop helper runner: one prepared command, its gates and its reply.
  std::expected<AppOutcome, ComputerUseError> run_desktop_helper(const std::string& owner,
                                                                 const DesktopCommand& command);
  // Its steps: what the user must have allowed;
  std::expected<void, ComputerUseError> check_desktop_permissions(const DesktopCommand& command);
  // the answer of a command with a path of its own (nothing for the others);
  std::optional<std::expected<AppOutcome, ComputerUseError>> run_own_path(
      const std::string& owner, const DesktopCommand& command);
  // the app the command acts on, if any;
  std::expected<std::optional<AppRecord>, ComputerUseError> desktop_target_app(
      const DesktopCommand& command);
  // points over forbidden windows, keys that leave the app, and secure keyboard input;
  std::expected<void, ComputerUseError> check_desktop_input(const DesktopCommand& command);
  // password fields, never read or filled: the answer when the probe ends the command;
  std::optional<std::expected<AppOutcome, ComputerUseError>> probe_password_field(
      const DesktopCommand& command, const std::optional<AppRecord>& app);
  // the run itself, shown in the preview.
  std::expected<boost::json::object, ComputerUseError> run_shown(
      const std::string& owner, const DesktopCommand& command, const std::optional<AppRecord>& app);
  std::expected<AppOutcome, ComputerUseError> run_desktop_batch(
      const std::string& owner, const std::vector<DesktopCommand>& steps, bool keep_going);
  std::expected<AppOutcome, ComputerUseError> run_list_windows(const std::string& owner,
                                                               const DesktopCommand& command);
  std::expected<boost::json::object, ComputerUseError> run_helper_json(
      const std::vector<std::string>& args, std::chrono::nanoseconds time_limit);
  std::expected<HelperApps, ComputerUseError> list_helper_apps();
  std::expected<AppRecord, ComputerUseError> resolve_running_app(const std::string& name);
  std::expected<void, ComputerUseError> check_desktop_point(double x, double y);
  // Shows `app` in the desktop preview (the status names it first).
  void preview_app(const std::string& owner, const DesktopCommand& command, const AppRecord& app,
                   std::chrono::nanoseconds time_limit);
  bool publish_preview_frame(const PreviewTarget& target, PreviewFrame frame);
  // Changes the status under its lock and posts the new record to the watch.
  void update_status(const std::function<void(ComputerUseStatusRecord&)>& change);
  // The same when `change` says it changed something; true then.
  bool update_status_when(const std::function<bool(ComputerUseStatusRecord&)>& change);
  void sleep_for(std::chrono::milliseconds duration) const;

  // Constant after construction.
  const ServiceOptions options_;
  // The watch's sender; touched only on the engine executor.
  util::WatchSender<ComputerUseStatusRecord> sender_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> personal_data_{false};
  std::atomic<bool> clipboard_secrets_{false};
  std::mutex busy_;  // held by the one running call
  std::mutex state_lock_;
  OwnerState state_;  // guarded by state_lock_
  std::mutex status_lock_;
  ComputerUseStatusRecord status_;  // guarded by status_lock_
  // The live picture of desktop calls; present with a helper. Declared last: its thread
  // publishes into the status above and is joined first.
  std::unique_ptr<DesktopPreview> preview_;
};

// The process-wide service the RPC methods reach: installed by the core assembly, removed by
// its shutdown (calls then answer that computer use is unavailable). Thread-safe.
void install_service(std::shared_ptr<ComputerUseService> service);
std::shared_ptr<ComputerUseService> service();

}  // namespace rovedizi::computer_use
