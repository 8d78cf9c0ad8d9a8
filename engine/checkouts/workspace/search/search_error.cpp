/*
 * Builds search errors and turns them into the text a client sees. The three makers fill only the
 * fields their case needs, and to_string reads the same fields back, nesting the cause of an
 * Unavailable error.
 */
#include "engine/checkouts/workspace/search/search_error.h"

#include <utility>

namespace rovedizi::workspace::search {

SearchError SearchError::of(Kind kind, std::string subject) {
  SearchError error;
  error.kind = kind;
  error.subject = std::move(subject);
  return error;
}

SearchError SearchError::os(Kind kind, std::error_code error) {
  SearchError made = of(kind);
  made.error = error;
  return made;
}

SearchError SearchError::unavailable(SearchError cause) {
  SearchError made = of(Kind::Unavailable);
  // The cause sits behind a shared pointer because a struct cannot hold its own type by value;
  // copies of the error share it.
  made.cause = std::make_shared<const SearchError>(std::move(cause));
  return made;
}

std::string to_string(const SearchError& error) {
  using Kind = SearchError::Kind;
  switch (error.kind) {
    case Kind::EmptyQuery:
      return "query must not be empty";
    case Kind::QueryTooLong:
      // The number repeats kMaxQueryChars in requests.h, so the two must change together.
      return "query must not exceed 256 characters";
    case Kind::FileSystemRoot:
      return "cannot index the file-system root";
    case Kind::HomeFolder:
      return "cannot index the home folder";
    case Kind::NotAFolder:
      return "cannot index " + error.subject + ": not a folder";
    case Kind::MatcherRejected:
      return error.subject.empty() ? std::string("content matcher failed") : error.subject;
    case Kind::NoScratchSpace:
      return "content matcher has no scratch space";
    case Kind::Cancelled:
      return "workspace search cancelled";
    case Kind::FolderUnresolved:
      return "could not search workspace: " + error.error.message();
    case Kind::WalkFailed:
      return error.error.message();
    case Kind::ThreadNotStarted:
      return error.subject;
    case Kind::Unavailable:
      // Recurses into the cause: HomeFolder wrapped this way reads "workspace search is
      // unavailable: cannot index the home folder".
      return "workspace search is unavailable: " + (error.cause ? to_string(*error.cause) : "");
    case Kind::Stopping:
      return "the search service is stopping";
  }
  // Reached only for a value outside the enumeration.
  return "workspace search failed";
}

}  // namespace rovedizi::workspace::search
