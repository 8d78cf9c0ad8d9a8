/*
 * Turns a HostError into the one line of text that callers show or log. The case picks a fixed
 * phrase, and the cases that wrap another part's error add that error's own message through the
 * helper below.
 */
#include "engine/chats/dochost/host_error.h"

namespace rovedizi::dochost {

namespace {

// Tries each alternative of the variant in turn. With no cause set the result is empty, so
// SnapshotImportFailed then reads "snapshot import failed: " with nothing after the colon.
std::string cause_text(const HostError::Cause& cause) {
  if (const auto* crdt = std::get_if<crdt::CrdtError>(&cause)) return crdt->message();
  if (const auto* store = std::get_if<store::DocsStoreError>(&cause)) return store->message();
  if (const auto* io = std::get_if<std::error_code>(&cause)) return io->message();
  return {};
}

}  // namespace

std::string to_string(const HostError& error) {
  using Case = HostError::Case;
  switch (error.which) {
    case Case::DocumentHostGone:
      return "document host gone";
    case Case::ChatDocumentClosed:
      return "chat document closed";
    case Case::SessionsNotWired:
      return "sessions engine not wired";
    case Case::WorktreesNotWired:
      return "repos engine not wired";
    case Case::SnapshotImportFailed:
      return "snapshot import failed: " + cause_text(error.cause);
    case Case::OutboxSeedFailed:
      return "chat outbox write failed: " + cause_text(error.cause);
    case Case::OutboxCoverFailed:
      return "chat outbox write failed: outbox cover export: " + cause_text(error.cause);
    // The one case without a phrase of its own: the store's message is the whole text, and an
    // empty cause gives an empty string.
    case Case::OutboxRowsUnwritten:
      return cause_text(error.cause);
    case Case::BatchWaiting:
      return "batch waits behind an unstored change";
    case Case::PersistTemporaryFile:
      return "failed to persist temporary file: " + cause_text(error.cause);
    case Case::CommitNeedsText:
      return "commit requires text and expectedTextHash";
    case Case::ImagesUploading:
      return "this message's images are still uploading";
    case Case::AgentUpdatePending:
      return "agent update pending; the message remains queued";
    case Case::NoRunConfig:
      return "no live run and no prior run config";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers that warn
  // about switches can point out a newly added case.
  return "document host failure";
}

}  // namespace rovedizi::dochost
