#pragma once

// The kill campaign's ledger: each call's answer, and what the answers promised of the chats,
// messages, runs, files, uploads and worktrees a restarted engine must hold, with the figures
// the campaign closes its log with. The clients' threads and the checks share it under its
// mutex.

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace rovedizi::campaign {

// A call's answer: ok, refused by the engine, or unanswered (the connection failed or closed
// before the answer: the kill).

struct Answer {
  enum class Kind { ok, refused, unanswered };
  Kind kind = Kind::unanswered;
  boost::json::value value;
  std::string error;
  bool ok() const { return kind == Kind::ok; }
};

inline const char* kind_name(Answer::Kind kind) {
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
  std::optional<std::filesystem::file_time_type> deleted_at =
      {};  // when its removal was answered ok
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

}  // namespace rovedizi::campaign
