/*
 * Declares the parameter records that workspace and diff calls are read into, using the field type
 * to state how a key may be absent. A plain field must be present, `Optional` accepts a missing
 * key or null, and `Defaulted` accepts a missing key but refuses null.
 * `Flattened<WorkspaceTarget>` lets many requests share the same three target keys without nesting
 * them. The describe lists at the end expose the fields to the generic reader, and their order
 * also gives the positions when a record is read from a JSON array.
 */
#pragma once

// Params of the workspace file and search methods, the home-folder search and the single-file
// diff text. Records with a WorkspaceTarget read from a JSON object only.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/wire_words.h"

namespace rovedizi::rpc_types {

// Which workspace a call acts on; its keys stand at the top level of the params object. How they
// combine is the workspace file service's rule.
struct WorkspaceTarget {
  // `record_name` is the name printed in reading errors, as in "expected struct
  // ReadWorkspaceFileRequest", so changing one changes text that callers receive.
  static constexpr std::string_view record_name = "WorkspaceTarget";
  // With all three fields optional, a target may be wholly empty: `{}` reads without error for a
  // request that holds nothing else.
  Optional<std::string> chatId;
  Optional<std::string> spaceId;
  Optional<std::string> checkoutPath;
};

// `from_word` casts a word's index straight to the enum, so "directory" at index 1 becomes the
// enumerator with value 1. Insert a new kind at the same place in both lists, or words will
// silently map to the wrong kind.
enum class WorkspaceEntryKind { file, directory, symlink };
ROVEDIZI_WIRE_WORDS(WorkspaceEntryKind, "file", "directory", "symlink")

// How a saved text is written out.
enum class SaveEncoding { utf8, utf8Bom };
// Matching is exact and case-sensitive: "UTF8" is refused with an error that lists the accepted
// words.
ROVEDIZI_WIRE_WORDS(SaveEncoding, "utf8", "utf8Bom")

enum class SaveLineEnding { lf, crlf };
// Narrower than the `LineEnding` reported by a read, which also has mixed and none; a save has to
// pick one of these two.
ROVEDIZI_WIRE_WORDS(SaveLineEnding, "lf", "crlf")

struct ReadWorkspaceFileRequest {
  static constexpr std::string_view record_name = "ReadWorkspaceFileRequest";
  // Read from the same JSON object as `path`, not from a nested `target` key. The request's own
  // fields are checked first, so a missing `path` is reported before a wrongly typed `chatId`.
  Flattened<WorkspaceTarget> target;
  std::string path;
};

struct ReadWorkspaceImageRequest {
  static constexpr std::string_view record_name = "ReadWorkspaceImageRequest";
  Flattened<WorkspaceTarget> target;
  std::string path;
  std::string expectedCheckoutId;
  // A negative number is refused while reading, with "expected usize", so a handler sees 0 or
  // more.
  Usize offset;
  Optional<std::string> expectedContentHash;
};

struct WriteWorkspaceFileRequest {
  static constexpr std::string_view record_name = "WriteWorkspaceFileRequest";
  Flattened<WorkspaceTarget> target;
  std::string expectedCheckoutId;
  std::string path;
  std::string text;
  std::string expectedContentHash;
  // The initialiser only gives a value built in C++ a defined state. A key that may be left out is
  // declared `Defaulted` instead.
  SaveEncoding encoding = SaveEncoding::utf8;
  SaveLineEnding lineEnding = SaveLineEnding::lf;
};

struct MoveWorkspaceEntryRequest {
  static constexpr std::string_view record_name = "MoveWorkspaceEntryRequest";
  Flattened<WorkspaceTarget> target;
  std::string operationId;
  std::string expectedCheckoutId;
  std::string sourcePath;
  std::string destinationPath;
  std::string expectedSourceRevision;
  // Takes the same words as a listing's `kind`; something like "link" is refused as an unknown
  // variant.
  WorkspaceEntryKind expectedKind = WorkspaceEntryKind::file;
};

struct DeleteWorkspaceEntryRequest {
  static constexpr std::string_view record_name = "DeleteWorkspaceEntryRequest";
  Flattened<WorkspaceTarget> target;
  std::string operationId;
  std::string expectedCheckoutId;
  std::string path;
  std::string expectedSourceRevision;
  WorkspaceEntryKind expectedKind = WorkspaceEntryKind::file;
  // Must be sent even when false: despite the initialiser, a request without it fails with
  // "missing field `recursive`".
  bool recursive = false;
};

struct ListWorkspaceDirectoryRequest {
  static constexpr std::string_view record_name = "ListWorkspaceDirectoryRequest";
  Flattened<WorkspaceTarget> target;
  // A missing key reads as the empty string, so `{}` is a complete listing request.
  Defaulted<std::string> directory;
  Optional<std::string> cursor;
  // Missing means false, but an explicit null is an error because `Defaulted` does not take null.
  Defaulted<bool> includeIgnored;
};

struct SearchWorkspaceFilesRequest {
  static constexpr std::string_view record_name = "SearchWorkspaceFilesRequest";
  Flattened<WorkspaceTarget> target;
  std::string query;
  // The 16-bit type sets the accepted range: 65535 reads, while 65536, -1 and 10.0 are each
  // refused. An absent limit stays empty for the handler to settle.
  Optional<std::uint16_t> limit;
  Defaulted<bool> includeIgnored;
};

struct SearchWorkspaceContentRequest {
  static constexpr std::string_view record_name = "SearchWorkspaceContentRequest";
  Flattened<WorkspaceTarget> target;
  std::string query;
  Optional<std::uint16_t> limit;
  Optional<std::uint16_t> perFileLimit;
};

struct WarmWorkspaceSearchRequest {
  static constexpr std::string_view record_name = "WarmWorkspaceSearchRequest";
  Flattened<WorkspaceTarget> target;
};

// WatchWorkspaceFiles and WatchWorkspaceGitStatus.
struct WatchWorkspaceFilesRequest {
  static constexpr std::string_view record_name = "WatchWorkspaceFilesRequest";
  Flattened<WorkspaceTarget> target;
};

struct SearchHomeFoldersRequest {
  static constexpr std::string_view record_name = "SearchHomeFoldersRequest";
  // With no flattened target, this record can also be read from an array: `["proj"]` sets `query`
  // and leaves `limit` empty.
  std::string query;
  Optional<std::uint16_t> limit;
};

struct GetCheckoutDiffRequest {
  // Appears in error text as "expected struct P"; the tests pin it, so keep it apart from the C++
  // type name.
  static constexpr std::string_view record_name = "P";
  std::string cwd;
  Defaulted<std::string> mode;  // a free string; the handler gives it meaning
  Optional<std::string> baseRef;
  Optional<std::string> chatId;
  Optional<std::string> commitSha;
};

struct GetCheckoutFileDiffTextRequest {
  static constexpr std::string_view record_name = "GetCheckoutFileDiffTextRequest";
  std::string checkoutId;
  std::string cwd;
  std::string path;
  Defaulted<std::string> mode;  // a free string; the handler gives it meaning
  Optional<std::string> baseRef;
  Optional<std::string> chatId;
  Optional<std::string> commitSha;
  // Being required and last, it forces the array form to carry all 8 elements: `["k","/c","p"]`
  // fails at index 7, after the four fields between have taken their empty values.
  std::string diffChecksum;
};

// A field left out of its list is invisible to the reader, so a new member must be added here as
// well. Put it at the end where the array form is accepted, since inserting it earlier shifts the
// positions after it. The macros must stay in the same namespace as the structs.
BOOST_DESCRIBE_STRUCT(WorkspaceTarget, (), (chatId, spaceId, checkoutPath))
BOOST_DESCRIBE_STRUCT(ReadWorkspaceFileRequest, (), (target, path))
BOOST_DESCRIBE_STRUCT(ReadWorkspaceImageRequest, (),
                      (target, path, expectedCheckoutId, offset, expectedContentHash))
BOOST_DESCRIBE_STRUCT(WriteWorkspaceFileRequest, (),
                      (target, expectedCheckoutId, path, text, expectedContentHash, encoding,
                       lineEnding))
BOOST_DESCRIBE_STRUCT(MoveWorkspaceEntryRequest, (),
                      (target, operationId, expectedCheckoutId, sourcePath, destinationPath,
                       expectedSourceRevision, expectedKind))
BOOST_DESCRIBE_STRUCT(DeleteWorkspaceEntryRequest, (),
                      (target, operationId, expectedCheckoutId, path, expectedSourceRevision,
                       expectedKind, recursive))
BOOST_DESCRIBE_STRUCT(ListWorkspaceDirectoryRequest, (),
                      (target, directory, cursor, includeIgnored))
BOOST_DESCRIBE_STRUCT(SearchWorkspaceFilesRequest, (), (target, query, limit, includeIgnored))
BOOST_DESCRIBE_STRUCT(SearchWorkspaceContentRequest, (), (target, query, limit, perFileLimit))
BOOST_DESCRIBE_STRUCT(WarmWorkspaceSearchRequest, (), (target))
BOOST_DESCRIBE_STRUCT(WatchWorkspaceFilesRequest, (), (target))
BOOST_DESCRIBE_STRUCT(SearchHomeFoldersRequest, (), (query, limit))
BOOST_DESCRIBE_STRUCT(GetCheckoutDiffRequest, (), (cwd, mode, baseRef, chatId, commitSha))
BOOST_DESCRIBE_STRUCT(GetCheckoutFileDiffTextRequest, (),
                      (checkoutId, cwd, path, mode, baseRef, chatId, commitSha, diffChecksum))

}  // namespace rovedizi::rpc_types
