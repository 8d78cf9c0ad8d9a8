#pragma once

// The one thread ("preview-ice") that runs the GLib main context of every ICE agent. libnice
// calls back on it; DTLS input and the hand-over to SCTP happen there too. Internal to the
// stack.

#include <functional>
#include <memory>

#include "util/named_thread.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace rovedizi::preview::webrtc {

class IceThread {
 public:
  IceThread();
  ~IceThread();  // stops and joins
  IceThread(const IceThread&) = delete;
  IceThread& operator=(const IceThread&) = delete;

  GMainContext* context() const { return context_; }
  bool on_thread() const;

  // Runs `task` on the thread later (never inside the caller, even on the thread itself).
  // False, and `task` dropped, once the thread has stopped.
  bool post(std::function<void()> task);

  // Quits the loop and joins. Tasks not yet run are dropped. Idempotent.
  void stop();

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  util::NamedThread thread_;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace rovedizi::preview::webrtc
