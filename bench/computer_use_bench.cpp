// Screenshots on a private Xvfb display (1920x1080, an xterm and a dialog shown): the capture,
// fingerprint, scale to 1280x720 and PNG of one screenshot, and the capture, fingerprint and
// change check of one settle poll, beside `xwd -root` to /dev/null on the same display.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/computer_use/geometry.h"
#include "engine/computer_use/pixels.h"
#include "platform/desktop/x11_desktop.h"

extern char** environ;

namespace {

using namespace rovedizi;

pid_t spawn(std::vector<std::string> args, int out_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The private display with its windows, for the whole run.
struct Display {
  std::string name;
  std::vector<pid_t> children;
  std::unique_ptr<desktop::X11Desktop> x;

  Display() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-br", "-nolisten", "tcp",
                              "-screen", "0", "1920x1080x24"},
                             fds[1]);
    close(fds[1]);
    if (xvfb == 0) return;
    children.push_back(xvfb);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    name = ":" + number;
    setenv("DISPLAY", name.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    children.push_back(spawn({"/usr/bin/xterm", "-geometry", "100x40+100+100"}));
    children.push_back(spawn({"/usr/bin/zenity", "--entry", "--text", "Name"}));
    x = desktop::X11Desktop::open(name.c_str());
    // Both windows shown before anything is measured.
    for (int i = 0; i < 100 && x && x->top_levels().size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Display() {
    x.reset();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (*it == 0) continue;
      kill(*it, SIGTERM);
      waitpid(*it, nullptr, 0);
    }
  }
};

Display& display() {
  static Display d;
  return d;
}

computer_use::CapturedImage capture_root(desktop::X11Desktop& x) {
  auto image = x.capture(0, 0, x.width(), x.height());
  return computer_use::CapturedImage{image->width, image->height, std::move(image->pixels)};
}

void BM_XwdRoot(benchmark::State& state) {
  auto& d = display();
  if (!d.x) return state.SkipWithError("Xvfb could not start");
  for (auto _ : state) {
    const pid_t pid = spawn({"/usr/bin/xwd", "-root", "-display", d.name});
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("xwd failed");
  }
}
BENCHMARK(BM_XwdRoot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Screenshot(benchmark::State& state) {
  auto& d = display();
  if (!d.x) return state.SkipWithError("Xvfb could not start");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto image = capture_root(*d.x);
    auto print = computer_use::fingerprint(image);
    const auto [w, h] = computer_use::fit_size(image.width, image.height);
    auto png = computer_use::encode_png(computer_use::resize_rgba(image, w, h));
    bytes = png->size();
    benchmark::DoNotOptimize(print.data());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Screenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SettlePoll(benchmark::State& state) {
  auto& d = display();
  if (!d.x) return state.SkipWithError("Xvfb could not start");
  auto previous = computer_use::fingerprint(capture_root(*d.x));
  for (auto _ : state) {
    auto print = computer_use::fingerprint(capture_root(*d.x));
    benchmark::DoNotOptimize(computer_use::changed_fraction(previous, print));
    previous = std::move(print);
  }
}
BENCHMARK(BM_SettlePoll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
