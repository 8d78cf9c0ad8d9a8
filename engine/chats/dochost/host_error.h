#pragma once

// `HostError`: a failure of the document host's own work on a chat (its document, its page
// files, its outbox, handing a queued message to the sessions engine). Each case has one fixed
// text (`to_string`); a case caused by another part's error keeps that error in `cause` and
// shows its text after the case's own.

#include <string>
#include <system_error>
#include <variant>

#include "crdt/error.h"
#include "store/store_error.h"

namespace rovedizi::dochost {

struct HostError {
  enum class Case {
    DocumentHostGone,      // the host was destroyed while the work waited
    ChatDocumentClosed,    // the chat's document closed before its save
    SessionsNotWired,      // the host runs without a sessions engine
    WorktreesNotWired,     // the host runs without worktrees for runs that ask for one
    SnapshotImportFailed,  // stored snapshot bytes do not import; cause: CrdtError
    OutboxSeedFailed,      // the outbox's first history did not store; cause: DocsStoreError
    OutboxCoverFailed,     // the document's unsent range did not export; cause: CrdtError
    OutboxRowsUnwritten,   // queued outbox batches did not store; cause: DocsStoreError
    BatchWaiting,          // the batch waits behind a change not stored yet
    PersistTemporaryFile,  // a page file was not renamed into place or its folder not flushed;
                           // cause: std::error_code
    CommitNeedsText,       // a commit of a queued message's edit without its text or hash
    ImagesUploading,       // the message's images are still uploading; it stays queued
    AgentUpdatePending,    // the agent program is being updated; the message stays queued
    NoRunConfig,           // neither a live run nor an earlier one gives the turn's settings
  };
  using Cause =
      std::variant<std::monostate, crdt::CrdtError, store::DocsStoreError, std::error_code>;

  Case which;
  Cause cause;
};

std::string to_string(const HostError& error);

}  // namespace rovedizi::dochost
