// The checks after a restart: every promise of the ledger against what the engine holds now.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json.hpp>

#include "tests/campaign/campaign.h"
#include "tests/campaign/engine_reads.h"
#include "tests/testing/engine_process.h"

namespace rovedizi::campaign {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

}  // namespace

// Gathers, for a fault's report, the lines that name the chat from the log of the killed engine
// and of the one running now. Each log gives its first 25 such lines, cut to 300 characters.
std::string Campaign::logs_of(const std::string& chat) const {
  std::string out;
  auto lines_of = [&](const std::string& log, const char* which) {
    int n = 0;
    std::size_t at = 0;
    while (at < log.size() && n < 25) {
      // A last line without a newline gives npos, which min turns into the log's size; the next
      // start is then past the end and the loop stops.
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

// Compares each chat of the ledger with the engine's listing, then takes what the listing shows as
// the new starting point, so that the next restart is judged only by what was promised since.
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
      // Only a creation answered ok, or a chat an earlier restart showed, is a promise. An
      // unanswered creation that is not listed may simply never have been carried out.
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
    // From here on the chat counts as created, so the fault is reported once and a later
    // disappearance is a loss.
    if (chat.created == Answer::Kind::refused) {
      ++ledger_.figures.refused_but_done;
      say("FAULT refused-but-done: chat ", id, " was refused (", chat.refusal, ") yet is listed");
      chat.created = Answer::Kind::ok;
    }
    // This turns an unanswered creation that held into a promise: once shown after a restart, the
    // chat must be there after the next ones too.
    chat.listed_once = true;
    for (auto* reg : {&chat.title, &chat.archived}) {
      const std::string observed =
          reg == &chat.title ? found->second.title : found->second.archived;
      // Say the title was set to A (ok) and then to B (unanswered): A and B are both kept, as the
      // kill may have come before or after B took effect. The title from before A is lost.
      auto verdict = reg->judge(observed);
      // The engine's own title is not among the register's writes, so judge calls it lost. The
      // texts sent to the chat tell it from a real loss, but only while no rename was answered ok;
      // an acknowledged name must not give way to an automatic one.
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
      // Done for every verdict: a fault is not counted again at the next restart, and an
      // unanswered write is settled as held or not held.
      reg->rebase(observed);
    }
  }
}

// Looks for each message in its chat's transcript and queue and expects exactly one copy of those
// answered ok. Messages are grouped by chat so that one read serves all of a chat's messages; the
// ledger is unlocked while the engine is asked.
void Campaign::check_messages(bool all) {
  // By chat, the messages to look at: those not yet found as promised, or every one.
  std::map<std::string, std::vector<std::size_t>> by_chat;
  {
    std::lock_guard lock(ledger_.mutex);
    for (std::size_t i = 0; i < ledger_.sent.size(); ++i) {
      const Sent& s = ledger_.sent[i];
      // Skips messages from before a damaged store and chats whose transcript could not be read at
      // an earlier check.
      if (!s.voided && (all || !s.verified) && !unreadable_.contains(s.chat))
        by_chat[s.chat].push_back(i);
    }
  }
  for (const auto& [chat, indexes] : by_chat) {
    // A command answered ok is carried out once its chat is opened: its ledger row says so.
    ChatHolds holds;
    auto settled = [&] {
      holds = holds_of(port(), token(), chat);
      // True here only ends the waiting; the failed read is reported after it.
      if (!holds.read) return true;
      std::lock_guard lock(ledger_.mutex);
      for (std::size_t i : indexes) {
        const Sent& s = ledger_.sent[i];
        if (s.kind != Answer::Kind::ok) continue;
        // A message still in the queue is as good as one in the transcript: either shows that the
        // engine kept it.
        if (holds.entries[s.text] + holds.queued[s.text] == 0) return false;
        if (s.by_command && !s.command_id.empty()) {
          auto row = tests::ledger_row(engine_->data_dir(), s.command_id);
          // The prompt alone is not enough for a run command: its row must have a status too, or
          // the check below for a rejected command would come too early.
          if (!row || !row->status) return false;
        }
      }
      return true;
    };
    // Running out of time is no fault by itself. The last read stays in holds and is judged
    // message by message below.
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
      // With the kind set back to unanswered the message promises nothing more, so the final
      // check, which looks at every message, does not count it as lost again.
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
      // Has to come before the check for messages run twice: one entry with two complete replies
      // is a fault there, unless the journal shows a resumed turn. Two copies of the message
      // itself are never excused by this.
      if (present == 1 && holds.replies[s.text] > 1 && resumed(engine_->data_dir(), chat)) {
        // A turn cut off without its end is resumed by design, its reply complete or not: the
        // agent is asked to continue, and the mock answers in full again.
        ++ledger_.figures.resumed_after_complete;
        s.verified = true;
        continue;
      }
      // One entry in the transcript plus one in the queue makes 2: the message would be answered a
      // second time once the queue moves on.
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
      // A message without an ok answer may be there or not, so one look settles it. One answered
      // ok gets this far only with a single copy.
      if (s.kind != Answer::Kind::ok || present == 1) s.verified = true;
    }
  }
}

// Waits for the automation runs not yet dealt with to end, then judges each once. It works on a
// copy of them, so the ledger is not locked during the wait, which can last a minute.
void Campaign::check_runs() {
  std::vector<AutomationRun> open;
  {
    std::lock_guard lock(ledger_.mutex);
    for (const auto& run : ledger_.runs)
      if (!run.done) open.push_back(run);
  }
  if (open.empty()) return;
  // Filled anew by each poll: a run's newest state replaces the one before, and the states last
  // seen are what the loop below judges.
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
      // A run that is not listed yet keeps the wait going, so it is called lost only after the
      // whole minute.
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
    // The answer that started the run may have named no chat; then the one the engine lists for it
    // now is used.
    const std::string chat = run.chat.empty() && r.contains("chatId") && r.at("chatId").is_string()
                                 ? std::string(r.at("chatId").as_string())
                                 : run.chat;
    if (chat.empty()) continue;
    const ChatHolds holds = holds_of(port(), token(), chat);
    // Counted over all texts, so the same prompt entered twice gives 2, as do two different
    // prompts.
    int users = 0;
    for (const auto& [text, n] : holds.entries) users += n;
    if (users > 1) {
      ++ledger_.figures.run_twice;
      say("FAULT run twice: automation run ", run.id, " chat ", chat, " holds ", users,
          " user entries");
    }
    const auto* error = r.if_contains("error");
    // Being cut off by the kill is an allowed end for a run. It is a fault only when the chat
    // holds the complete reply, since the run's status then contradicts its own turn. The text
    // must match the engine's error word for word.
    if (status == "failed" && error && *error == "Rovedizi restarted during the run" &&
        holds.reply_complete) {
      ++ledger_.figures.runs_against_their_turn;
      say("FAULT automation run settled against its turn: ", run.id, " (round ", run.round,
          ") failed as cut off though its chat ", chat, " holds the complete reply");
    }
  }
}

// Reads files straight from disk, without asking the engine, and compares them byte for byte.
void Campaign::check_files_and_uploads() {
  std::lock_guard lock(ledger_.mutex);
  for (auto& [name, reg] : ledger_.files) {
    // A missing file reads as empty, so it is judged lost unless an empty text was the value
    // expected.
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
  // An upload that is gone leaves the ledger once reported, so it counts as one loss and not one
  // per restart.
  ledger_.uploads.erase(std::remove_if(ledger_.uploads.begin(), ledger_.uploads.end(),
                                       [](const Upload& u) { return !fs::exists(u.path); }),
                        ledger_.uploads.end());
}

void Campaign::check_worktrees() {
  // The start settles worktree steps a kill cut off before it says so.
  wait_until(
      [&] {
        // engine_ was made anew by this start, so the words cannot come from the log of the killed
        // engine.
        return engine_->child().err().find("interrupted worktree steps") != std::string::npos;
      },
      milliseconds(20000));
  auto credit = engine_call("GetCommitCredit", nullptr);
  if (credit.ok() && credit.value.is_object()) {
    std::lock_guard lock(ledger_.mutex);
    const std::string observed = credit.value.at("enabled").as_bool() ? "true" : "false";
    const auto verdict = ledger_.commit_credit.judge(observed);
    if (verdict != Register::Verdict::kept) {
      // The choice yields the counter itself, so the increment lands in the figure of the verdict:
      // lost, or refused-but-done.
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
    // On a last line without a newline, end is npos and substr takes the rest.
    const std::string ref = branches.substr(at, end - at);
    at = end == std::string::npos ? branches.size() : end + 1;
    if (!ref.empty() && listing.find("branch " + ref) == std::string::npos) {
      ++stray;
      say("FAULT stray branch without a worktree: ", ref);
      // Removed so that the next restart does not count it again. The prefix is cut off because
      // git branch takes the short name: refs/heads/rovedizi/x becomes rovedizi/x.
      git({"branch", "-D", ref.substr(std::string("refs/heads/").size())});
    }
  }
  std::lock_guard lock(ledger_.mutex);
  ledger_.figures.stray_branches += stray;
  for (auto& w : ledger_.worktrees) {
    // A name is given again once its worktree is gone (an automation run's worktree, say): a
    // worktree at the path on another branch is not this one.
    const auto listed = listing.find("worktree " + w.path + "\n");
    // The porcelain listing gives each worktree a block that opens with its path and names its
    // branch further down. The branch counts only if it stands before the next block opens;
    // otherwise it belongs to another worktree.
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
    // True only for the very worktree the ledger noted: the same folder by inode, on the noted
    // branch if there is one, and not made after the removal was answered. A path given again must
    // not pass for a removal that failed.
    const bool exists = ::stat(w.path.c_str(), &folder) == 0 && folder.st_ino == w.inode &&
                        (w.branch.empty() || same) && !made_again;
    // An unanswered removal matches none of these three cases: the kill may have come before or
    // after it, so the worktree may be there or gone.
    if (!w.deleted && !exists) {
      ++ledger_.figures.lost;
      say("FAULT lost: worktree ", w.path, " is gone though nothing deleted it");
      // Noted as deleted, so the loss is reported once.
      w.deleted = Answer::Kind::ok;
    } else if (w.deleted == Answer::Kind::ok && exists) {
      ++ledger_.figures.lost;
      say("FAULT lost: worktree ", w.path, " deleted with an ok answer is still there");
      w.deleted.reset();
    } else if (w.deleted == Answer::Kind::refused && !exists) {
      ++ledger_.figures.refused_but_done;
      say("FAULT refused-but-done: worktree ", w.path, " is gone though its removal was refused");
    }
    // A refused or unanswered removal that left the worktree in place is forgotten, so from the
    // next restart on its absence is a loss again.
    if (w.deleted && w.deleted != Answer::Kind::ok && exists) w.deleted.reset();
  }
}

// Runs after each start of a round and once more at the end. final_check reaches only
// check_messages, where it brings back messages already found and doubles the wait; the other
// checks are the same each time.
void Campaign::check_restart(bool final_check) {
  auto info = engine_call("EngineInfo", nullptr);
  if (info.ok() && info.value.is_object() && info.value.as_object().contains("deviceId")) {
    const std::string device(info.value.at("deviceId").as_string());
    if (device != device_id_) {
      ++ledger_.figures.device_changed;
      say("FAULT the device id changed from ", device_id_, " to ", device);
      // The new id becomes the expected one, so one change is counted once and not at every later
      // restart.
      device_id_ = device;
    }
  }
  check_chats();
  check_messages(final_check);
  check_runs();
  check_files_and_uploads();
  check_worktrees();
}

}  // namespace rovedizi::campaign
