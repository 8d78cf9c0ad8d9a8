/*
 * Declares the records sent back by the workspace, diff and search calls, shaped so that a generic
 * writer can turn them into JSON. `Omitted` drops the key when it holds no value, where other
 * fields are written even at zero, false or empty. Results with several outcomes are variants
 * whose alternatives carry a `tag_key` and `tag`, written ahead of the fields. The describe lists
 * at the end decide which fields are written and in what order, independent of the struct layout.
 */
#pragma once

// Results of the checkout diff, workspace read, listing, mutation, change stream and search
// methods, and the items of WatchTransfers.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/wire_words.h"
#include "engine/wire/rpc_types/workspace_params.h"

namespace rovedizi::rpc_types {

using EntryKind = WorkspaceEntryKind;
using Time = std::chrono::system_clock::time_point;

// Checkout diffs.

enum class DiffFileStatus { added, copied, deleted, renamed, unmerged, modified };
// `word_of` uses the enum value as an index into this list, so both must keep the same order; a
// value past the end would give an empty word.
ROVEDIZI_WIRE_WORDS(DiffFileStatus, "added", "copied", "deleted", "renamed", "unmerged", "modified")

// git's name-status letter: A, C, D, R, U, and every other letter is a modification.
DiffFileStatus diff_file_status(char letter);

struct CheckoutDiffFile {
  std::string path;
  // Present for a rename, such as "a" when `path` is "b"; without a value the key is left out
  // rather than written as null.
  Omitted<std::string> oldPath;
  DiffFileStatus status = DiffFileStatus::modified;
  // Full 32-bit range: 4294967295 is written as that number, not as a negative one.
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool binary = false;
};

// GetCheckoutDiff; WatchCheckoutDiffs items are arrays of these.
struct CheckoutDiff {
  std::string checkoutId;
  std::string deviceId;
  std::string cwd;
  std::string patch;
  std::vector<CheckoutDiffFile> files;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool truncated = false;
  std::string checksum;
  // Written as UTC text, for example "2026-05-06T00:00:01Z".
  Time updatedAt;
};

struct CheckoutFileDiffText {
  std::string diffChecksum;
  // Old and new sides are independent: an added file can carry only `newText` and
  // `newContentHash`, and a stale answer can carry none of the four.
  Omitted<std::string> oldText;
  Omitted<std::string> newText;
  Omitted<std::string> oldContentHash;
  Omitted<std::string> newContentHash;
  bool binary = false;
  bool truncated = false;
  bool stale = false;
};

// Workspace reads and listings.

enum class TextEncoding { utf8, utf8Bom, binary, unsupported };
// Wider than `SaveEncoding`: binary and unsupported can be reported by a read but are not accepted
// as words in a save request.
ROVEDIZI_WIRE_WORDS(TextEncoding, "utf8", "utf8Bom", "binary", "unsupported")

enum class LineEnding { lf, crlf, mixed, none };
// mixed and none describe what was found; a save request accepts only lf or crlf, so these two
// cannot be passed back as they are.
ROVEDIZI_WIRE_WORDS(LineEnding, "lf", "crlf", "mixed", "none")

enum class ReadOnlyReason {
  binary,
  unsupportedEncoding,
  mixedLineEndings,
  symlink,
  tooLarge,
  permissionDenied,
  notRegularFile,
  outsideWorkspace
};
// The words must follow the enumerators one for one. A missing word at the end would still compile
// and show up only as an empty string on the wire.
ROVEDIZI_WIRE_WORDS(ReadOnlyReason, "binary", "unsupportedEncoding", "mixedLineEndings", "symlink",
                    "tooLarge", "permissionDenied", "notRegularFile", "outsideWorkspace")

struct MutationCapabilities {
  bool moveEntry = false;
  bool deleteEntry = false;
};

struct DirectoryEntry {
  // Comes first in the JSON when set. Move and delete requests carry an `expectedSourceRevision`
  // as their matching field.
  Omitted<std::string> mutationRevision;
  std::string path;
  std::string name;
  EntryKind kind = EntryKind::file;
  // Left out when unknown, so a reader can tell "no size" from a size of 0.
  Omitted<std::uint64_t> size;
  Omitted<Time> modifiedAt;
  bool ignored = false;
  bool readOnly = false;
};

struct ListWorkspaceDirectoryResult {
  Omitted<std::string> checkoutId;
  // When set, both flags are written, false included; when empty, the whole object is left out.
  Omitted<MutationCapabilities> mutationCapabilities;
  std::string directory;
  std::vector<DirectoryEntry> entries;
  Omitted<std::string> nextCursor;
  bool truncated = false;
};

struct ReadWorkspaceFileResult {
  std::string checkoutId;
  std::string path;
  // May be absent while `size` and `encoding` are still written, as in a binary file's result.
  Omitted<std::string> text;
  Omitted<std::string> contentHash;
  std::uint64_t size = 0;
  Omitted<Time> modifiedAt;
  TextEncoding encoding = TextEncoding::utf8;
  Omitted<LineEnding> lineEnding;
  Omitted<ReadOnlyReason> readOnlyReason;
  bool truncated = false;
};

struct ReadWorkspaceImageResult {
  std::string checkoutId;
  std::string contentHash;
  std::string mimeType;
  std::string data;  // this chunk, already in standard Base64
  // Counts decoded bytes, not Base64 characters: "AAE=" is four characters but two bytes, so a
  // first and final chunk holding it has `nextOffset` 2.
  std::uint64_t nextOffset = 0;
  std::uint64_t size = 0;
  bool done = false;
};

struct AttachmentChunk {
  std::string name;
  std::string mimeType;
  std::string data;  // this chunk, already in standard Base64
  std::uint64_t nextOffset = 0;
  // This record has no total size, so `done` is what marks the last chunk, even when `data` is
  // empty.
  bool done = false;
};

// Workspace mutations and changes.

enum class WriteConflictReason { changed, deleted, replaced, notRegularFile };
ROVEDIZI_WIRE_WORDS(WriteConflictReason, "changed", "deleted", "replaced", "notRegularFile")

enum class MutationRejectReason {
  invalidPath,
  workspaceChanged,
  sourceMissing,
  sourceChanged,
  destinationExists,
  invalidDestination,
  permissionDenied,
  unsupported,
  busy,
  partialFailure
};
// Words in the enum's order; add a reason at the same position in both lists.
ROVEDIZI_WIRE_WORDS(MutationRejectReason, "invalidPath", "workspaceChanged", "sourceMissing",
                    "sourceChanged", "destinationExists", "invalidDestination", "permissionDenied",
                    "unsupported", "busy", "partialFailure")

enum class ChangeKind { created, modified, removed, renamed };
ROVEDIZI_WIRE_WORDS(ChangeKind, "created", "modified", "removed", "renamed")

struct WrittenFile {
  std::string path;
  std::string contentHash;
  std::uint64_t size = 0;
  Omitted<Time> modifiedAt;
};

struct WriteWritten {
  static constexpr std::string_view tag_key = "status";
  static constexpr std::string_view tag = "written";
  // Nested under a `file` key beside the status, whereas a conflict's fields stand directly beside
  // it.
  WrittenFile file;
};

struct WriteConflict {
  // Shares its key with `WriteWritten`, so a client reads `status` first and then knows which
  // other fields to expect.
  static constexpr std::string_view tag_key = "status";
  static constexpr std::string_view tag = "conflict";
  WriteConflictReason reason = WriteConflictReason::changed;
  Omitted<std::string> currentContentHash;
  Omitted<Time> currentModifiedAt;
};

using WriteWorkspaceFileResult = std::variant<WriteWritten, WriteConflict>;

struct WorkspaceChange {
  // Omitted when the change has no operation to name, for example `{"kind":"removed","path":"p"}`.
  Omitted<std::string> operationId;
  ChangeKind kind = ChangeKind::modified;
  std::string path;
  // For a rename, `path` holds the new name and this the former one.
  Omitted<std::string> oldPath;
};

struct MutationApplied {
  static constexpr std::string_view tag_key = "status";
  static constexpr std::string_view tag = "applied";
  std::string operationId;
  std::string checkoutId;
  WorkspaceChange change;
  // Left out when no entry is set, as in the tested removal; the tested rename supplies one.
  Omitted<DirectoryEntry> entry;
};

struct MutationRejected {
  static constexpr std::string_view tag_key = "status";
  static constexpr std::string_view tag = "rejected";
  std::string operationId;
  MutationRejectReason reason = MutationRejectReason::unsupported;
  std::string message;
};

// MoveWorkspaceEntry and DeleteWorkspaceEntry.
using WorkspaceMutationResult = std::variant<MutationApplied, MutationRejected>;

// One item of the WatchWorkspaceFiles stream.
struct WorkspaceChangeBatch {
  std::uint64_t sequence = 0;
  bool resyncRequired = false;
  std::vector<WorkspaceChange> changes;
};

// Workspace search.

struct WorkspaceFileHit {
  std::string path;
  std::string name;
  EntryKind kind = EntryKind::file;
  // Signed, so negative scores such as -7 are valid and written as they are.
  std::int64_t score = 0;
};

struct ContentMatch {
  std::string path;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string preview;
  // The end is exclusive: for "foo foo" the two matches are [0,3] and [4,7]. Each pair is written
  // as a two-element array, not as an object with named keys.
  std::vector<std::array<std::uint32_t, 2>> ranges;  // [start, end] within preview
};

struct SearchWorkspaceContentResult {
  std::vector<ContentMatch> matches;
  bool truncated = false;
  bool indexing = false;
};

enum class SearchIndexState { building, ready };
ROVEDIZI_WIRE_WORDS(SearchIndexState, "building", "ready")

struct WarmWorkspaceSearchResult {
  SearchIndexState state = SearchIndexState::building;
};

// The order in each list is the key order in the JSON, which the tests compare as text. The tag
// members are not listed, because the writer takes them from the static constants. A member
// missing from its list would compile but never be written.
BOOST_DESCRIBE_STRUCT(CheckoutDiffFile, (), (path, oldPath, status, additions, deletions, binary))
// One WatchTransfers item element: an upload on its way to another device.
struct Transfer {
  std::string uploadId;
  std::string fileName;
  std::uint64_t done = 0;   // bytes sent so far
  std::uint64_t total = 0;  // the file's size
};

// `files` needs no special handling, because its element type is described too.
BOOST_DESCRIBE_STRUCT(CheckoutDiff, (),
                      (checkoutId, deviceId, cwd, patch, files, additions, deletions, truncated,
                       checksum, updatedAt))
BOOST_DESCRIBE_STRUCT(CheckoutFileDiffText, (),
                      (diffChecksum, oldText, newText, oldContentHash, newContentHash, binary,
                       truncated, stale))
BOOST_DESCRIBE_STRUCT(MutationCapabilities, (), (moveEntry, deleteEntry))
BOOST_DESCRIBE_STRUCT(DirectoryEntry, (),
                      (mutationRevision, path, name, kind, size, modifiedAt, ignored, readOnly))
BOOST_DESCRIBE_STRUCT(ListWorkspaceDirectoryResult, (),
                      (checkoutId, mutationCapabilities, directory, entries, nextCursor, truncated))
BOOST_DESCRIBE_STRUCT(ReadWorkspaceFileResult, (),
                      (checkoutId, path, text, contentHash, size, modifiedAt, encoding, lineEnding,
                       readOnlyReason, truncated))
BOOST_DESCRIBE_STRUCT(ReadWorkspaceImageResult, (),
                      (checkoutId, contentHash, mimeType, data, nextOffset, size, done))
BOOST_DESCRIBE_STRUCT(AttachmentChunk, (), (name, mimeType, data, nextOffset, done))
BOOST_DESCRIBE_STRUCT(WrittenFile, (), (path, contentHash, size, modifiedAt))
BOOST_DESCRIBE_STRUCT(WriteWritten, (), (file))
BOOST_DESCRIBE_STRUCT(WriteConflict, (), (reason, currentContentHash, currentModifiedAt))
BOOST_DESCRIBE_STRUCT(WorkspaceChange, (), (operationId, kind, path, oldPath))
BOOST_DESCRIBE_STRUCT(MutationApplied, (), (operationId, checkoutId, change, entry))
BOOST_DESCRIBE_STRUCT(MutationRejected, (), (operationId, reason, message))
BOOST_DESCRIBE_STRUCT(WorkspaceChangeBatch, (), (sequence, resyncRequired, changes))
BOOST_DESCRIBE_STRUCT(WorkspaceFileHit, (), (path, name, kind, score))
BOOST_DESCRIBE_STRUCT(ContentMatch, (), (path, line, column, preview, ranges))
BOOST_DESCRIBE_STRUCT(SearchWorkspaceContentResult, (), (matches, truncated, indexing))
BOOST_DESCRIBE_STRUCT(WarmWorkspaceSearchResult, (), (state))
BOOST_DESCRIBE_STRUCT(Transfer, (), (uploadId, fileName, done, total))

}  // namespace rovedizi::rpc_types
