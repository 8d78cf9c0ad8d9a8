#include "platform/notify/notifications.h"

#include <dbus/dbus.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "process/blocking_child.h"
#include "util/utf8.h"

namespace rovedizi::notify {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kChatHint = "x-rovedizi-chat";
constexpr int kCallLimitMs = 5000;

std::atomic<bool> g_available{false};

std::mutex g_identifier_mutex;
std::optional<std::string> g_identifier;  // guarded by g_identifier_mutex

std::mutex g_handler_mutex;
ClickHandler g_handler;  // guarded by g_handler_mutex

std::mutex g_queue_mutex;
MainPost g_main_post;             // guarded by g_queue_mutex
std::function<bool()> g_on_main;  // guarded by g_queue_mutex

// The chat id of every banner posted with one, by the service's notification id.
std::mutex g_posted_mutex;
std::map<dbus_uint32_t, std::string> g_posted;  // guarded by g_posted_mutex

std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out += c;
  return out;
}

// The bus only carries well-formed UTF-8 (libdbus aborts the process on anything else).
std::string bus_text(std::string_view text) {
  return util::utf8_lossy(without_nul(text));
}

struct BusConnection {
  DBusConnection* connection = nullptr;
};

// The session bus, connected once for the process; null when there is none.
DBusConnection* session_bus() {
  static BusConnection bus = [] {
    BusConnection made;
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    made.connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (made.connection != nullptr) dbus_connection_set_exit_on_disconnect(made.connection, false);
    dbus_error_free(&error);
    return made;
  }();
  return bus.connection;
}

// Calls `on_main_or_here` on the main queue, or at once when there is none or this is it.
void on_main_thread(std::function<void()> task) {
  MainPost post;
  bool here = true;
  {
    std::lock_guard lock(g_queue_mutex);
    if (g_main_post) {
      post = g_main_post;
      here = g_on_main && g_on_main();
    }
  }
  if (here || !post) {
    task();
  } else {
    post(std::move(task));
  }
}

void run_fallback(std::string title, std::string body) {
  // A program's argument ends at its first NUL: such a text cannot be handed over whole, and the
  // program is not started with a cut one.
  if (title.find('\0') != std::string::npos || body.find('\0') != std::string::npos) {
    spdlog::debug("notify: notify-send unavailable error={}",
                  std::make_error_code(std::errc::invalid_argument).message());
    return;
  }
  process::ChildCommand command(kFallbackProgram);
  // A chat's title may begin with "-": after "--" it is only ever the banner's text.
  command.args = {"--", std::move(title), std::move(body)};
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) {
    spdlog::debug("notify: notify-send unavailable error={}", child.error().message());
    return;
  }
  // A status someone else took is unknown: the banner is not known to be shown.
  const auto status = child->outcome(process::BlockingChild::Reads::Ignored);
  if (!status) {
    spdlog::debug("notify: notify-send unavailable error={}", status.error().message());
    return;
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    spdlog::debug("notify: notify-send notification failed status={}", *status);
}

// Listens for ActionInvoked on a connection of its own and hands clicks of our banners to the
// main thread; `listening` is fulfilled once the bus has the listener's match rule (the rule is
// asked with an error to fill, so the call returns only once the bus has answered it), or once
// the listener has given up. Runs for the life of the process.
void listen_for_clicks(std::shared_ptr<std::promise<void>> listening) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (connection == nullptr) {
    listening->set_value();
    return;
  }
  dbus_connection_set_exit_on_disconnect(connection, false);
  dbus_error_init(&error);
  dbus_bus_add_match(connection,
                     "type='signal',interface='org.freedesktop.Notifications',"
                     "member='ActionInvoked'",
                     &error);
  const bool matched = !dbus_error_is_set(&error);
  if (!matched) spdlog::debug("notify: click listening unavailable error={}", error.message);
  dbus_error_free(&error);
  listening->set_value();
  if (!matched) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return;
  }
  while (dbus_connection_read_write(connection, 500)) {
    while (DBusMessage* message = dbus_connection_pop_message(connection)) {
      if (dbus_message_is_signal(message, kInterface, "ActionInvoked")) {
        dbus_uint32_t id = 0;
        const char* action = nullptr;
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING,
                                  &action, DBUS_TYPE_INVALID)) {
          std::optional<std::string> chat;
          {
            std::lock_guard lock(g_posted_mutex);
            if (auto found = g_posted.find(id); found != g_posted.end()) chat = found->second;
          }
          if (chat) on_main_thread([chat] { on_activate(chat); });
        }
      }
      dbus_message_unref(message);
    }
  }
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

void append_hint(DBusMessageIter* hints, const char* key, const std::string& value) {
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
  const char* text = value.c_str();
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(hints, &entry);
}

// Sends Notify; the service's id for the banner, or none when the call failed.
std::optional<dbus_uint32_t> send_notify(DBusConnection* bus, const std::string& title,
                                         const std::string& body,
                                         const std::optional<std::string>& chat_id) {
  DBusMessage* call = dbus_message_new_method_call(kService, kPath, kInterface, "Notify");
  if (call == nullptr) return std::nullopt;
  const std::string app = bus_text(effective_bundle_identifier());
  const char* app_name = app.c_str();
  dbus_uint32_t replaces = 0;
  const char* icon = "";
  const char* summary = title.c_str();
  const char* text = body.c_str();
  dbus_int32_t expire = -1;
  DBusMessageIter args, actions, hints;
  dbus_message_iter_init_append(call, &args);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &app_name);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &text);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions);
  if (chat_id) {
    const char* key = "default";
    const char* label = "Open";
    dbus_message_iter_append_basic(&actions, DBUS_TYPE_STRING, &key);
    dbus_message_iter_append_basic(&actions, DBUS_TYPE_STRING, &label);
  }
  dbus_message_iter_close_container(&args, &actions);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints);
  if (chat_id) append_hint(&hints, kChatHint, *chat_id);
  dbus_message_iter_close_container(&args, &hints);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expire);

  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kCallLimitMs, &error);
  dbus_message_unref(call);
  std::optional<dbus_uint32_t> id;
  if (reply != nullptr) {
    dbus_uint32_t got = 0;
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &got, DBUS_TYPE_INVALID)) id = got;
    dbus_message_unref(reply);
  } else {
    spdlog::debug("notify: notification service call failed error={}",
                  error.message ? error.message : "");
  }
  dbus_error_free(&error);
  return id;
}

}  // namespace

bool center_available() {
  DBusConnection* bus = session_bus();
  if (bus == nullptr) return false;
  DBusError error;
  dbus_error_init(&error);
  const bool owned = dbus_bus_name_has_owner(bus, kService, &error);
  dbus_error_free(&error);
  return owned;
}

void mark_notifications_available() {
  g_available.store(true, std::memory_order_release);
}
bool notifications_available() {
  return g_available.load(std::memory_order_acquire);
}

void set_bundle_identifier(std::string identifier) {
  std::lock_guard lock(g_identifier_mutex);
  if (!g_identifier) g_identifier = std::move(identifier);
}

std::optional<std::string> bundle_identifier() {
  std::lock_guard lock(g_identifier_mutex);
  return g_identifier;
}

std::string effective_bundle_identifier() {
  auto configured = bundle_identifier();
  return configured ? *configured : std::string(kDefaultBundleIdentifier);
}

void set_click_handler(ClickHandler handler) {
  ClickHandler previous;
  std::lock_guard lock(g_handler_mutex);
  previous = std::exchange(g_handler, std::move(handler));
}

void on_activate(const std::optional<std::string>& chat_id) {
  if (!chat_id) return;
  std::lock_guard lock(g_handler_mutex);
  if (g_handler) g_handler(*chat_id);
}

void set_main_queue(MainPost post, std::function<bool()> on_main) {
  std::lock_guard lock(g_queue_mutex);
  g_main_post = std::move(post);
  g_on_main = std::move(on_main);
}

void set_center_delegate() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (session_bus() == nullptr) return;
    // The first banner waits, at most as long as a call to the service may take, until the
    // listener can see its click: one that comes at once is not missed.
    auto listening = std::make_shared<std::promise<void>>();
    auto ready = listening->get_future();
    std::thread(listen_for_clicks, std::move(listening)).detach();
    ready.wait_for(std::chrono::milliseconds(kCallLimitMs));
  });
}

void post_from_any_thread(std::string title, std::string body, std::optional<std::string> chat_id) {
  if (std::getenv("ROVEDIZI_DISABLE_NOTIFICATIONS") != nullptr) return;
  NotificationRequest request{std::move(title), std::move(body), std::move(chat_id)};
  on_main_thread([request = std::move(request)] { post(request); });
}

void post(const NotificationRequest& request) {
  const std::string title = bus_text(request.title);
  const std::string body = bus_text(request.body);
  std::optional<std::string> chat_id;
  if (request.chat_id && request.chat_id->find('\0') == std::string::npos)
    chat_id = util::utf8_lossy(*request.chat_id);
  if (center_available()) {
    set_center_delegate();
    auto id = send_notify(session_bus(), title, body, chat_id);
    if (id) {
      if (chat_id) {
        std::lock_guard lock(g_posted_mutex);
        // Only recent banners can still be clicked; the oldest are forgotten.
        if (g_posted.size() >= 1024) g_posted.erase(g_posted.begin());
        g_posted[*id] = *chat_id;
      }
      return;
    }
  }
  // Said once: without a notification service every banner of the process takes this road.
  static std::once_flag said;
  std::call_once(said, [] {
    spdlog::info("notify: no notification center for this process; posting through notify-send");
  });
  // Title and body go as they were given.
  std::thread(run_fallback, request.title, request.body).detach();
}

}  // namespace rovedizi::notify
