#pragma once

// The kill campaign driver's shared parts: its output lines, one call to the engine, and the
// campaign itself, whose steps live in the files beside this one (see README.md).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app/testing/child.h"
#include "tests/campaign/ledger.h"
#include "tests/testing/engine_process.h"

namespace rovedizi::campaign {

// Writes `line` to standard output and to the log file, after the seconds since the start.
void say_line(const std::string& line);

template <class... Parts>
void say(const Parts&... parts) {
  std::ostringstream line;
  (line << ... << parts);
  say_line(line.str());
}

// A call on a connection of its own, answered within 60 s or unanswered.
Answer call(std::uint16_t port, const std::string& token, const std::string& method,
            boost::json::value params);

// The first item of a stream, or none.
std::optional<boost::json::value> first_item(std::uint16_t port, const std::string& token,
                                             const std::string& method, boost::json::value params);

// Whether `done` holds within `limit`, looked at every 100 ms.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

struct Options {
  std::string engine;
  std::uint64_t seed = 0;
  int rounds = 120;
  int damaged_every = 6;
  int clients = 5;
  std::string log = "/work/campaign/campaign.log";
  int mock_delay_ms = 60;
};

class Campaign {
 public:
  explicit Campaign(Options options) : options_(std::move(options)), random_(options_.seed) {}

  int run();

 private:
  // Folders and the engine (kill_campaign.cpp; the kill, kills.cpp).
  void prepare_folders();
  bool start_engine(const std::string& why);
  void kill_engine();
  std::uint16_t port() const { return engine_->port(); }
  std::string token() const { return token_; }
  Answer engine_call(const std::string& method, boost::json::value params) {
    return call(port(), token(), method, std::move(params));
  }

  // The clients' work, until the round's kill (client_calls.cpp).
  void client_loop(int client, std::uint64_t seed);
  void one_action(int client, std::mt19937_64& random, int& counter);
  void note_answer(const std::string& method, Answer::Kind kind);
  void note_send(const std::string& chat, const std::string& text, Answer::Kind kind);

  // The kill of a round (kills.cpp).
  std::string kill_at_random_moment(std::mt19937_64& random);

  // The checks after a restart (restart_checks.cpp), and the start on a damaged store
  // (damage.cpp).
  void check_restart(bool final_check);
  void check_chats();
  void check_messages(bool all);
  void check_runs();
  void check_files_and_uploads();
  void check_worktrees();
  void damaged_start(int n);
  // What the killed engine and the restarted one logged of `chat`, for a fault's report.
  std::string logs_of(const std::string& chat) const;
  std::string killed_log_;

  std::string git(std::vector<std::string> args) const;

  Options options_;
  std::mt19937_64 random_;
  app::testing::TempDir dir_{"rovedizi-campaign"};
  std::filesystem::path project_;
  std::filesystem::path repo_;
  std::unique_ptr<tests::RunningEngine> engine_;
  std::string token_;
  std::string device_id_;
  std::string automation_id_;
  Ledger ledger_;

  // Set by the round's end; the clients stop.
  std::atomic<bool> stopping_{false};
  // The answers the narrow-window kill waits for.
  std::mutex answers_mutex_;
  std::condition_variable answered_;
  std::vector<std::string> answers_;
  std::atomic<int> next_id_{0};
  std::set<std::string> unreadable_;  // chats whose transcript could not be read, said once
  int round_ = 0;
};

}  // namespace rovedizi::campaign
