#pragma once

// `SearchError`: the workspace search's own refusals and failures (a query it refuses, a folder
// it will not index, a search cut short), each a case with its fixed text; the folder, reason or
// cause a case names travels in its fields. Pure and thread-safe.

#include <memory>
#include <string>
#include <system_error>

namespace rovedizi::workspace::search {

struct SearchError {
  enum class Kind {
    EmptyQuery,        // "query must not be empty"
    QueryTooLong,      // "query must not exceed 256 characters"
    FileSystemRoot,    // "cannot index the file-system root"
    HomeFolder,        // "cannot index the home folder"
    NotAFolder,        // "cannot index <subject>: not a folder"
    MatcherRejected,   // the content matcher's own reason (<subject>), or "content matcher failed"
    NoScratchSpace,    // "content matcher has no scratch space"
    Cancelled,         // "workspace search cancelled"
    FolderUnresolved,  // "could not search workspace: <os error>"
    WalkFailed,        // the operating system's reason a folder of the walk was not listed
    Unavailable,       // "workspace search is unavailable: <cause>"
    Stopping,          // "the search service is stopping"
    ThreadNotStarted,  // why a search thread did not start (<subject>)
  };
  Kind kind = Kind::Cancelled;
  // The folder or reason the case names.
  std::string subject;
  // FolderUnresolved, WalkFailed: the operating system's reason.
  std::error_code error;
  // Unavailable: why the index could not be used.
  std::shared_ptr<const SearchError> cause;

  static SearchError of(Kind kind, std::string subject = {});
  static SearchError os(Kind kind, std::error_code error);
  // Unavailable, because of `cause`.
  static SearchError unavailable(SearchError cause);
};

// The fixed text of each case, with the case's fields.
std::string to_string(const SearchError& error);

}  // namespace rovedizi::workspace::search
