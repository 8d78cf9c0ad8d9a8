/*
 * Turns a migration error into one line of text. The case alone picks the form: a fixed sentence,
 * a fixed prefix followed by a detail, or the lower error's own text. That lower text comes from
 * whichever alternative the cause holds, so a cause attached to a fixed-sentence case never shows.
 * The tests compare many of these strings word for word.
 */
#include "engine/chats/chat_sync/migration_error.h"

#include "engine/chats/chat_sync/edge_requests.h"

namespace rovedizi::chat_sync {

namespace {

std::string cause_text(const MigrationError::Cause& cause) {
  if (const auto* crdt = std::get_if<crdt::CrdtError>(&cause)) return crdt->message();
  if (const auto* doc = std::get_if<crdt::DocError>(&cause)) return doc->message();
  // The client's own text, without its kind's prefix.
  if (const auto* client = std::get_if<sync::ChatClientError>(&cause)) return client->detail();
  if (const auto* store = std::get_if<store::DocsStoreError>(&cause)) return store->message();
  if (const auto* host = std::get_if<engine::EngineError>(&cause)) return engine::to_string(*host);
  if (const auto* edge = std::get_if<dochost::EdgeFailure>(&cause)) return to_string(*edge);
  // Reached when the cause is empty (monostate), and also by a new alternative of the variant
  // until it gets a branch above.
  return {};
}

}  // namespace

std::string to_string(const MigrationError& error) {
  using Case = MigrationError::Case;
  switch (error.which) {
    case Case::HostGone:
      return "document host gone";
    case Case::NoEdge:
      return "offline: no edge configured";
    case Case::NoToken:
      // With no cause set, the text ends right after the colon and space.
      return "access token temporarily unavailable: " + cause_text(error.cause);
    case Case::CheckpointUnsent:
      return "seed checkpoint POST: " + cause_text(error.cause);
    case Case::CheckpointRefused:
      // The one case that reads `status`: 503 gives "seed checkpoint HTTP 503 Service
      // Unavailable".
      return "seed checkpoint HTTP " + row_status_text(error.status);
    case Case::ChatActive:
      return "chat became active mid-seed; aborted before flip";
    case Case::DocAdvanced:
      return "doc advanced mid-seed; aborted before flip";
    case Case::NoRegistryReplica:
      return "no workspace host";
    case Case::RowVanished:
      return "chat row vanished during seed";
    case Case::NotConverged:
      return "recovery deferred: remote history has not converged";
    case Case::GainedEntries:
      return "doc gained entries mid-salvage; aborted";
    case Case::HostClosing:
      return "the document host is closing";
    // The lower part's error is the whole text.
    case Case::TranscriptUncopied:
    // These cases add no prefix, so without a cause the result is an empty string.
    case Case::SeedUnexported:
    case Case::SignedOut:
    case Case::NotAdmitted:
    case Case::SeedUnsaved:
    case Case::StoreUnread:
    case Case::ScratchUnread:
    case Case::TranscriptUnread:
    case Case::ChatUnopened:
    case Case::MessageUnwritten:
      return cause_text(error.cause);
  }
  // Every enumerator returns inside the switch; only a value outside the enum gets here. With no
  // default label, compilers can warn when a new case is left out.
  return "chat migration failed";
}

}  // namespace rovedizi::chat_sync
