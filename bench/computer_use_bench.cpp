// Screenshots on a private Xvfb display (1920x1080, an xterm and a dialog shown): the capture,
// fingerprint, scale to 1280x720 and PNG of one screenshot, and the capture, fingerprint and
// change check of one settle poll, beside `xwd -root` to /dev/null on the same display.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/devices/computer_use/geometry.h"
#include "engine/devices/computer_use/pixels.h"
#include "platform/desktop/x11_desktop.h"
#include "process/blocking_child.h"

namespace {

using namespace rovedizi;
using process::BlockingChild;
using process::ChildCommand;
using process::Stdio;

// Starts `args` with its standard streams on the null device, or its output piped.
std::optional<BlockingChild> spawn(std::vector<std::string> args, bool piped_output = false) {
  ChildCommand command(args.front());
  command.args.assign(args.begin() + 1, args.end());
  command.stdout_mode = piped_output ? Stdio::Pipe : Stdio::Null;
  command.stderr_mode = Stdio::Null;
  auto child = BlockingChild::start(std::move(command));
  if (!child) return std::nullopt;
  return std::move(*child);
}

// The private display with its windows, for the whole run.
struct Display {
  std::string name;
  std::vector<BlockingChild> children;
  std::unique_ptr<desktop::X11Desktop> x;

  Display() {
    auto xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-br", "-nolisten", "tcp", "-screen",
                       "0", "1920x1080x24"},
                      true);
    if (!xvfb) return;
    // Xvfb prints its display number once it accepts clients.
    std::string printed;
    for (int i = 0; i < 500 && printed.find('\n') == std::string::npos; ++i) {
      printed = xvfb->output(BlockingChild::Stream::Stdout);
      if (printed.find('\n') == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    children.push_back(std::move(*xvfb));
    const auto end = printed.find('\n');
    if (end == std::string::npos || end == 0) return;
    name = ":" + printed.substr(0, end);
    setenv("DISPLAY", name.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    for (auto window : {std::vector<std::string>{"/usr/bin/xterm", "-geometry", "100x40+100+100"},
                        std::vector<std::string>{"/usr/bin/zenity", "--entry", "--text", "Name"}})
      if (auto child = spawn(window)) children.push_back(std::move(*child));
    x = desktop::X11Desktop::open(name.c_str());
    // Both windows shown before anything is measured.
    for (int i = 0; i < 100 && x && x->top_levels().size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Display() {
    x.reset();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      it->signal(SIGTERM);
      it->reap();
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
    auto xwd = spawn({"/usr/bin/xwd", "-root", "-display", d.name});
    if (!xwd) return state.SkipWithError("xwd could not start");
    const int status = xwd->reap();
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
