// A seeded random kill campaign against one engine executable: clients make writing calls of
// many kinds and note what each answer promised, the engine is killed (SIGKILL of its process
// group, from outside) at random moments and in the narrow windows after an answer or at a
// turn's end, and each restart on the same data folder is checked against what was promised.
// Some starts find a damaged store. See README.md beside it.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/child.h"
#include "process/blocking_child.h"
#include "rpc/client_ws.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/engine_process.h"
#include "tests/testing/journal_files.h"
#include "util/base64.h"
#include "util/json_write.h"
#include "util/task_tracker.h"

namespace rovedizi::campaign {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// Output: every line to standard output and to the log file.

std::mutex g_out_mutex;
std::ofstream g_log;

const Clock::time_point g_began = Clock::now();

template <class... Parts>
void say(const Parts&... parts) {
  std::ostringstream line;
  line << "[" << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - g_began).count()
       << "s] ";
  (line << ... << parts);
  std::lock_guard lock(g_out_mutex);
  std::cout << line.str() << std::endl;
  if (g_log) g_log << line.str() << std::endl;
}

// ---------------------------------------------------------------------------------------------
// Calls: each on a connection of its own, answered ok, refused by the engine, or unanswered
// (the connection failed or closed before the answer: the kill).

struct Answer {
  enum class Kind { ok, refused, unanswered };
  Kind kind = Kind::unanswered;
  json::value value;
  std::string error;
  bool ok() const { return kind == Kind::ok; }
};

const char* kind_name(Answer::Kind kind) {
  switch (kind) {
    case Answer::Kind::ok:
      return "ok";
    case Answer::Kind::refused:
      return "refused";
    case Answer::Kind::unanswered:
      return "unanswered";
  }
  return "?";
}

asio::awaitable<Answer> call_once(std::uint16_t port, std::string token, std::string method,
                                  json::value params) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return Answer{Answer::Kind::unanswered, nullptr, client.error().display()};
  auto reply = co_await (*client)->call_remote(method, params);
  Answer out;
  if (reply) {
    out = Answer{Answer::Kind::ok, *reply, {}};
  } else {
    using K = rpc::RpcClientError::Kind;
    const bool lost = reply.error().kind() == K::Transport || reply.error().kind() == K::Closed;
    out = Answer{lost ? Answer::Kind::unanswered : Answer::Kind::refused, nullptr,
                 reply.error().display()};
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(5));
  co_return out;
}

Answer call(std::uint16_t port, const std::string& token, const std::string& method,
            json::value params) {
  asio::io_context io;
  auto future =
      asio::co_spawn(io, call_once(port, token, method, std::move(params)), asio::use_future);
  io.run_for(std::chrono::seconds(60));
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return Answer{Answer::Kind::unanswered, nullptr, "no answer within 60 s"};
  return future.get();
}

// The first item of a stream, or none.
std::optional<json::value> first_item(std::uint16_t port, const std::string& token,
                                      const std::string& method, json::value params) {
  return tests::run(tests::first_item(port, token, method, std::move(params)));
}

// ---------------------------------------------------------------------------------------------
// What the answers promised.

// A value written again and again by one client: after a restart it must read as the value of
// the last write answered ok (or the first value before any), or as a later write's that was not
// refused. A value only a refused write gave is refused-but-done.
struct Register {
  std::string name;
  std::string initial;
  struct Write {
    std::string value;
    Answer::Kind kind;
  };
  std::vector<Write> writes;

  enum class Verdict { kept, lost, refused_but_done };
  Verdict judge(const std::string& observed) const {
    std::size_t from = 0;
    std::string base = initial;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (writes[i].kind == Answer::Kind::ok) {
        from = i + 1;
        base = writes[i].value;
      }
    }
    if (observed == base) return Verdict::kept;
    for (std::size_t i = from; i < writes.size(); ++i) {
      if (writes[i].kind == Answer::Kind::unanswered && writes[i].value == observed)
        return Verdict::kept;
    }
    for (const auto& w : writes) {
      if (w.kind == Answer::Kind::refused && w.value == observed) return Verdict::refused_but_done;
    }
    return Verdict::lost;
  }
  bool acknowledged() const {
    return std::any_of(writes.begin(), writes.end(),
                       [](const Write& w) { return w.kind == Answer::Kind::ok; });
  }
  std::string last_acknowledged() const {
    std::string out = initial;
    for (const auto& w : writes)
      if (w.kind == Answer::Kind::ok) out = w.value;
    return out;
  }
  // What it reads as now becomes its first value (after a damaged store, say).
  void rebase(const std::string& observed) {
    initial = observed;
    writes.clear();
  }
};

struct Chat {
  std::string id;
  int owner = 0;
  Answer::Kind created = Answer::Kind::unanswered;
  Register title;
  Register archived;
  bool listed_once = false;  // seen listed after a restart (an unanswered creation that held)
  bool gone = false;         // reported lost, or gone with a damaged store
  std::string refusal;       // the error its creation was refused with
  // The texts sent to it that were not refused: the engine titles an untitled chat by its first.
  std::set<std::string> prompts;
};

// A user message sent by QueueMessage or as a run command, and an automation run started.
struct Sent {
  std::string chat;
  std::string text;
  std::string command_id;  // the run command's id once answered
  bool by_command = false;
  Answer::Kind kind = Answer::Kind::unanswered;
  int round = 0;
  bool verified = false;  // found once, as promised
  bool voided = false;    // sent before a damaged store lost the chats' documents
};

struct AutomationRun {
  std::string id;
  std::string chat;
  int round = 0;
  bool done = false;
};

struct Upload {
  std::string path;
  std::string bytes;
};

struct Worktree {
  std::string path;
  std::string branch;
  ino_t inode = 0;  // of its folder: a name given again makes a new folder
  Answer::Kind created = Answer::Kind::ok;
  std::optional<Answer::Kind> deleted;
  std::optional<fs::file_time_type> deleted_at;  // when its removal was answered ok
};

struct Figures {
  std::map<std::string, int> acknowledged;  // by kind of call
  int kills = 0;
  std::map<std::string, int> kills_by_moment;
  int damaged_starts = 0;
  int lost = 0;
  int refused_but_done = 0;
  int run_twice = 0;
  int resumed_after_complete = 0;  // two complete replies, the second of a resumed turn
  int runs_left_running = 0;
  int runs_against_their_turn = 0;
  int commands_rejected_after_restart = 0;
  int chats_missing_after_damage = 0;  // though the registry's write log held them
  int chats_gone_with_the_store = 0;   // the write log did not hold them
  int titles_gone_with_the_store = 0;
  int titles_missing_after_damage = 0;
  int device_changed = 0;
  int stray_branches = 0;
  int failed_starts = 0;
  std::vector<long> start_ms;
};

class Ledger {
 public:
  std::mutex mutex;
  std::map<std::string, Chat> chats;
  std::vector<Sent> sent;
  std::vector<AutomationRun> runs;
  std::vector<Upload> uploads;
  std::vector<Worktree> worktrees;
  std::map<std::string, Register> files;  // workspace files by path
  Register commit_credit{"commit credit", "false", {}};
  Figures figures;

  void acknowledged(const std::string& kind) {
    std::lock_guard lock(mutex);
    ++figures.acknowledged[kind];
  }
  std::vector<std::string> live_chats(int owner = -1) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [id, chat] : chats) {
      if (!chat.gone && (chat.created == Answer::Kind::ok || chat.listed_once) &&
          (owner < 0 || chat.owner == owner))
        out.push_back(id);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// The campaign's folders and its engine.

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
  // Folders and the engine.
  void prepare_folders();
  bool start_engine(const std::string& why);
  void kill_engine();
  std::uint16_t port() const { return engine_->port(); }
  std::string token() const { return token_; }
  Answer engine_call(const std::string& method, json::value params) {
    return call(port(), token(), method, std::move(params));
  }

  // The clients' work, until the round's kill.
  void client_loop(int client, std::uint64_t seed);
  void one_action(int client, std::mt19937_64& random, int& counter);
  void note_answer(const std::string& method, Answer::Kind kind);
  void note_send(const std::string& chat, const std::string& text, Answer::Kind kind);

  // The kill of a round.
  std::string kill_at_random_moment(std::mt19937_64& random);

  // The checks after a restart.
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
  TempDir dir_{"rovedizi-campaign"};
  fs::path project_;
  fs::path repo_;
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

// What git prints in `folder` for `args` (nothing when it cannot start), run through the process
// kit: no descriptor of the driver leaks into it, and it is reaped.
std::string run_git(const fs::path& folder, std::vector<std::string> args) {
  process::ChildCommand command;
  command.program = "git";
  command.args = {"-C", folder.string(), "-c", "user.email=a@b", "-c", "user.name=a"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.stderr_mode = process::Stdio::Null;
  process::BlockingChildOptions options;
  options.max_output = 16 * 1024 * 1024;
  auto child = process::BlockingChild::start(std::move(command), options);
  if (!child) return {};
  const int status = child->reap();
  child->wait_output(process::BlockingChild::Clock::now() + std::chrono::seconds(30));
  return status == 0 ? child->output(process::ChildStream::Stdout) : std::string();
}

std::string Campaign::git(std::vector<std::string> args) const {
  return run_git(repo_, std::move(args));
}

void Campaign::prepare_folders() {
  project_ = dir_.path() / "project";
  repo_ = dir_.path() / "repo";
  fs::create_directories(dir_.path() / "home");
  std::ofstream(dir_.path() / "home" / ".gitconfig")
      << "[user]\n\tname = Campaign\n\temail = campaign@example.invalid\n";
  for (const auto& folder : {project_, repo_}) {
    fs::create_directories(folder);
    std::ofstream(folder / "README") << "start\n";
    (void)run_git(folder, {"init", "-q", "-b", "main"});
    (void)run_git(folder, {"add", "README"});
    (void)run_git(folder, {"commit", "-q", "-m", "start"});
    if (run_git(folder, {"rev-parse", "HEAD"}).empty()) say("git init failed in ", folder.string());
  }
  for (int client = 0; client < options_.clients; ++client) {
    const std::string name = "notes-" + std::to_string(client) + ".txt";
    std::ofstream(project_ / name) << "start\n";
    ledger_.files[name] = Register{name, "start\n", {}};
  }
}

bool Campaign::start_engine(const std::string& why) {
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", (dir_.path() / "home").string()},
      {"ROVEDIZI_MOCK_DELAY_MS", std::to_string(options_.mock_delay_ms)},
      {"ROVEDIZI_ADAPTER_PREWARM", "0"}};
  if (engine_) killed_log_ = engine_->child().err();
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
  ledger_.figures.start_ms.push_back(took);
  token_ = engine_->token();
  say("  started (", why, ") in ", took, " ms, pid ", engine_->child().pid());
  return true;
}

// SIGKILL of the engine's process group (the git and agent processes it started go with it,
// as a crash of the whole service takes them), then its end is waited for.
void Campaign::kill_engine() {
  const pid_t pid = engine_->child().pid();
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  engine_->child().wait();
}

// A message or run sent to a chat unarchives it, and may give it its automatic title.
void Campaign::note_send(const std::string& chat_id, const std::string& text, Answer::Kind kind) {
  if (kind == Answer::Kind::refused) return;
  std::lock_guard lock(ledger_.mutex);
  auto found = ledger_.chats.find(chat_id);
  if (found == ledger_.chats.end()) return;
  found->second.archived.writes.push_back({"live", Answer::Kind::unanswered});
  found->second.prompts.insert(text);
}

void Campaign::note_answer(const std::string& method, Answer::Kind kind) {
  if (kind != Answer::Kind::ok) return;
  ledger_.acknowledged(method);
  {
    std::lock_guard lock(answers_mutex_);
    answers_.push_back(method);
  }
  answered_.notify_all();
}

json::object mock_config() {
  return json::object{{"harness", "mock"}, {"sandbox", "workspace-write"}};
}

void Campaign::one_action(int client, std::mt19937_64& random, int& counter) {
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  const std::string tag = "k" + std::to_string(client) + "-" + std::to_string(++counter) + "-" +
                          std::to_string(next_id_++);
  auto own = ledger_.live_chats(client);
  auto any = ledger_.live_chats();
  // Weights of the kinds of call, in the order of the cases below.
  static const std::vector<int> weights = {3, 8, 4, 3, 2, 2, 1, 2, 2, 2, 1};
  std::discrete_distribution<int> kinds(weights.begin(), weights.end());
  int kind = kinds(random);
  if (own.empty() && kind != 1 && kind != 3 && kind != 8) kind = 0;
  if (any.empty() && (kind == 1 || kind == 3)) kind = 0;

  switch (kind) {
    case 0: {  // createChat
      const std::string id = "chat-" + tag;
      {
        std::lock_guard lock(ledger_.mutex);
        Chat chat;
        chat.id = id;
        chat.owner = client;
        chat.title = Register{"title of " + id, "null", {}};
        chat.archived = Register{"archived of " + id, "live", {}};
        ledger_.chats[id] = chat;
      }
      auto answer = engine_call("Mutate", json::object{{"op", "createChat"},
                                                       {"chatId", id},
                                                       {"deviceId", device_id_},
                                                       {"cwd", project_.string()},
                                                       {"config", mock_config()}});
      {
        std::lock_guard lock(ledger_.mutex);
        ledger_.chats[id].created = answer.kind;
        ledger_.chats[id].refusal = answer.error;
      }
      note_answer("createChat", answer.kind);
      break;
    }
    case 1: {  // QueueMessage
      Sent sent{pick(any), "message " + tag, {}, false, Answer::Kind::unanswered, round_};
      std::size_t at;
      {
        std::lock_guard lock(ledger_.mutex);
        at = ledger_.sent.size();
        ledger_.sent.push_back(sent);
      }
      auto answer =
          engine_call("QueueMessage", json::object{{"chatId", sent.chat}, {"text", sent.text}});
      if (answer.ok() && !answer.value.is_object()) answer.kind = Answer::Kind::refused;
      {
        std::lock_guard lock(ledger_.mutex);
        ledger_.sent[at].kind = answer.kind;
      }
      note_send(sent.chat, sent.text, answer.kind);
      note_answer("QueueMessage", answer.kind);
      break;
    }
    case 2: {  // QueueCommand: a run
      Sent sent{pick(own), "command " + tag, {}, true, Answer::Kind::unanswered, round_};
      std::size_t at;
      {
        std::lock_guard lock(ledger_.mutex);
        at = ledger_.sent.size();
        ledger_.sent.push_back(sent);
      }
      json::object request{{"prompt", sent.text},
                           {"harness", "mock"},
                           {"cwd", project_.string()},
                           {"sandbox", "workspace-write"},
                           {"autoApprove", false}};
      auto answer = engine_call("QueueCommand",
                                json::object{{"chatId", sent.chat},
                                             {"command", json::object{{"kind", "run"},
                                                                      {"messageId", "m-" + tag},
                                                                      {"request", request}}}});
      {
        std::lock_guard lock(ledger_.mutex);
        ledger_.sent[at].kind = answer.kind;
        if (answer.ok() && answer.value.is_object() &&
            answer.value.as_object().contains("commandId"))
          ledger_.sent[at].command_id = std::string(answer.value.at("commandId").as_string());
      }
      note_send(sent.chat, sent.text, answer.kind);
      note_answer("QueueCommand", answer.kind);
      break;
    }
    case 3: {  // RunAutomation
      auto answer = engine_call("RunAutomation", json::object{{"id", automation_id_}});
      if (answer.ok()) {
        const auto* runs =
            answer.value.is_object() ? answer.value.as_object().if_contains("runs") : nullptr;
        if (runs && runs->is_array() && !runs->as_array().empty()) {
          const auto& first = runs->as_array().front().as_object();
          AutomationRun run;
          run.id = std::string(first.at("id").as_string());
          if (const auto* chat = first.if_contains("chatId"); chat && chat->is_string())
            run.chat = std::string(chat->as_string());
          run.round = round_;
          std::lock_guard lock(ledger_.mutex);
          ledger_.runs.push_back(run);
        }
      }
      note_answer("RunAutomation", answer.kind);
      break;
    }
    case 4: {  // renameChat
      const std::string id = pick(own);
      const std::string title = "title " + tag;
      std::size_t at;
      {
        std::lock_guard lock(ledger_.mutex);
        auto& writes = ledger_.chats[id].title.writes;
        at = writes.size();
        writes.push_back({title, Answer::Kind::unanswered});
      }
      auto answer = engine_call(
          "Mutate", json::object{{"op", "renameChat"}, {"chatId", id}, {"title", title}});
      {
        std::lock_guard lock(ledger_.mutex);
        ledger_.chats[id].title.writes[at].kind = answer.kind;
      }
      note_answer("renameChat", answer.kind);
      break;
    }
    case 5: {  // setChatArchived
      const std::string id = pick(own);
      const bool archived = random() % 2 == 0;
      std::size_t at;
      {
        std::lock_guard lock(ledger_.mutex);
        auto& writes = ledger_.chats[id].archived.writes;
        at = writes.size();
        writes.push_back({archived ? "archived" : "live", Answer::Kind::unanswered});
      }
      auto answer = engine_call(
          "Mutate",
          json::object{{"op", "setChatArchived"}, {"chatId", id}, {"archived", archived}});
      {
        std::lock_guard lock(ledger_.mutex);
        ledger_.chats[id].archived.writes[at].kind = answer.kind;
      }
      note_answer("setChatArchived", answer.kind);
      break;
    }
    case 6: {  // CreateWorktree
      auto answer = engine_call("CreateWorktree",
                                json::object{{"repoPath", repo_.string()}, {"branch", "main"}});
      if (answer.ok() && answer.value.is_object() && answer.value.as_object().contains("path")) {
        std::lock_guard lock(ledger_.mutex);
        // A name is given again once its worktree is gone: the new worktree takes its place.
        const std::string path(answer.value.at("path").as_string());
        std::erase_if(ledger_.worktrees, [&](const Worktree& w) { return w.path == path; });
        const auto* branch = answer.value.as_object().if_contains("branch");
        struct stat folder {};
        ::stat(path.c_str(), &folder);
        ledger_.worktrees.push_back(
            Worktree{path,
                     branch && branch->is_string() ? std::string(branch->as_string()) : "",
                     folder.st_ino,
                     Answer::Kind::ok,
                     {}});
      }
      note_answer("CreateWorktree", answer.kind);
      break;
    }
    case 7: {  // DeleteWorktree, of a worktree this campaign made
      std::optional<std::size_t> which;
      {
        std::lock_guard lock(ledger_.mutex);
        for (std::size_t i = 0; i < ledger_.worktrees.size(); ++i) {
          if (!ledger_.worktrees[i].deleted && fs::exists(ledger_.worktrees[i].path)) which = i;
        }
        if (which) ledger_.worktrees[*which].deleted = Answer::Kind::unanswered;
      }
      if (!which) break;
      const std::string path = ledger_.worktrees[*which].path;
      auto answer = engine_call("DeleteWorktree",
                                json::object{{"repoPath", repo_.string()}, {"worktreePath", path}});
      {
        std::lock_guard lock(ledger_.mutex);
        ledger_.worktrees[*which].deleted = answer.kind;
        if (answer.ok()) ledger_.worktrees[*which].deleted_at = fs::file_time_type::clock::now();
      }
      note_answer("DeleteWorktree", answer.kind);
      break;
    }
    case 8: {  // an upload: a chunk and its commit
      const std::string id = "upload-" + tag;
      const std::string bytes = "bytes of " + tag + std::string(random() % 4000, 'u');
      auto chunk = engine_call(
          "UploadChunk", json::object{{"uploadId", id}, {"data", util::base64_encode(bytes)}});
      if (!chunk.ok()) break;
      auto answer =
          engine_call("UploadCommit", json::object{{"uploadId", id}, {"fileName", tag + ".bin"}});
      if (answer.ok() && answer.value.is_object() && answer.value.as_object().contains("path")) {
        std::lock_guard lock(ledger_.mutex);
        ledger_.uploads.push_back(Upload{std::string(answer.value.at("path").as_string()), bytes});
      }
      note_answer("UploadCommit", answer.kind);
      break;
    }
    case 9: {  // WriteWorkspaceFile: the client's own file, read first for its hash
      const std::string chat = pick(own);
      const std::string name = "notes-" + std::to_string(client) + ".txt";
      auto read = engine_call("ReadWorkspaceFile", json::object{{"chatId", chat}, {"path", name}});
      if (!read.ok() || !read.value.is_object() || !read.value.as_object().contains("contentHash"))
        break;
      const std::string text = "text " + tag + "\n";
      std::size_t at;
      {
        std::lock_guard lock(ledger_.mutex);
        auto& writes = ledger_.files[name].writes;
        at = writes.size();
        writes.push_back({text, Answer::Kind::unanswered});
      }
      json::object save{{"chatId", chat},
                        {"expectedCheckoutId", read.value.at("checkoutId")},
                        {"path", name},
                        {"text", text},
                        {"expectedContentHash", read.value.at("contentHash")},
                        {"encoding", "utf8"},
                        {"lineEnding", "lf"}};
      auto answer = engine_call("WriteWorkspaceFile", save);
      if (answer.ok() &&
          !(answer.value.is_object() && answer.value.as_object().contains("status") &&
            answer.value.at("status") == json::value("written")))
        answer.kind = Answer::Kind::refused;
      {
        std::lock_guard lock(ledger_.mutex);
        ledger_.files[name].writes[at].kind = answer.kind;
      }
      note_answer("WriteWorkspaceFile", answer.kind);
      break;
    }
    case 10: {  // a preference: commit credit, written by client 0 alone
      if (client != 0) break;
      const bool enabled = random() % 2 == 0;
      std::size_t at;
      {
        std::lock_guard lock(ledger_.mutex);
        at = ledger_.commit_credit.writes.size();
        ledger_.commit_credit.writes.push_back(
            {enabled ? "true" : "false", Answer::Kind::unanswered});
      }
      auto answer = engine_call("SetCommitCredit", json::object{{"enabled", enabled}});
      {
        std::lock_guard lock(ledger_.mutex);
        ledger_.commit_credit.writes[at].kind = answer.kind;
      }
      note_answer("SetCommitCredit", answer.kind);
      break;
    }
  }
}

void Campaign::client_loop(int client, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  int counter = 0;
  while (!stopping_) {
    one_action(client, random, counter);
    std::this_thread::sleep_for(milliseconds(random() % 40));
  }
}

// Waits for the transcript of `chat` to show a complete reply after `after` items, and kills
// the engine 0-50 ms later: the end of a turn as WatchDocMessages shows it.
bool kill_at_turn_end(std::uint16_t port, std::string token, std::string chat, int delay_ms,
                      std::atomic<bool>& watching, pid_t pid, std::chrono::seconds limit) {
  auto watch = [&](std::uint16_t port, std::string token,
                   std::string chat) -> asio::awaitable<bool> {
    util::TaskTracker connection(co_await asio::this_coro::executor);
    auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
    bool killed = false;
    if (client) {
      const std::string method = "WatchDocMessages";
      const json::value params = json::object{{"chatId", chat}};
      auto stream = co_await (*client)->start_call(method, params);
      bool first = true;
      while (stream && !killed) {
        auto item = co_await stream->next();
        if (!item) break;
        if (first) {
          first = false;
          watching = true;
          continue;  // what was there before
        }
        const std::string text = util::json_compact(*item);
        if (text.find(R"("role":"assistant")") != std::string::npos &&
            text.find(R"("status":"complete")") != std::string::npos) {
          std::this_thread::sleep_for(milliseconds(delay_ms));
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
          killed = true;
        }
      }
      client->reset();
    }
    watching = true;
    co_await connection.wait_for(std::chrono::seconds(2));
    co_return killed;
  };
  asio::io_context io;
  auto future = asio::co_spawn(io, watch(port, token, chat), asio::use_future);
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  return future.get();
}

// ---------------------------------------------------------------------------------------------
// Reading what a restarted engine holds.

std::string text_of(const json::object& entry) {
  const auto* parts = entry.if_contains("parts");
  if (!parts || !parts->is_array()) return {};
  for (const auto& p : parts->as_array()) {
    const auto* t = p.is_object() ? p.as_object().if_contains("text") : nullptr;
    if (t && t->is_string()) return std::string(t->as_string());
  }
  return {};
}

std::string status_of(const json::object& entry) {
  const auto* s = entry.if_contains("status");
  return s && s->is_string() ? std::string(s->as_string()) : std::string();
}

// Per user text of a chat: how often it stands in the transcript, the most complete replies
// one of its entries has, and how often it waits in the queue.
struct ChatHolds {
  bool read = false;
  std::map<std::string, int> entries;
  std::map<std::string, int> replies;
  std::map<std::string, int> queued;
  bool reply_complete = false;  // the last user entry has an assistant entry after it, all complete
};

ChatHolds holds_of(std::uint16_t port, const std::string& token, const std::string& chat) {
  ChatHolds out;
  auto item = first_item(port, token, "WatchDocMessages", json::object{{"chatId", chat}});
  if (!item || !item->is_object() || !item->as_object().contains("reset")) return out;
  out.read = true;
  std::string last_user;
  bool replied = false;
  bool all_complete = true;
  for (const auto& e : item->at("reset").as_array()) {
    if (!e.is_object()) continue;
    const auto& entry = e.as_object();
    const auto* role = entry.if_contains("role");
    if (!role) continue;
    if (*role == "user") {
      last_user = text_of(entry);
      ++out.entries[last_user];
      out.replies[last_user] = std::max(out.replies[last_user], 0);
      replied = false;
      all_complete = true;
    } else if (*role == "assistant") {
      replied = true;
      if (status_of(entry) == "complete") {
        ++out.replies[last_user];
      } else {
        all_complete = false;
      }
    }
  }
  out.reply_complete = replied && all_complete;
  auto queue = first_item(port, token, "WatchQueue", json::object{{"chatId", chat}});
  if (queue && queue->is_object()) {
    if (const auto* items = queue->as_object().if_contains("items"); items && items->is_array()) {
      for (const auto& m : items->as_array()) {
        const auto* text = m.is_object() ? m.as_object().if_contains("text") : nullptr;
        if (text && text->is_string()) ++out.queued[std::string(text->as_string())];
      }
    }
  }
  return out;
}

struct ListedChat {
  std::string title;
  std::string archived;
};

std::optional<std::map<std::string, ListedChat>> listed_chats(std::uint16_t port,
                                                              const std::string& token) {
  auto item = first_item(port, token, "WatchChats", json::object{});
  if (!item) return std::nullopt;
  const json::array* rows = item->if_array();
  if (!rows && item->is_object()) {
    for (const auto& [key, v] : item->as_object())
      if (v.is_array()) rows = &v.as_array();
  }
  if (!rows) return std::nullopt;
  std::map<std::string, ListedChat> out;
  for (const auto& row : *rows) {
    const auto* o = row.if_object();
    if (!o || !o->contains("id")) continue;
    const auto* title = o->if_contains("title");
    const auto* archived = o->if_contains("archived");
    out[std::string(o->at("id").as_string())] =
        ListedChat{title && title->is_string() ? std::string(title->as_string()) : "null",
                   archived && archived->is_bool() && archived->as_bool() ? "archived" : "live"};
  }
  return out;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The chat's journal, one line per event: its type, and a done line's status and error.
std::string journal_summary(const fs::path& data_dir, const std::string& chat) {
  std::string out;
  for (const auto& line : tests::journal(data_dir, chat)) {
    const auto* event = line.if_contains("event");
    if (!event || !event->is_object()) continue;
    const auto& e = event->as_object();
    out += "    " + util::json_compact(e.at("type"));
    for (const char* key : {"status", "error", "text"}) {
      if (const auto* v = e.if_contains(key)) out += " " + util::json_compact(*v).substr(0, 80);
    }
    out += "\n";
  }
  return out;
}

// The lines of `text` that hold `needle`, indented, at most 10.
std::string lines_naming(const std::string& text, const std::string& needle) {
  std::string out;
  int n = 0;
  for (std::size_t at = 0; at < text.size() && n < 10;) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text.find(needle, at) < end) {
      out += "    " + text.substr(at, std::min<std::size_t>(end - at, 300)) + "\n";
      ++n;
    }
    at = end + 1;
  }
  return out;
}

// Whether a restart resumed a turn of the chat.
bool resumed(const fs::path& data_dir, const std::string& chat) {
  for (const auto& line : tests::journal(data_dir, chat)) {
    const auto* event = line.if_contains("event");
    const auto* error =
        event && event->is_object() ? event->as_object().if_contains("error") : nullptr;
    if (error && error->is_string() &&
        std::string_view(error->as_string())
            .starts_with("Run interrupted by engine restart — resuming"))
      return true;
  }
  return false;
}

std::string delay_text(int ms) {
  return std::to_string(ms) + " ms";
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return done();
}

// ---------------------------------------------------------------------------------------------
// The checks.

std::string Campaign::logs_of(const std::string& chat) const {
  std::string out;
  auto lines_of = [&](const std::string& log, const char* which) {
    int n = 0;
    std::size_t at = 0;
    while (at < log.size() && n < 25) {
      const std::size_t end = std::min(log.find('\n', at), log.size());
      const std::string line = log.substr(at, end - at);
      at = end + 1;
      if (line.find(chat) == std::string::npos) continue;
      out += std::string("    ") + which + ": " + line.substr(0, 300) + "\n";
      ++n;
    }
  };
  lines_of(killed_log_, "killed engine");
  lines_of(engine_->child().err(), "restarted engine");
  return out;
}

void Campaign::check_chats() {
  auto listed = listed_chats(port(), token());
  if (!listed) {
    say("FAULT no chat listing after the restart");
    return;
  }
  std::lock_guard lock(ledger_.mutex);
  for (auto& [id, chat] : ledger_.chats) {
    const auto found = listed->find(id);
    if (found == listed->end()) {
      if (!chat.gone && (chat.created == Answer::Kind::ok || chat.listed_once)) {
        ++ledger_.figures.lost;
        say("FAULT lost: chat ", id, " (created ", kind_name(chat.created), ") is not listed");
        chat.gone = true;  // reported once
      }
      continue;
    }
    if (chat.gone) {
      // Listed again (from its document, say): what it reads now is where it starts.
      chat.gone = false;
      chat.listed_once = true;
      chat.title.rebase(found->second.title);
      chat.archived.rebase(found->second.archived);
      continue;
    }
    if (chat.created == Answer::Kind::refused) {
      ++ledger_.figures.refused_but_done;
      say("FAULT refused-but-done: chat ", id, " was refused (", chat.refusal, ") yet is listed");
      chat.created = Answer::Kind::ok;
    }
    chat.listed_once = true;
    for (auto* reg : {&chat.title, &chat.archived}) {
      const std::string observed =
          reg == &chat.title ? found->second.title : found->second.archived;
      auto verdict = reg->judge(observed);
      if (verdict == Register::Verdict::lost && reg == &chat.title &&
          chat.prompts.contains(observed)) {
        if (!reg->acknowledged()) {
          verdict = Register::Verdict::kept;  // the engine's automatic title
        } else {
          ++ledger_.figures.lost;
          say("FAULT lost: ", reg->name, " renamed to ", reg->last_acknowledged(),
              " reads the automatic title ", observed);
          reg->rebase(observed);
          continue;
        }
      }
      if (verdict == Register::Verdict::lost) {
        ++ledger_.figures.lost;
        say("FAULT lost: ", reg->name, " reads ", observed, ", last acknowledged write ",
            reg->last_acknowledged());
      } else if (verdict == Register::Verdict::refused_but_done) {
        ++ledger_.figures.refused_but_done;
        say("FAULT refused-but-done: ", reg->name, " reads ", observed);
      }
      reg->rebase(observed);
    }
  }
}

void Campaign::check_messages(bool all) {
  // By chat, the messages to look at: those not yet found as promised, or every one.
  std::map<std::string, std::vector<std::size_t>> by_chat;
  {
    std::lock_guard lock(ledger_.mutex);
    for (std::size_t i = 0; i < ledger_.sent.size(); ++i) {
      const Sent& s = ledger_.sent[i];
      if (!s.voided && (all || !s.verified) && !unreadable_.contains(s.chat))
        by_chat[s.chat].push_back(i);
    }
  }
  for (const auto& [chat, indexes] : by_chat) {
    // A command answered ok is carried out once its chat is opened: its ledger row says so.
    ChatHolds holds;
    auto settled = [&] {
      holds = holds_of(port(), token(), chat);
      if (!holds.read) return true;
      std::lock_guard lock(ledger_.mutex);
      for (std::size_t i : indexes) {
        const Sent& s = ledger_.sent[i];
        if (s.kind != Answer::Kind::ok) continue;
        if (holds.entries[s.text] + holds.queued[s.text] == 0) return false;
        if (s.by_command && !s.command_id.empty()) {
          auto row = tests::ledger_row(engine_->data_dir(), s.command_id);
          if (!row || !row->status) return false;
        }
      }
      return true;
    };
    wait_until(settled, milliseconds(all ? 20000 : 10000));
    if (!holds.read) {
      say("FAULT the transcript of ", chat, " could not be read");
      unreadable_.insert(chat);
      continue;
    }
    std::lock_guard lock(ledger_.mutex);
    for (std::size_t i : indexes) {
      Sent& s = ledger_.sent[i];
      const int present = holds.entries[s.text] + holds.queued[s.text];
      const std::string what = std::string(s.by_command ? "run command" : "message") + " \"" +
                               s.text + "\" to " + chat + " (round " + std::to_string(s.round) +
                               ", " + kind_name(s.kind) + ")";
      if (s.kind == Answer::Kind::ok && present == 0) {
        ++ledger_.figures.lost;
        say("FAULT lost: ", what);
        s.kind = Answer::Kind::unanswered;  // reported once
        continue;
      }
      if (s.kind == Answer::Kind::refused && present > 0) {
        ++ledger_.figures.refused_but_done;
        say("FAULT refused-but-done: ", what);
        s.kind = Answer::Kind::unanswered;
      }
      if (present == 1 && holds.replies[s.text] > 1 && resumed(engine_->data_dir(), chat)) {
        // A turn cut off without its end is resumed by design, its reply complete or not: the
        // agent is asked to continue, and the mock answers in full again.
        ++ledger_.figures.resumed_after_complete;
        s.verified = true;
        continue;
      }
      if (present > 1 || holds.replies[s.text] > 1) {
        ++ledger_.figures.run_twice;
        say("FAULT run twice: ", what, " entries ", holds.entries[s.text], " queued ",
            holds.queued[s.text], " complete replies ", holds.replies[s.text]);
        say("  journal of ", chat, ":\n", journal_summary(engine_->data_dir(), chat),
            logs_of(chat));
        s.verified = true;
        continue;
      }
      if (s.by_command && s.kind == Answer::Kind::ok && !s.command_id.empty()) {
        auto row = tests::ledger_row(engine_->data_dir(), s.command_id);
        if (row && row->status == std::optional<std::string>("rejected")) {
          ++ledger_.figures.commands_rejected_after_restart;
          say("FAULT run command rejected after the restart: ", what, " ",
              row->resolution.value_or(""), present > 0 ? " (its prompt is in the chat)" : "");
          say("  journal of ", chat, ":\n", journal_summary(engine_->data_dir(), chat),
              logs_of(chat));
        }
      }
      if (s.kind != Answer::Kind::ok || present == 1) s.verified = true;
    }
  }
}

void Campaign::check_runs() {
  std::vector<AutomationRun> open;
  {
    std::lock_guard lock(ledger_.mutex);
    for (const auto& run : ledger_.runs)
      if (!run.done) open.push_back(run);
  }
  if (open.empty()) return;
  std::map<std::string, json::object> seen;
  auto all_settled = [&] {
    auto answer =
        engine_call("ListAutomationRuns", json::object{{"id", automation_id_}, {"limit", 1000000}});
    if (!answer.ok() || !answer.value.is_object()) return false;
    const auto* runs = answer.value.as_object().if_contains("runs");
    if (!runs || !runs->is_array()) return false;
    for (const auto& r : runs->as_array()) {
      if (r.is_object() && r.as_object().contains("id"))
        seen[std::string(r.at("id").as_string())] = r.as_object();
    }
    for (const auto& run : open) {
      auto found = seen.find(run.id);
      if (found == seen.end()) return false;
      const auto& status = found->second.at("status");
      if (status == "queued" || status == "running" || status == "awaitingInput") return false;
    }
    return true;
  };
  wait_until(all_settled, milliseconds(60000));
  for (const auto& run : open) {
    auto found = seen.find(run.id);
    std::lock_guard lock(ledger_.mutex);
    auto& kept = *std::find_if(ledger_.runs.begin(), ledger_.runs.end(),
                               [&](const AutomationRun& r) { return r.id == run.id; });
    if (found == seen.end()) {
      ++ledger_.figures.lost;
      say("FAULT lost: automation run ", run.id, " (round ", run.round, ") is not listed");
      kept.done = true;
      continue;
    }
    const json::object& r = found->second;
    const std::string status(r.at("status").as_string());
    if (status == "queued" || status == "running" || status == "awaitingInput") {
      ++ledger_.figures.runs_left_running;
      say("FAULT automation run left ", status, " a minute after the restart: ", run.id, " (round ",
          run.round, ") ", json::serialize(r));
      kept.done = true;
      continue;
    }
    kept.done = true;
    const std::string chat = run.chat.empty() && r.contains("chatId") && r.at("chatId").is_string()
                                 ? std::string(r.at("chatId").as_string())
                                 : run.chat;
    if (chat.empty()) continue;
    const ChatHolds holds = holds_of(port(), token(), chat);
    int users = 0;
    for (const auto& [text, n] : holds.entries) users += n;
    if (users > 1) {
      ++ledger_.figures.run_twice;
      say("FAULT run twice: automation run ", run.id, " chat ", chat, " holds ", users,
          " user entries");
    }
    const auto* error = r.if_contains("error");
    if (status == "failed" && error && *error == "Rovedizi restarted during the run" &&
        holds.reply_complete) {
      ++ledger_.figures.runs_against_their_turn;
      say("FAULT automation run settled against its turn: ", run.id, " (round ", run.round,
          ") failed as cut off though its chat ", chat, " holds the complete reply");
    }
  }
}

void Campaign::check_files_and_uploads() {
  std::lock_guard lock(ledger_.mutex);
  for (auto& [name, reg] : ledger_.files) {
    const std::string observed = file_text(project_ / name);
    const auto verdict = reg.judge(observed);
    if (verdict == Register::Verdict::lost) {
      ++ledger_.figures.lost;
      say("FAULT lost: workspace file ", name, " reads \"", observed, "\"");
    } else if (verdict == Register::Verdict::refused_but_done) {
      ++ledger_.figures.refused_but_done;
      say("FAULT refused-but-done: workspace file ", name, " reads \"", observed, "\"");
    }
    reg.rebase(observed);
  }
  for (const auto& upload : ledger_.uploads) {
    if (file_text(upload.path) != upload.bytes) {
      ++ledger_.figures.lost;
      say("FAULT lost: upload ", upload.path, fs::exists(upload.path) ? " differs" : " is gone");
    }
  }
  ledger_.uploads.erase(std::remove_if(ledger_.uploads.begin(), ledger_.uploads.end(),
                                       [](const Upload& u) { return !fs::exists(u.path); }),
                        ledger_.uploads.end());
}

void Campaign::check_worktrees() {
  // The start settles worktree steps a kill cut off before it says so.
  wait_until(
      [&] {
        return engine_->child().err().find("interrupted worktree steps") != std::string::npos;
      },
      milliseconds(20000));
  auto credit = engine_call("GetCommitCredit", nullptr);
  if (credit.ok() && credit.value.is_object()) {
    std::lock_guard lock(ledger_.mutex);
    const std::string observed = credit.value.at("enabled").as_bool() ? "true" : "false";
    const auto verdict = ledger_.commit_credit.judge(observed);
    if (verdict != Register::Verdict::kept) {
      ++(verdict == Register::Verdict::lost ? ledger_.figures.lost
                                            : ledger_.figures.refused_but_done);
      say("FAULT commit credit reads ", observed);
    }
    ledger_.commit_credit.rebase(observed);
  }
  const std::string listing = git({"worktree", "list", "--porcelain"});
  const std::string branches = git({"for-each-ref", "--format=%(refname)", "refs/heads/rovedizi/"});
  std::size_t at = 0;
  int stray = 0;
  while (at < branches.size()) {
    const std::size_t end = branches.find('\n', at);
    const std::string ref = branches.substr(at, end - at);
    at = end == std::string::npos ? branches.size() : end + 1;
    if (!ref.empty() && listing.find("branch " + ref) == std::string::npos) {
      ++stray;
      say("FAULT stray branch without a worktree: ", ref);
      git({"branch", "-D", ref.substr(std::string("refs/heads/").size())});
    }
  }
  std::lock_guard lock(ledger_.mutex);
  ledger_.figures.stray_branches += stray;
  for (auto& w : ledger_.worktrees) {
    // A name is given again once its worktree is gone (an automation run's worktree, say): a
    // worktree at the path on another branch is not this one.
    const auto listed = listing.find("worktree " + w.path + "\n");
    const auto on_branch = listed == std::string::npos
                               ? std::string::npos
                               : listing.find("branch refs/heads/" + w.branch + "\n", listed);
    const auto next = listing.find("\nworktree ", listed == std::string::npos ? 0 : listed + 1);
    const bool same =
        on_branch != std::string::npos && (next == std::string::npos || on_branch < next);
    struct stat folder {};
    std::error_code ec;
    // A worktree made at the path after the removal was answered (an automation run's) has its
    // ".git" file written after that.
    const auto made = fs::last_write_time(fs::path(w.path) / ".git", ec);
    const bool made_again = !ec && w.deleted_at && made > *w.deleted_at;
    const bool exists = ::stat(w.path.c_str(), &folder) == 0 && folder.st_ino == w.inode &&
                        (w.branch.empty() || same) && !made_again;
    if (!w.deleted && !exists) {
      ++ledger_.figures.lost;
      say("FAULT lost: worktree ", w.path, " is gone though nothing deleted it");
      w.deleted = Answer::Kind::ok;
    } else if (w.deleted == Answer::Kind::ok && exists) {
      ++ledger_.figures.lost;
      say("FAULT lost: worktree ", w.path, " deleted with an ok answer is still there");
      w.deleted.reset();
    } else if (w.deleted == Answer::Kind::refused && !exists) {
      ++ledger_.figures.refused_but_done;
      say("FAULT refused-but-done: worktree ", w.path, " is gone though its removal was refused");
    }
    if (w.deleted && w.deleted != Answer::Kind::ok && exists) w.deleted.reset();
  }
}

void Campaign::check_restart(bool final_check) {
  auto info = engine_call("EngineInfo", nullptr);
  if (info.ok() && info.value.is_object() && info.value.as_object().contains("deviceId")) {
    const std::string device(info.value.at("deviceId").as_string());
    if (device != device_id_) {
      ++ledger_.figures.device_changed;
      say("FAULT the device id changed from ", device_id_, " to ", device);
      device_id_ = device;
    }
  }
  check_chats();
  check_messages(final_check);
  check_runs();
  check_files_and_uploads();
  check_worktrees();
}

// Damage of the store of a killed engine, one way per start in turn.
struct Damage {
  const char* name;
  void (*apply)(const fs::path& data_dir);
};

void run_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
      say("  sql failed: ", sql, ": ", error ? error : "");
    sqlite3_free(error);
  }
  sqlite3_close(db);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const Damage kDamages[] = {
    {"registry snapshot row overwritten",
     [](const fs::path& data) {
       const fs::path file = tests::find_file(data, "docs.sqlite3");
       run_sql(file, "PRAGMA wal_checkpoint(TRUNCATE)");
       run_sql(file,
               "UPDATE snapshots SET bytes=CAST(randomblob(16)||substr(bytes,17) AS BLOB) WHERE "
               "doc_id='registry1'");
     }},
    {"docs.sqlite3 cut in half",
     [](const fs::path& data) {
       const fs::path file = tests::find_file(data, "docs.sqlite3");
       fs::resize_file(file, fs::file_size(file) / 2);
     }},
    {"docs.sqlite3 zeroed",
     [](const fs::path& data) {
       const fs::path file = tests::find_file(data, "docs.sqlite3");
       write_bytes(file, std::string(fs::file_size(file), '\0'));
     }},
    {"device-id replaced with garbage",
     [](const fs::path& data) {
       std::string garbage(36, '\0');
       std::mt19937 random(static_cast<unsigned>(fs::file_size(data / "device-id")));
       for (char& c : garbage) c = static_cast<char>(random());
       write_bytes(data / "device-id", garbage);
     }},
    {"device-id deleted", [](const fs::path& data) { fs::remove(data / "device-id"); }},
};

void Campaign::damaged_start(int n) {
  const Damage& damage = kDamages[n % std::size(kDamages)];
  say("damaged start ", n + 1, ": ", damage.name);
  kill_engine();
  // What the registry's write log holds: a chat or title it names must come back.
  const std::string write_log = file_text(tests::find_file(dir_.path() / "data", "registry1.log"));
  damage.apply(dir_.path() / "data");
  ++ledger_.figures.damaged_starts;
  if (!start_engine(std::string("after ") + damage.name)) return;
  auto info = engine_call("EngineInfo", nullptr);
  if (info.ok() && info.value.is_object() && info.value.as_object().contains("deviceId")) {
    const std::string device(info.value.at("deviceId").as_string());
    if (device != device_id_) {
      ++ledger_.figures.device_changed;
      say("FAULT the device id changed from ", device_id_, " to ", device, " after ", damage.name);
    }
  }
  auto listed = listed_chats(port(), token());
  if (!listed) {
    say("FAULT no chat listing after ", damage.name);
    return;
  }
  std::lock_guard lock(ledger_.mutex);
  int missing = 0;
  int titles = 0;
  for (auto& [id, chat] : ledger_.chats) {
    if (chat.gone || (chat.created != Answer::Kind::ok && !chat.listed_once)) continue;
    const auto found = listed->find(id);
    if (found == listed->end()) {
      // Only a chat record names the chat (a session row is no chat's).
      const std::string record = R"("kind":"chats","id":")" + id + '"';
      const bool logged = write_log.find(record) != std::string::npos;
      if (!logged) {
        ++ledger_.figures.chats_gone_with_the_store;
        say("  chat gone with the damaged store (its write log did not hold it): ", id);
      } else {
        ++missing;
        say("FAULT chat missing after ", damage.name, " though the write log holds it: ", id);
        say(lines_naming(write_log, record));
      }
      chat.gone = true;
      continue;
    }
    if (chat.title.judge(found->second.title) != Register::Verdict::kept) {
      const bool logged = write_log.find('"' + chat.title.initial + '"') != std::string::npos;
      if (!logged) {
        ++ledger_.figures.titles_gone_with_the_store;
        say("  title gone with the damaged store (its write log did not hold it): ", id, " reads ",
            found->second.title, " instead of ", chat.title.initial);
      } else {
        ++titles;
        say("FAULT title missing after ", damage.name, " though the write log holds it: ", id,
            " reads ", found->second.title, " instead of ", chat.title.initial);
      }
    }
    chat.title.rebase(found->second.title);
    chat.archived.rebase(found->second.archived);
  }
  ledger_.figures.chats_missing_after_damage += missing;
  ledger_.figures.titles_missing_after_damage += titles;
  say("  after ", damage.name, ": ", missing, " chats missing, ", titles, " titles missing");
  // The documents a damaged store lost take the messages sent before it out of the checks.
  if (std::string(damage.name).starts_with("docs") ||
      std::string(damage.name).starts_with("registry")) {
    for (auto& s : ledger_.sent) s.voided = true;
  }
}

std::string Campaign::kill_at_random_moment(std::mt19937_64& random) {
  const pid_t pid = engine_->child().pid();
  const int moment = static_cast<int>(random() % 10);
  auto kill_now = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  if (moment < 4) {
    // Anywhere in the clients' work.
    const int after = 150 + static_cast<int>(random() % 2500);
    std::this_thread::sleep_for(milliseconds(after));
    kill_now();
    return "random";
  }
  if (moment < 7) {
    // 0-20 ms after an answer of the kind drawn.
    static const char* kinds[] = {"createChat", "QueueMessage", "QueueCommand", "RunAutomation"};
    const std::string wanted = kinds[random() % 4];
    const int delay = static_cast<int>(random() % 21);
    std::this_thread::sleep_for(milliseconds(random() % 600));
    std::unique_lock lock(answers_mutex_);
    answers_.clear();
    const bool seen = answered_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(answers_.begin(), answers_.end(), wanted) != answers_.end();
    });
    lock.unlock();
    std::this_thread::sleep_for(milliseconds(delay));
    kill_now();
    return std::string(seen ? "" : "(none seen) ") + delay_text(delay) + " after " + wanted;
  }
  // In the last 50 ms of a turn: a message of the killer's own (noted as any client's), or an
  // automation run, watched until its reply shows complete.
  const int delay = static_cast<int>(random() % 51);
  auto chats = ledger_.live_chats();
  const bool by_automation = chats.empty() || random() % 3 == 0;
  std::string chat;
  std::atomic<bool> watching{false};
  if (by_automation) {
    auto answer = engine_call("RunAutomation", json::object{{"id", automation_id_}});
    if (answer.ok() && answer.value.is_object()) {
      const auto& first = answer.value.at("runs").as_array().front().as_object();
      AutomationRun run;
      run.id = std::string(first.at("id").as_string());
      if (const auto* c = first.if_contains("chatId"); c && c->is_string())
        chat = run.chat = std::string(c->as_string());
      run.round = round_;
      std::lock_guard lock(ledger_.mutex);
      ledger_.runs.push_back(run);
      ++ledger_.figures.acknowledged["RunAutomation"];
    }
  } else {
    chat = chats[random() % chats.size()];
  }
  if (chat.empty()) {
    kill_now();
    return "random (the run had no chat yet)";
  }
  std::thread watcher([&, chat] {
    kill_at_turn_end(port(), token(), chat, delay, watching, pid, std::chrono::seconds(20));
  });
  wait_until([&] { return watching.load(); }, milliseconds(5000));
  if (!by_automation) {
    Sent sent{chat,
              "turn-end message " + std::to_string(next_id_++),
              {},
              false,
              Answer::Kind::unanswered,
              round_};
    auto answer = engine_call("QueueMessage", json::object{{"chatId", chat}, {"text", sent.text}});
    sent.kind = answer.kind;
    note_send(chat, sent.text, answer.kind);
    std::lock_guard lock(ledger_.mutex);
    ledger_.sent.push_back(sent);
    if (answer.ok()) ++ledger_.figures.acknowledged["QueueMessage"];
  }
  watcher.join();
  const bool killed = !engine_->child().running();
  if (!killed) kill_now();
  return (killed ? "" : "(turn end not seen) ") + delay_text(delay) + " after a turn's end" +
         (by_automation ? " (automation run)" : " (message)");
}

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
    std::mt19937_64 round_random(options_.seed * 1000003u + static_cast<std::uint64_t>(round_));
    stopping_ = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < options_.clients; ++c)
      clients.emplace_back([this, c, seed = round_random()] { client_loop(c, seed); });
    const std::string moment = kill_at_random_moment(round_random);
    stopping_ = true;
    for (auto& t : clients) t.join();
    engine_->child().wait();
    ++ledger_.figures.kills;
    const std::string category = moment.find("turn's end") != std::string::npos ? "turn end"
                                 : moment.starts_with("random")                 ? "random"
                                                                                : "after an answer";
    ++ledger_.figures.kills_by_moment[category];
    say("round ", round_, ": killed ", moment);
    if (!start_engine("after kill " + std::to_string(round_))) return 3;
    check_restart(false);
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

}  // namespace
}  // namespace rovedizi::campaign

int main(int argc, char** argv) {
  rovedizi::campaign::Options options;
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
