/*
 * Finds attachment references whose upload has not landed yet and keeps retrying the chats that
 * wait for them. References are collected from commands and queued messages, then checked against
 * files in the upload cache. One task per chat sleeps, runs the command pass and the
 * queued-message sender again, and ends once nothing waits or the chat's entry is gone. The host's
 * attachment-wait set keeps a second task from starting for the same chat.
 */
#include "engine/chats/dochost/pending_uploads.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/chats/dochost/command_drain.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/queued_send.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::dochost {

namespace asio = boost::asio;
using chat_doc::SessionCommandPayload;

namespace {

constexpr auto kAttachmentRetry = std::chrono::seconds(30);

// Keeps first-seen order and drops duplicates, so a reference named both in a message's list and
// in its text is checked once. Ordinary file paths are ignored.
void add_pending(std::vector<std::string>& out, std::string_view text) {
  if (text.starts_with(kPendingPrefix) && std::find(out.begin(), out.end(), text) == out.end()) {
    out.emplace_back(text);
  }
}

// A reference that does not parse has no landed path, so it stays in the result and counts as
// still waiting.
std::vector<std::string> unlanded(const UploadCache& cache, std::vector<std::string> refs) {
  std::erase_if(refs, [&](const std::string& r) { return landed_pending_upload(cache, r); });
  return refs;
}

// Leaves the chat's entry in the attachment-wait set however the task ends.
struct WaitSlot {
  DocHost& host;
  std::string chat_id;
  ~WaitSlot() { host.attachment_waits().erase(chat_id); }
};

// The entry is held strongly only during a round, never through the sleep, so this task does not
// keep a chat open; once the entry is gone the task ends.
asio::awaitable<void> attachment_wait(DocHost& host, std::string chat_id,
                                      std::weak_ptr<OpenChatDoc> weak) {
  WaitSlot slot{host, chat_id};
  asio::steady_timer timer(host.executor());
  for (;;) {
    timer.expires_after(kAttachmentRetry);
    co_await timer.async_wait(asio::use_awaitable);
    auto entry = weak.lock();
    if (!entry) co_return;
    const bool waiting = co_await has_unlanded_attachments(host, entry);
    // Also when everything landed during the sleep: the held work goes on now.
    co_await execute_queued_command(host, entry, false);
    co_await send_queued_row(host, entry);
    if (!waiting) co_return;
    const bool unlanded = co_await has_unlanded_attachments(host, entry);
    if (!unlanded) co_return;
  }
}

}  // namespace

std::vector<std::string> pending_attachment_uploads(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto newline = text.find('\n');
    std::string_view line = util::trim_start(text.substr(0, newline));
    if (line.starts_with("- ")) add_pending(out, util::trim(line.substr(2)));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return out;
}

std::optional<std::filesystem::path> landed_pending_upload(const UploadCache& cache,
                                                           std::string_view reference) {
  auto ref = chat_doc::parse_pending_upload(reference);
  if (!ref) return std::nullopt;
  return cache.landed(ref->upload_id, ref->file_name);
}

// A run is judged by its attachment list and a steer by the lines of its prompt; other kinds of
// command never wait for uploads.
std::vector<std::string> command_pending_uploads(const UploadCache* cache,
                                                 const chat_doc::SessionCommandEntry& command) {
  if (!cache) return {};
  std::vector<std::string> refs;
  if (const auto* run = std::get_if<SessionCommandPayload::Run>(&command.payload.value)) {
    for (const auto& a : run->request.attachments) add_pending(refs, a);
  } else if (const auto* steer =
                 std::get_if<SessionCommandPayload::Steer>(&command.payload.value)) {
    refs = pending_attachment_uploads(steer->prompt);
  }
  return unlanded(*cache, std::move(refs));
}

std::vector<std::string> queued_message_pending_uploads(const UploadCache* cache,
                                                        const chat_doc::QueuedMessage& message) {
  if (!cache) return {};
  std::vector<std::string> refs;
  for (const auto& a : message.attachments) add_pending(refs, a);
  for (const auto& r : pending_attachment_uploads(message.text)) add_pending(refs, r);
  return unlanded(*cache, std::move(refs));
}

// The attachment list drives the work: each landed entry is replaced everywhere in the text, then
// in the list itself. Entries that have not landed stay as they are.
void resolve_landed_uploads(const UploadCache* cache, std::string& text,
                            std::vector<std::string>& attachments) {
  if (!cache) return;
  for (auto& a : attachments) {
    auto path = landed_pending_upload(*cache, a);
    if (!path) continue;
    const std::string local = path->string();
    // The search goes on after the inserted path, so the replacement is never scanned again and
    // the loop ends even if the path contained the reference.
    for (auto at = text.find(a); at != std::string::npos; at = text.find(a, at + local.size())) {
      text.replace(at, a.size(), local);
    }
    a = local;
  }
}

// The document is read here, before the pool job starts; the job works on its own copies and never
// touches the document. Commands that cannot be read count as none, and only the front of the
// queue is looked at.
asio::awaitable<bool> has_unlanded_attachments(DocHost& host, OpenChatDocPtr entry) {
  auto cache = host.uploads();
  if (!cache) co_return false;
  std::vector<chat_doc::SessionCommandEntry> pending;
  if (auto commands = chat_doc::schema::read_commands(*entry->doc)) {
    for (auto& c : *commands) {
      if (c.status == chat_doc::SessionCommandStatus::Pending) pending.push_back(std::move(c));
    }
  }
  std::optional<chat_doc::QueuedMessage> head;
  if (auto queue = chat_doc::schema::read_queue(*entry->doc); !queue.empty()) {
    head = std::move(queue.front());
  }
  auto store = host.store();
  auto check = [cache, store, pending, head] {
    for (const auto& c : pending) {
      auto processed = store->command_processed(c.id);
      // A command the ledger already has will not run again, even if the document still shows it
      // as pending, so its uploads hold nothing up. If the ledger cannot be read, the uploads are
      // checked anyway.
      if (processed && *processed) continue;
      if (!command_pending_uploads(cache.get(), c).empty()) return true;
    }
    return head && !queued_message_pending_uploads(cache.get(), *head).empty();
  };
  co_return co_await util::run_blocking(check);
}

void schedule_attachment_wait(DocHost& host, const OpenChatDocPtr& entry) {
  // The insert is both the test and the claim: it fails when the chat already has a task.
  if (!host.attachment_waits().insert(entry->chat_id).second) return;
  std::weak_ptr<OpenChatDoc> weak = entry;
  // A task that was not started never reaches its WaitSlot, so the claim is given back here;
  // otherwise the chat could not get another wait task.
  if (host.tracker().spawn(attachment_wait(host, entry->chat_id, weak), "attachment wait") == 0) {
    host.attachment_waits().erase(entry->chat_id);
  }
}

}  // namespace rovedizi::dochost
