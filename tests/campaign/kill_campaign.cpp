// A seeded random kill campaign against one engine executable: clients make writing calls of
// many kinds and note what each answer promised, the engine is killed (SIGKILL of its process
// group, from outside) at random moments and in the narrow windows after an answer or at a
// turn's end, and each restart on the same data folder is checked against what was promised.
// Some starts find a damaged store. See README.md beside it.
//
// This file holds the campaign's folders, its engine's starts and main's loop of rounds; the
// clients' calls, the kills, the checks after a restart and the damage live in the files beside
// it (campaign.h).
#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/child.h"
#include "process/blocking_child.h"
#include "tests/campaign/campaign.h"
#include "tests/testing/engine_process.h"

namespace rovedizi::campaign {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every line goes to standard output and to the log file.
std::mutex g_out_mutex;
// Opened by main in append mode, so campaigns with the same log file add to it. When the open
// fails the stream tests false and say_line writes to standard output alone.
std::ofstream g_log;

// A steady clock, so a change of the wall clock cannot move the seconds at the head of each line.
const Clock::time_point g_began = Clock::now();

// What git prints in `folder` for `args` (nothing when it cannot start), run through the process
// kit: no descriptor of the driver leaks into it, and it is reaped.
std::string run_git(const fs::path& folder, std::vector<std::string> args) {
  process::ChildCommand command;
  command.program = "git";
  // The identity goes along on the command line, so the commits in prepare_folders need no git
  // configuration of the user who starts the campaign.
  command.args = {"-C", folder.string(), "-c", "user.email=a@b", "-c", "user.name=a"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.stderr_mode = process::Stdio::Null;
  process::BlockingChildOptions options;
  options.max_output = 16 * 1024 * 1024;
  auto child = process::BlockingChild::start(std::move(command), options);
  if (!child) return {};
  // The status is taken first; output still on its way is then waited for, 30 seconds at most.
  const int status = child->reap();
  child->wait_output(process::BlockingChild::Clock::now() + std::chrono::seconds(30));
  // A failed git gives an empty string even if it printed something, and so does a successful git
  // that prints nothing. A caller that must know of success has to ask for something that prints,
  // as prepare_folders does with rev-parse.
  return status == 0 ? child->output(process::ChildStream::Stdout) : std::string();
}

}  // namespace

// The line is put together before the lock is taken, so the threads hold each other up only for
// the writing, and lines of several threads never mix. The time is cut to whole seconds: 12.9 s
// reads as [12s].
void say_line(const std::string& text) {
  std::ostringstream line;
  line << "[" << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - g_began).count()
       << "s] " << text;
  std::lock_guard lock(g_out_mutex);
  std::cout << line.str() << std::endl;
  if (g_log) g_log << line.str() << std::endl;
}

std::string Campaign::git(std::vector<std::string> args) const {
  return run_git(repo_, std::move(args));
}

// Makes two git repositories with one commit each: the project folder holds the clients' notes
// files, the other is where the automation and the worktrees live. Must run before the first
// start, which takes its HOME from here.
void Campaign::prepare_folders() {
  project_ = dir_.path() / "project";
  repo_ = dir_.path() / "repo";
  fs::create_directories(dir_.path() / "home");
  // start_engine points HOME at this folder, so git processes that inherit the engine's
  // environment find an identity here and not in the user's own configuration.
  std::ofstream(dir_.path() / "home" / ".gitconfig")
      << "[user]\n\tname = Campaign\n\temail = campaign@example.invalid\n";
  for (const auto& folder : {project_, repo_}) {
    fs::create_directories(folder);
    std::ofstream(folder / "README") << "start\n";
    (void)run_git(folder, {"init", "-q", "-b", "main"});
    (void)run_git(folder, {"add", "README"});
    (void)run_git(folder, {"commit", "-q", "-m", "start"});
    // The results of the three calls above are dropped; a HEAD that resolves shows that all of
    // them worked.
    if (run_git(folder, {"rev-parse", "HEAD"}).empty()) say("git init failed in ", folder.string());
  }
  for (int client = 0; client < options_.clients; ++client) {
    const std::string name = "notes-" + std::to_string(client) + ".txt";
    std::ofstream(project_ / name) << "start\n";
    // The register starts with the very bytes on disk, so a restart before any write of the client
    // judges the file as kept.
    ledger_.files[name] = Register{name, "start\n", {}};
  }
}

// Starts an engine on the same folders, in place of the one held so far, and takes over its token.
// False means it does not listen; the caller then ends the campaign.
bool Campaign::start_engine(const std::string& why) {
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", (dir_.path() / "home").string()},
      {"ROVEDIZI_MOCK_DELAY_MS", std::to_string(options_.mock_delay_ms)},
      {"ROVEDIZI_ADAPTER_PREWARM", "0"}};
  // The dead engine's log goes away with its object, so it is copied first; logs_of quotes it
  // beside the new engine's log.
  if (engine_) killed_log_ = engine_->child().err();
  // Without this the new engine would be built while the old object still exists, as an assignment
  // destroys the old value only after the new one is made.
  engine_.reset();
  const auto began = Clock::now();
  engine_ = std::make_unique<tests::RunningEngine>(dir_, env);
  const long took = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
  if (!engine_->listening()) {
    ++ledger_.figures.failed_starts;
    const std::string log = engine_->child().err();
    say("FAULT the engine did not start (", why, "); the end of its log:\n",
        log.size() > 4000 ? log.substr(log.size() - 4000) : log);
    return false;
  }
  // Failed starts return above, so the start times in the figures cover engines that came up.
  ledger_.figures.start_ms.push_back(took);
  token_ = engine_->token();
  say("  started (", why, ") in ", took, " ms, pid ", engine_->child().pid());
  return true;
}

// Returns 0 when all rounds ran, 2 when the setup failed and 3 when the engine did not come back.
// Faults found by the checks do not change the result: they stand in the log and the figures.
int Campaign::run() {
  say("kill campaign: seed ", options_.seed, ", engine ", options_.engine, ", ", options_.rounds,
      " kills, a damaged start every ", options_.damaged_every, " rounds, ", options_.clients,
      " clients, data folder ", dir_.path().string());
  prepare_folders();
  if (!start_engine("first start")) return 2;
  device_id_ = tests::trimmed(app::testing::read_file(engine_->data_dir() / "device-id"));
  // The space of the repository the automation runs in, and the automation.
  engine_call("Mutate", json::object{{"op", "createSpace"},
                                     {"spaceId", "s1"},
                                     {"deviceId", device_id_},
                                     {"path", repo_.string()},
                                     {"gitDetected", true}});
  // The automation names the space s1, so it has to come after the createSpace call.
  auto saved = engine_call(
      "SaveAutomation",
      json::parse(
          R"({"automation":{"name":"Sweep","projectId":"s1","triggers":[{"kind":"manual"}],)"
          R"("action":{"harness":"mock","prompt":"Tidy up"}}})"));
  if (!saved.ok()) {
    say("SaveAutomation failed: ", saved.error);
    return 2;
  }
  automation_id_ = std::string(saved.value.at("id").as_string());

  int damaged = 0;
  for (round_ = 1; round_ <= options_.rounds; ++round_) {
    // Each round draws from a generator of its own, so its draws do not hang on how many the
    // rounds before it made. Seed 7 gives round 3 the start value 7 * 1000003 + 3 = 7000024. The
    // timing of the threads still differs from run to run.
    std::mt19937_64 round_random(options_.seed * 1000003u + static_cast<std::uint64_t>(round_));
    stopping_ = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < options_.clients; ++c)
      clients.emplace_back([this, c, seed = round_random()] { client_loop(c, seed); });
    const std::string moment = kill_at_random_moment(round_random);
    // Set only after the kill, so that the kill meets clients at work. The joins then make sure no
    // client touches the ledger while the checks read it.
    stopping_ = true;
    for (auto& t : clients) t.join();
    engine_->child().wait();
    ++ledger_.figures.kills;
    // The turn's end is asked for first. "7 ms after createChat" counts as after an answer, and so
    // does "(none seen) 7 ms after createChat"; "random (the run had no chat yet)" counts as
    // random.
    const std::string category = moment.find("turn's end") != std::string::npos ? "turn end"
                                 : moment.starts_with("random")                 ? "random"
                                                                                : "after an answer";
    ++ledger_.figures.kills_by_moment[category];
    say("round ", round_, ": killed ", moment);
    if (!start_engine("after kill " + std::to_string(round_))) return 3;
    check_restart(false);
    // With 5, rounds 5, 10 and 15 get a damaged start; 0 turns them off and also keeps the
    // remainder from dividing by zero.
    if (options_.damaged_every > 0 && round_ % options_.damaged_every == 0) {
      damaged_start(damaged++);
      if (!engine_ || !engine_->listening()) return 3;
    }
  }
  // A last restart, after which every promise is looked at once more.
  kill_engine();
  if (!start_engine("final")) return 3;
  check_restart(true);
  engine_call("StopEngine", nullptr);
  engine_->child().wait_exit(std::chrono::seconds(30));

  const Figures& f = ledger_.figures;
  say("\n== figures (seed ", options_.seed, ") ==");
  say("kills: ", f.kills);
  for (const auto& [moment, n] : f.kills_by_moment) say("  ", moment, ": ", n);
  say("damaged starts: ", f.damaged_starts);
  int total = 0;
  for (const auto& [kind, n] : f.acknowledged) total += n;
  say("acknowledged calls: ", total);
  for (const auto& [kind, n] : f.acknowledged) say("  ", kind, ": ", n);
  say("lost: ", f.lost);
  say("refused-but-done: ", f.refused_but_done);
  say("run twice: ", f.run_twice);
  say("  turns resumed after the kill, answered again in full (by design): ",
      f.resumed_after_complete);
  say("automation runs left running: ", f.runs_left_running);
  say("automation runs settled against their turn: ", f.runs_against_their_turn);
  say("run commands rejected after a restart: ", f.commands_rejected_after_restart);
  say("chats missing after a damaged store: ", f.chats_missing_after_damage);
  say("titles missing after a damaged store: ", f.titles_missing_after_damage);
  say("chats gone with a damaged store (not in the write log): ", f.chats_gone_with_the_store);
  say("titles gone with a damaged store (not in the write log): ", f.titles_gone_with_the_store);
  say("device id changed: ", f.device_changed);
  say("stray rovedizi/ branches: ", f.stray_branches);
  say("failed starts: ", f.failed_starts);
  if (!f.start_ms.empty()) {
    const auto [low, high] = std::minmax_element(f.start_ms.begin(), f.start_ms.end());
    long sum = 0;
    for (long ms : f.start_ms) sum += ms;
    say("start times: ", *low, "-", *high, " ms (mean ", sum / static_cast<long>(f.start_ms.size()),
        " ms, ", f.start_ms.size(), " starts)");
  }
  return 0;
}

}  // namespace rovedizi::campaign

int main(int argc, char** argv) {
  rovedizi::campaign::Options options;
  // Used when no --seed is given; run prints it in its first line, so the same draws can be asked
  // for again.
  options.seed = static_cast<std::uint64_t>(std::random_device{}());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--engine") {
      options.engine = value;
    } else if (key == "--seed") {
      options.seed = std::stoull(value);
    } else if (key == "--kills") {
      options.rounds = std::stoi(value);
    } else if (key == "--damaged-every") {
      options.damaged_every = std::stoi(value);
    } else if (key == "--clients") {
      options.clients = std::stoi(value);
    } else if (key == "--log") {
      options.log = value;
    } else if (key == "--mock-delay-ms") {
      options.mock_delay_ms = std::stoi(value);
    } else {
      std::cerr << "unknown option " << key << "\n";
      return 64;
    }
  }
  if (options.engine.empty()) {
    std::cerr << "usage: " << argv[0]
              << " --engine PATH [--seed N] [--kills N] [--damaged-every N] [--clients N]"
                 " [--log FILE] [--mock-delay-ms N]\n";
    return 64;
  }
  ::setenv("ROVEDIZI_TEST_ENGINE", options.engine.c_str(), 1);
  rovedizi::campaign::g_log.open(options.log, std::ios::app);
  return rovedizi::campaign::Campaign(options).run();
}
