// The calls the campaign's clients make until the round's kill, each noted in the ledger with
// what its answer promised.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/campaign/campaign.h"
#include "util/base64.h"

namespace rovedizi::campaign {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The chat config that createChat sends; the run request of a QueueCommand repeats its harness and
// sandbox, so both kinds of work run under the same settings.
json::object mock_config() {
  return json::object{{"harness", "mock"}, {"sandbox", "workspace-write"}};
}

}  // namespace

// A message or run sent to a chat unarchives it, and may give it its automatic title.
void Campaign::note_send(const std::string& chat_id, const std::string& text, Answer::Kind kind) {
  // A refusal is taken to have changed nothing. An unanswered send passes, since the engine may
  // have carried it out before the kill.
  if (kind == Answer::Kind::refused) return;
  std::lock_guard lock(ledger_.mutex);
  auto found = ledger_.chats.find(chat_id);
  if (found == ledger_.chats.end()) return;
  // Entered as unanswered even when the send was ok, so the ledger lists "live" as a value the
  // chat may now read without claiming an acknowledged archive write.
  found->second.archived.writes.push_back({"live", Answer::Kind::unanswered});
  found->second.prompts.insert(text);
}

// Counts only ok answers; refused and unanswered ones reach neither the figures nor the kill that
// waits for an answer. Every case of one_action calls it after the block holding ledger_.mutex has
// closed, and a new case should do the same.
void Campaign::note_answer(const std::string& method, Answer::Kind kind) {
  if (kind != Answer::Kind::ok) return;
  ledger_.acknowledged(method);
  {
    // The scope releases the lock before the notify, so a woken waiter can take the mutex at once.
    std::lock_guard lock(answers_mutex_);
    answers_.push_back(method);
  }
  answered_.notify_all();
}

// Makes one weighted random call and keeps its trace in the ledger. Calls that change something
// known beforehand are entered first as unanswered and take their real kind once the call returns,
// so a kill in between leaves an entry saying the change may or may not have happened.
// RunAutomation, CreateWorktree and uploads are entered only after an ok answer, which carries the
// id or path they are known by. The ledger lock is never held across a call, or the clients would
// wait for one another.
void Campaign::one_action(int client, std::mt19937_64& random, int& counter) {
  auto pick = [&](const std::vector<std::string>& from) {
    // Needs a list that is not empty: size() - 1 would wrap around for an empty one. The two
    // corrections of `kind` below see to that for each case that picks.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  // For example "k2-1-17": client 2, its first action of this loop, campaign-wide number 17. The
  // client's counter starts over with each client_loop, while next_id_ runs on, so no tag comes
  // twice in a campaign. Texts built from it are unique too, which lets holds_of count a message
  // by its text.
  const std::string tag = "k" + std::to_string(client) + "-" + std::to_string(++counter) + "-" +
                          std::to_string(next_id_++);
  auto own = ledger_.live_chats(client);
  auto any = ledger_.live_chats();
  // Weights of the kinds of call, in the order of the cases below.
  static const std::vector<int> weights = {3, 8, 4, 3, 2, 2, 1, 2, 2, 2, 1};
  // The weights add up to 30, so QueueMessage comes up in 8 of 30 draws and CreateWorktree in 1. A
  // new case needs its weight at the same position in the list.
  std::discrete_distribution<int> kinds(weights.begin(), weights.end());
  int kind = kinds(random);
  // A client without a chat of its own creates one, unless it drew a message, an automation run or
  // an upload. With no live chat at all, the message and the run turn into createChat as well, so
  // the first action on an empty ledger is createChat in 28 of 30 draws and an upload in the other
  // 2.
  if (own.empty() && kind != 1 && kind != 3 && kind != 8) kind = 0;
  if (any.empty() && (kind == 1 || kind == 3)) kind = 0;

  switch (kind) {
    case 0: {  // createChat
      const std::string id = "chat-" + tag;
      {
        // The chat goes in before the call, so one the engine stored just before a kill is known
        // to the ledger. The start values "null" and "live" are the words listed_chats gives for a
        // chat with no title and no archived flag.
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
      // The chat may belong to another client, so several clients can write to one chat at the
      // same time.
      Sent sent{pick(any), "message " + tag, {}, false, Answer::Kind::unanswered, round_};
      std::size_t at;
      {
        std::lock_guard lock(ledger_.mutex);
        // The place is kept instead of a reference, because another client's push_back may move
        // the elements while the call is out. This holds as long as nothing is taken out of `sent`
        // while clients run.
        at = ledger_.sent.size();
        ledger_.sent.push_back(sent);
      }
      auto answer =
          engine_call("QueueMessage", json::object{{"chatId", sent.chat}, {"text", sent.text}});
      // An ok answer that is no object is entered as refused, so the message is not expected in
      // the chat and note_answer does not count it.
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
      // Only the client's own chats get runs. The `true` marks the entry as a command, where a
      // queued message has `false`.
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
      // Without an ok answer there is no run id to look for later, so nothing is entered. Of the
      // runs in the answer, the first alone is recorded.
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
          // Locked only now, with the run fully built, and released before note_answer.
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
        // The write is appended in the order this client sends it. Titles are renamed by the
        // chat's owner alone, and a client makes one call at a time, so the order of the entries
        // is the order of the calls.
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
        // The index is needed here: note_send of another client may append a "live" write to this
        // chat during the call, and the last entry would then be the wrong one to settle.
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
      // An unanswered creation leaves no entry, since its path is not known.
      auto answer = engine_call("CreateWorktree",
                                json::object{{"repoPath", repo_.string()}, {"branch", "main"}});
      if (answer.ok() && answer.value.is_object() && answer.value.as_object().contains("path")) {
        std::lock_guard lock(ledger_.mutex);
        // A name is given again once its worktree is gone: the new worktree takes its place.
        const std::string path(answer.value.at("path").as_string());
        std::erase_if(ledger_.worktrees, [&](const Worktree& w) { return w.path == path; });
        const auto* branch = answer.value.as_object().if_contains("branch");
        // The inode tells this folder from an earlier or later one of the same path. The struct is
        // zeroed so that st_ino has a value even when stat fails.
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
      // The entry is found again by its folder once the answer is in, never by its place in
      // the list: a CreateWorktree answered meanwhile may drop an entry it replaces and move the
      // others.
      std::string path;
      ino_t inode = 0;
      {
        std::lock_guard lock(ledger_.mutex);
        Worktree* chosen = nullptr;
        for (auto& w : ledger_.worktrees) {
          // Each match replaces the one before, so the last entry still standing is chosen.
          // `deleted` holds a value from the first attempt on, even a refused one, so a worktree
          // is not chosen twice.
          if (!w.deleted && fs::exists(w.path)) chosen = &w;
        }
        if (!chosen) break;
        // Marked under the same lock as the choice, so no other client can pick this worktree
        // meanwhile.
        chosen->deleted = Answer::Kind::unanswered;
        // Copied out because `chosen` points into the vector and may dangle once the lock is
        // released.
        path = chosen->path;
        inode = chosen->inode;
      }
      auto answer = engine_call("DeleteWorktree",
                                json::object{{"repoPath", repo_.string()}, {"worktreePath", path}});
      {
        std::lock_guard lock(ledger_.mutex);
        // None when the removal was done and a CreateWorktree answered since gave the name again:
        // the new worktree took the entry's place.
        const auto found = std::find_if(
            ledger_.worktrees.begin(), ledger_.worktrees.end(), [&](const Worktree& w) {
              return w.path == path && w.inode == inode && w.deleted == Answer::Kind::unanswered;
            });
        if (found != ledger_.worktrees.end()) {
          found->deleted = answer.kind;
          // Taken from the clock of file times, so it can be compared with the times of files on
          // disk.
          if (answer.ok()) found->deleted_at = fs::file_time_type::clock::now();
        }
      }
      note_answer("DeleteWorktree", answer.kind);
      break;
    }
    case 8: {  // an upload: a chunk and its commit
      const std::string id = "upload-" + tag;
      // The tag makes the content unique and the random tail varies the size: for tag "k2-1-17" it
      // is 16 bytes plus 0 to 3999 of 'u'.
      const std::string bytes = "bytes of " + tag + std::string(random() % 4000, 'u');
      auto chunk = engine_call(
          "UploadChunk", json::object{{"uploadId", id}, {"data", util::base64_encode(bytes)}});
      // Without its chunk there is nothing to commit, and the ledger gets no entry.
      if (!chunk.ok()) break;
      auto answer =
          engine_call("UploadCommit", json::object{{"uploadId", id}, {"fileName", tag + ".bin"}});
      if (answer.ok() && answer.value.is_object() && answer.value.as_object().contains("path")) {
        std::lock_guard lock(ledger_.mutex);
        // Path and bytes are kept together, so the file can later be compared with what was sent.
        ledger_.uploads.push_back(Upload{std::string(answer.value.at("path").as_string()), bytes});
      }
      note_answer("UploadCommit", answer.kind);
      break;
    }
    case 9: {  // WriteWorkspaceFile: the client's own file, read first for its hash
      const std::string chat = pick(own);
      // One file per client, and every chat is created with the project folder as its cwd, so the
      // ledger keys the writes by file name whichever own chat is picked. No other client writes
      // this file between the read and the save.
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
      // The call can be answered ok without the text being saved; only the status "written" counts
      // as a write, and anything else is entered as refused.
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
      // A single writer keeps the entries in the order of the calls. For the other clients this
      // draw passes without a call.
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

// Runs on one client's behalf with its own generator, so threads share no random state. The same
// seed gives the same sequence of numbers, but the actions also depend on which chats are live by
// then.
void Campaign::client_loop(int client, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  int counter = 0;
  // Looked at between actions only: a call under way is finished or given up first, which `call`
  // bounds at about 60 s.
  while (!stopping_) {
    one_action(client, random, counter);
    // A pause of 0 to 39 ms spreads the clients' calls against each other.
    std::this_thread::sleep_for(milliseconds(random() % 40));
  }
}

}  // namespace rovedizi::campaign
