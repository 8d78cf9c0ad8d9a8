// The device hub's start (install, the leftover hub, launch on a free loopback port, the token
// and readiness wait, the state file), its supervisor, its restart and its stop.
#include <signal.h>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>

#include "engine/devices/simulators/hub/records.h"
#include "engine/devices/simulators/service.h"
#include "engine/devices/simulators/tool_run.h"
#include "harness/executable/search.h"
#include "harness/install/npm_adapter.h"
#include "harness/lossy_lines.h"
#include "harness/node_launch.h"
#include "process/child_env.h"
#include "process/login_env.h"
#include "process/owned_child.h"
#include "process/spawn.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/http/http_client.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::simulators {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using process::ChildCommand;
using process::OwnedChild;
using Clock = std::chrono::steady_clock;

namespace {

// One budget for the whole wait: the time spent waiting for the token is taken from the time left
// for the readiness probes.
constexpr auto kReadyLimit = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(5);

// The token a line carries: the run of token characters right after its first "?token=".
std::optional<std::string> token_in(std::string_view line) {
  auto at = line.find("?token=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string token;
  for (char c : line.substr(at + 7)) {
    const bool allowed = util::is_ascii_alnum(c) || c == '-' || c == '_';
    if (!allowed) break;
    token.push_back(c);
  }
  // A marker with no token characters after it counts as no token.
  if (token.empty()) return std::nullopt;
  return token;
}

// The one-shot hand-over of the token from the stdout reader to the start.
struct TokenSlot {
  // Shared by pointer because the reader runs on after the start has returned. `closed` tells the
  // start that no token can come any more, so it need not wait for the deadline.
  std::optional<std::string> token;
  bool closed = false;
};

// Reads until the output ends, long after the token has been found. If nobody drained the pipe, it
// would fill up and the hub would block on its next write.
asio::awaitable<void> read_hub_stdout(harness::LossyLines lines, std::shared_ptr<TokenSlot> slot,
                                      pid_t pid) {
  for (;;) {
    auto reading = lines.next_line();
    auto line = co_await std::move(reading);
    if (!line || !*line) break;
    // The first token found is kept. Later lines with a token change nothing but are still held
    // back from the log.
    if (auto token = token_in(**line)) {
      // A line that carries the token is never logged.
      if (!slot->token && !slot->closed) slot->token = std::move(*token);
      continue;
    }
    auto trimmed = util::trim(**line);
    if (!trimmed.empty()) spdlog::debug("simulators: hub: {} pid={}", trimmed, pid);
  }
  // Reached on a read error as well as at the end of the output.
  slot->closed = true;
}

// Drains stderr for the same reason as stdout, but hands nothing over: a token printed here does
// not reach the start.
asio::awaitable<void> log_hub_stderr(harness::LossyLines lines, pid_t pid) {
  for (;;) {
    auto reading = lines.next_line();
    auto line = co_await std::move(reading);
    if (!line || !*line) break;
    // The token is kept out of the log whichever stream carries it.
    if (token_in(**line)) continue;
    auto trimmed = util::trim(**line);
    if (!trimmed.empty()) spdlog::debug("simulators: hub: {} pid={}", trimmed, pid);
  }
}

// The leftover hub of an engine that ended abruptly: signalled only when its command line
// still holds the recorded entry, so a reused pid is left alone.
void stop_leftover_hub(const fs::path& state_file) {
  auto text = util::read_file(state_file);
  if (!text) return;
  std::error_code ec;
  // The record is deleted before it is parsed, so a broken or outdated one is dealt with once and
  // not met again at the next start.
  fs::remove(state_file, ec);
  auto state = read_state_file(*text);
  if (!state) return;
  const auto process = hub_process(*state);
  if (!process) return;
  const pid_t pid = *process;
  // Signal 0 delivers nothing. It only tests whether the process exists and may be signalled.
  if (::kill(pid, 0) != 0) return;
  ChildCommand ps("ps");
  // The trailing "=" gives the column an empty title, so ps prints the command line without a
  // header.
  ps.arg("-o").arg("command=").arg("-p").arg(std::to_string(pid));
  auto run = run_tool(std::move(ps), std::chrono::seconds(10));
  if (!run.status) return;
  if (util::utf8_lossy(run.out).find(state->entry) == std::string::npos) return;
  // There is no wait for the old hub to end, as the new one gets a port of its own.
  spdlog::warn("stopping a device hub left behind by a previous engine pid={} port={}", pid,
               state->port);
  ::kill(pid, SIGTERM);
}

// "-camera-<side> emulated" when the emulator's help for that side offers it.
std::optional<std::string> camera_flag(const fs::path& emulator, const std::string& side) {
  ChildCommand probe(emulator.string());
  probe.arg("-help-camera-" + side);
  auto run = run_tool(std::move(probe), std::chrono::seconds(5));
  if (!run.succeeded()) return std::nullopt;
  // Both streams are searched, so it does not matter which one the emulator prints its help to.
  const auto text = util::utf8_lossy(run.out + "\n" + run.err);
  // Help that mentions "imagefile" yields no flag, even if it also offers "emulated".
  if (text.find("emulated") == std::string::npos || text.find("imagefile") != std::string::npos)
    return std::nullopt;
  return "-camera-" + side + " emulated";
}

// Runs the emulator's help through camera_flag, so it can block for several seconds and belongs on
// a blocking thread, where `prepare` calls it.
std::expected<ChildCommand, harness::HarnessError> hub_command(const fs::path& entry,
                                                               std::uint16_t port,
                                                               const std::optional<AndroidSdk>& sdk,
                                                               const util::EnvLookup& env) {
  auto launch = harness::install::find_node(entry);
  if (!launch) return std::unexpected(std::move(launch.error()));
  ChildCommand command(launch->program.string());
  for (auto& a : launch->args) command.arg(a);
  command.arg("--port").arg(std::to_string(port)).arg("--host").arg("127.0.0.1");
  command.arg("--require-token").arg("--hide-sidebar").arg("--hide-boot-device");
  command.stdin_mode = process::Stdio::Null;
  // A group of its own lets the supervisor signal the hub together with the processes it started.
  command.new_process_group = true;
  process::child_path(command, launch->program);
  // PATH: the SDK's tools, the launch program's folder, the login shell's PATH, the engine's.
  std::vector<std::string> entries;
  auto add = [&](std::string_view dir) {
    // Empty entries are dropped, because an empty PATH entry means the current directory. A
    // repeated folder keeps its first place, so the order of the calls below decides which tool is
    // found first.
    if (dir.empty()) return;
    if (std::find(entries.begin(), entries.end(), dir) == entries.end()) entries.emplace_back(dir);
  };
  auto add_list = [&](const std::optional<std::string>& list) {
    if (!list) return;
    for (auto dir : process::split_path_list(list)) add(dir);
  };
  if (sdk) {
    add((sdk->root / "platform-tools").string());
    add((sdk->root / "emulator").string());
  }
  add(launch->program.parent_path().string());
  add_list(process::login_path());
  add_list(env("PATH"));
  bool joinable = true;
  std::string path;
  for (const auto& dir : entries) {
    // PATH has no way to escape a colon, so one folder with a colon in its name keeps the joined
    // list from being set at all.
    if (dir.find(':') != std::string::npos) joinable = false;
    if (!path.empty()) path += ':';
    path += dir;
  }
  if (joinable) command.set_env("PATH", path);
  // Keeps colour codes out of the output, which is searched for the token and copied to the log.
  command.set_env("FORCE_COLOR", "0");
  command.set_env("NO_COLOR", "1");
  if (sdk) {
    command.set_env("ANDROID_HOME", sdk->root.string());
    if (auto emulator = emulator_path(sdk)) {
      std::vector<std::string> flags;
      for (const std::string side : {"front", "back"}) {
        if (auto flag = camera_flag(*emulator, side)) flags.push_back(std::move(*flag));
      }
      if (!flags.empty()) {
        // Arguments the user has already set come first and are kept. With "-no-audio" set and
        // both cameras offered, the result is "-no-audio -camera-front emulated -camera-back
        // emulated".
        std::string extra;
        if (auto own = env("EXPO_DEVICE_HUB_EMULATOR_EXTRA_ARGS"); own && !own->empty())
          extra = *own;
        for (const auto& f : flags) {
          if (!extra.empty()) extra += ' ';
          extra += f;
        }
        command.set_env("EXPO_DEVICE_HUB_EMULATOR_EXTRA_ARGS", extra);
      }
    }
  }
  return command;
}

// SIGTERM to the hub's group, SIGKILL after the grace period; the child is reaped.
asio::awaitable<void> stop_hub_process(std::shared_ptr<OwnedChild> child) {
  // A hub that has already exited gets no signal and is only reaped, so that no zombie process
  // stays behind.
  if (child->child().has_exited()) {
    child->child().reap();
    co_return;
  }
  auto stopping = child->terminate({}, kStopGrace);
  co_await std::move(stopping);
}

// Returns false when the wait ends with an error such as cancellation. Receiving the error as a
// tuple keeps it from being thrown.
asio::awaitable<bool> sleep_for(Clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

// Runs in a fixed order: find or install the package, prepare the launch on a blocking thread,
// spawn, wait for the token and then for readiness, record the process, publish the endpoint. The
// handle and generation change only once the hub is ready, so a failed start publishes no
// endpoint.
asio::awaitable<std::expected<HubEndpoint, HubStartError>> SimulatorsService::start_device_hub() {
  using Failed = std::unexpected<HubStartError>;
  using Case = HubStartError::Case;
  const std::string bin(kHubBin);
  auto find_install = [env = env_, bin] {
    return harness::install::installed_entry(kHubPackage, bin, env);
  };
  auto finding = util::run_blocking(find_install);
  std::optional<fs::path> entry = co_await std::move(finding);
  // npm is looked for only when the package is not installed, so an installed hub starts on a
  // machine without npm.
  if (!entry) {
    auto find_npm = [] { return harness::executable::node_manager_dirs(); };
    auto looking = util::run_blocking(find_npm);
    auto npm = co_await std::move(looking);
    if (!npm) {
      co_return Failed(HubStartError::of(Case::NpmMissing));
    }
    update_state([](SimulatorsState& s) {
      s.hub = rpc_types::HubState::installing;
      s.detail = "Installing device hub " + kHubPackage.version + "\u2026";
    });
    harness::install::NpmInstallSettings settings;
    settings.npm = *npm;
    auto installing =
        harness::install::ensure_npm_adapter(kHubPackage, bin, "device hub", settings, env_);
    auto installed = co_await std::move(installing);
    if (!installed)
      co_return Failed(HubStartError::harness_failed(Case::InstallFailed, installed.error()));
    update_state([](SimulatorsState& s) { s.hubInstalled = true; });
    entry = *installed;
  }
  update_state([](SimulatorsState& s) {
    s.hub = rpc_types::HubState::starting;
    s.detail.reset();
  });

  // Either `failure` is set, or `command` and `port` are. The failure must be checked before the
  // command is read.
  struct Prepared {
    std::optional<HubStartError> failure;
    std::optional<ChildCommand> command;
    std::uint16_t port = 0;
  };
  // The captures are copies, so the blocking thread does not touch the service's members.
  auto prepare = [folder = hub_folder(), entry = *entry, sdk = sdk_, env = env_] {
    Prepared prepared;
    // Comes first because it reads the previous hub's record, which this start will later write
    // anew under the same name.
    stop_leftover_hub(folder / "hub.json");
    if (auto made = util::create_private_dirs(folder); !made) {
      prepared.failure = HubStartError::os_failed(Case::FolderUnmade, made.error(), folder);
      return prepared;
    }
    if (auto launch = harness::install::find_node(entry); !launch) {
      prepared.failure = HubStartError::harness_failed(Case::NodeMissing, launch.error());
      return prepared;
    }
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, which
    // it must, since the hub itself has to bind that port.
    try {
      asio::io_context io;
      asio::ip::tcp::acceptor acceptor(
          io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      prepared.port = acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
      prepared.failure = HubStartError::port_unreserved(e.what());
      return prepared;
    }
    auto command = hub_command(entry, prepared.port, sdk, env);
    if (!command) {
      prepared.failure = HubStartError::harness_failed(Case::NodeMissing, command.error());
      return prepared;
    }
    prepared.command = std::move(*command);
    return prepared;
  };
  auto preparing = util::run_blocking(prepare);
  Prepared prepared = co_await std::move(preparing);
  if (prepared.failure) co_return Failed(*prepared.failure);

  auto spawned = process::spawn_process(*prepared.command);
  if (!spawned) co_return Failed(HubStartError::os_failed(Case::NotStarted, spawned.error()));
  auto child = std::make_shared<OwnedChild>(OwnedChild::from_spawned(executor_, *spawned));
  const pid_t pid = child->pid();
  auto token = std::make_shared<TokenSlot>();
  if (spawned->stdout_pipe.valid()) {
    tasks_.spawn(
        read_hub_stdout(harness::LossyLines(executor_, spawned->stdout_pipe.release()), token, pid),
        "device hub stdout");
  } else {
    // With no stdout there can be no token, so the wait below ends at once instead of running to
    // the deadline.
    token->closed = true;
  }
  if (spawned->stderr_pipe.valid()) {
    tasks_.spawn(
        log_hub_stderr(harness::LossyLines(executor_, spawned->stderr_pipe.release()), pid),
        "device hub stderr");
  }

  const std::string origin = "http://127.0.0.1:" + std::to_string(prepared.port);
  const auto deadline = Clock::now() + kReadyLimit;
  std::optional<HubStartError> failure;
  bool ready = false;
  // The token comes first; an output that ends without one means the hub has gone.
  while (!token->token) {
    // The loop condition looks at the token first, so a hub that printed it before its output
    // ended still goes on to the readiness check.
    if (token->closed) {
      failure = HubStartError::of(Case::ExitedEarly);
      break;
    }
    // Leaves `failure` empty, which further down is reported as NoAnswer.
    if (Clock::now() >= deadline) break;
    auto pausing = sleep_for(std::chrono::milliseconds(20));
    co_await std::move(pausing);
  }
  if (token->token) {
    auto readiness = util::http::make_driver(executor_);
    while (!failure && Clock::now() < deadline) {
      util::http::Request probe;
      probe.url = origin + "/readyz";
      probe.no_proxy = true;
      probe.max_redirects = 0;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A probe gets at most two seconds and no more than what is left: with 700 ms to the
      // deadline it gets 700 ms.
      probe.total_timeout = std::min<std::chrono::milliseconds>(std::chrono::seconds(2), left);
      auto sending = util::http::send(readiness, std::move(probe));
      auto answer = co_await std::move(sending);
      // A failed probe or another status is not final. The hub may still be starting, so it is
      // asked again after a short pause.
      if (answer && answer->status >= 200 && answer->status <= 299) {
        ready = true;
        break;
      }
      auto pausing = sleep_for(std::chrono::milliseconds(200));
      co_await std::move(pausing);
    }
  }
  // Turned off while it started: the hub must not run on behind a "stopped" status.
  if (ready && !settings().enabled) {
    ready = false;
    failure = HubStartError::of(Case::TurnedOff);
  }
  if (!ready) {
    if (!failure) failure = HubStartError::of(Case::NoAnswer);
    // The process is stopped before the error is returned, so a failed start leaves no hub running
    // without a supervisor.
    auto stopping = stop_hub_process(child);
    co_await std::move(stopping);
    co_return Failed(*failure);
  }

  // Lets a later engine find this hub if the present one ends abruptly. A failed write is ignored,
  // as the running hub does not depend on the file.
  auto record =
      [file = hub_folder() / "hub.json",
       text = write_state_file({static_cast<std::uint32_t>(pid), prepared.port, entry->string()})] {
        (void)util::write_file_atomic(file, text, util::kPrivateFileMode);
      };
  auto recording = util::run_blocking(record);
  co_await std::move(recording);
  spdlog::info("device hub started pid={} port={}", pid, prepared.port);
  const auto started = Clock::now();
  auto stop = std::make_shared<StopToken>();
  HubEndpoint endpoint{origin, *token->token};
  // The new number marks this hub as the current one. A supervisor of an earlier hub compares its
  // own number in restart_hub and gives up.
  ++slot_.generation;
  slot_.handle = HubHandle{endpoint, stop};
  const auto generation = slot_.generation;
  update_state([&](SimulatorsState& s) {
    s.hub = rpc_types::HubState::ready;
    s.detail.reset();
    s.endpoint = endpoint;
  });
  // The task holds the service, whose members it runs on.
  auto supervise = [](SimulatorsServicePtr self,
                      asio::awaitable<void> task) -> asio::awaitable<void> {
    // Service and task are parameters, not captures, so they live in the coroutine's own frame and
    // outlast the lambda object.
    co_await std::move(task);
    self.reset();
  };
  tasks_.spawn(supervise(shared_from_this(), supervise_hub(child, stop, started, generation)),
               "device hub supervisor");
  co_return endpoint;
}

// Watches one hub until it is told to stop or the hub exits by itself, then cleans up. Only the
// second ending leads to a restart.
asio::awaitable<void> SimulatorsService::supervise_hub(std::shared_ptr<OwnedChild> child,
                                                       std::shared_ptr<StopToken> stop,
                                                       Clock::time_point started,
                                                       std::uint64_t generation) {
  bool unplanned = false;
  for (;;) {
    // Checked between waits of 200 ms, so a stop request takes effect after about that long at
    // most.
    if (stop->cancelled) break;
    auto waiting = child->child().wait_for(std::chrono::milliseconds(200));
    auto status = co_await std::move(waiting);
    if (status) {
      spdlog::warn("device hub exited status={}", describe_status(*status));
      // An exit that coincides with a stop request may also land here. It does no harm, since
      // stop_device_hub has changed the generation and restart_hub then returns at once.
      unplanned = true;
      break;
    }
  }
  if (!unplanned) {
    auto stopping = stop_hub_process(child);
    co_await std::move(stopping);
  } else {
    // What the hub left of its group goes with it.
    child->signal_group(SIGKILL);
    child->child().reap();
  }
  // Must finish before the restart, which writes a new record to the same path that a late removal
  // would delete.
  auto remove = [file = hub_folder() / "hub.json"] {
    std::error_code ec;
    fs::remove(file, ec);
  };
  auto removing = util::run_blocking(remove);
  co_await std::move(removing);
  if (unplanned) {
    auto restarting = restart_hub(Clock::now() - started, generation);
    co_await std::move(restarting);
  }
}

// Waits longer after each quick exit. Starting from a zero delay, hubs that keep exiting within a
// minute are restarted after 0, 1, 2, 4, 8, 16, 30 and then again 30 seconds. One that ran for 60
// seconds or more resets this and is restarted at once.
asio::awaitable<void> SimulatorsService::restart_hub(Clock::duration uptime,
                                                     std::uint64_t generation) {
  using std::chrono::milliseconds;
  // Another number means the hub was stopped or replaced meanwhile, so the handle and state are no
  // longer this supervisor's to change.
  if (slot_.generation != generation) co_return;
  slot_.handle.reset();
  milliseconds delay{0};
  if (uptime >= std::chrono::seconds(60) || slot_.next_restart_delay == milliseconds(0)) {
    slot_.next_restart_delay = std::chrono::seconds(1);
  } else {
    delay = slot_.next_restart_delay;
    slot_.next_restart_delay = std::min<milliseconds>(delay * 2, std::chrono::seconds(30));
  }
  update_state([](SimulatorsState& s) {
    s.hub = rpc_types::HubState::starting;
    s.endpoint.reset();
    s.detail = "The device hub stopped; restarting it\u2026";
  });
  auto sleeping = sleep_for(delay);
  if (!co_await std::move(sleeping)) co_return;
  // Checked again because the hub may have been turned off or replaced during the delay.
  if (slot_.generation != generation || !settings().enabled) co_return;
  auto ensuring = ensure_device_hub();
  auto ensured = co_await std::move(ensuring);
  // A failed start ends the chain here: without a running hub there is no supervisor to call this
  // again.
  if (!ensured) co_return;
  auto listing = list_devices();
  (void)co_await std::move(listing);
}

// Returns at once without waiting for the process to end. The new generation calls off a restart
// that is still waiting, and the cancelled flag makes the supervisor terminate the hub. With no
// hub running, only the generation changes.
void SimulatorsService::stop_device_hub() {
  ++slot_.generation;
  // The exchange empties the handle before the flag is set, so a second call finds nothing to
  // stop.
  if (auto handle = std::exchange(slot_.handle, std::nullopt)) handle->stop->cancelled = true;
}

}  // namespace rovedizi::simulators
