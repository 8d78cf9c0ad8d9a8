/*
 * Runs one GLib main loop on its own thread and lets other threads hand it work. post() wraps a
 * task in a one-shot idle source, and stop() queues a quit and joins. The stopped flag, under the
 * shared mutex, decides whether a task is still accepted.
 */
#include "preview/webrtc/ice_thread.h"

#include <pthread.h>

#include <mutex>

#include <glib.h>

namespace rovedizi::preview::webrtc {

struct IceThread::Shared {
  std::mutex mutex;
  bool stopped = false;
  pthread_t id{};
};

IceThread::IceThread()
    : context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)),
      shared_(std::make_shared<Shared>()) {
  GMainLoop* loop = loop_;
  GMainContext* context = context_;
  auto shared = shared_;
  thread_ = util::start_named_thread("preview-ice", 0, [loop, context, shared] {
    shared->id = pthread_self();
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
}

IceThread::~IceThread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool IceThread::on_thread() const {
  return thread_.joinable() && pthread_equal(shared_->id, pthread_self());
}

bool IceThread::post(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopped) return false;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes the task one-shot; GLib then calls the destroy function below,
        // which frees it.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
  return true;
}

void IceThread::stop() {
  {
    // The lock covers only the flag. Held across the join, it would deadlock with a task that
    // calls post().
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopped = true;
  }
  // Quit from inside the loop, so that a stop before the loop has begun running is not lost.
  GSource* source = g_idle_source_new();
  // Low priority lets the default-priority tasks that are already queued run before the quit.
  g_source_set_priority(source, G_PRIORITY_LOW);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
  thread_.join();
}

}  // namespace rovedizi::preview::webrtc
