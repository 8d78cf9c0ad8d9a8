#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crdt/doc_error.h"
#include "crdt/document.h"

namespace rovedizi::chat_doc {

// Names of the four root containers of a chat document.
inline constexpr std::string_view kMetaRoot = "meta";
inline constexpr std::string_view kMessagesRoot = "messages";
inline constexpr std::string_view kCommandsRoot = "commands";
inline constexpr std::string_view kQueueRoot = "queue";

// The write lock of a chat document (a BasicLockable for std::lock_guard). While it is held,
// the document's subscriber calls caused on the holding thread wait, and they run once it is
// released: a subscriber may then take the lock itself (to edit the queue, to import) without
// deadlocking on the thread that holds it.
class WriteLock {
 public:
  explicit WriteLock(crdt::Document& document) : document_(document) {}
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  void lock() {
    mutex_.lock();
    hold_ = document_.hold_notifications();
  }
  void unlock() {
    crdt::NotificationHold hold = std::move(hold_);
    mutex_.unlock();
    hold.release();
  }

 private:
  crdt::Document& document_;
  std::mutex mutex_;
  crdt::NotificationHold hold_;  // guarded by mutex_
};

// The handle of one open chat document: the CRDT document (auto-commit mode) and a write lock.
// Shared by reference (std::shared_ptr) between the tasks that use the chat. The write lock
// guards no data: it serialises operations that read the document and then change it on the
// strength of what they read (the queue operations) and update imports. Single document calls
// are synchronised inside the CRDT layer, so reads need no lock.
class ChatDoc {
 public:
  ChatDoc() = default;
  explicit ChatDoc(crdt::PeerId peer) : document_(peer) {}
  ChatDoc(const ChatDoc&) = delete;
  ChatDoc& operator=(const ChatDoc&) = delete;

  crdt::Document& document() { return document_; }
  WriteLock& write_lock() { return write_lock_; }

  crdt::MapHandle meta() { return document_.get_map(kMetaRoot); }
  crdt::ListHandle messages() { return document_.get_list(kMessagesRoot); }
  crdt::ListHandle commands() { return document_.get_list(kCommandsRoot); }
  crdt::MovableListHandle queue() { return document_.get_movable_list(kQueueRoot); }

 private:
  crdt::Document document_;
  WriteLock write_lock_{document_};
};

using ChatDocPtr = std::shared_ptr<ChatDoc>;

}  // namespace rovedizi::chat_doc
