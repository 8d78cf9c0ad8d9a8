#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_main.h"
#include "app/heap_tunables.h"
#include "app/run_loop.h"
#include "engine/core/boot/boot.h"
#include "util/env.h"

int main(int argc, char** argv) {
  if (argc < 2 || rovedizi::app::select_mode(std::string(argv[1])) == rovedizi::app::Mode::Engine) {
    rovedizi::app::start_with_heap_tunables(argv);
  }
  // Writing to a closed pipe or socket fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");
  rovedizi::app::mark_main_thread();

  std::vector<std::string> args(argv, argv + argc);
  const auto env = rovedizi::util::process_env();
  const auto boot = [env](rovedizi::app::EngineConfig config) {
    return rovedizi::engine::boot(std::move(config), env);
  };
  const auto result = rovedizi::app::main(args, env, boot);
  if (result) return 0;
  std::fprintf(stderr, "%s\n", rovedizi::app::error_report(result.error()).c_str());
  return 1;
}
