/*
 * Turns error codes into fixed texts, which the message method copies and extends with the error's
 * own detail.
 */
#include "crdt/error.h"

namespace rovedizi::crdt {

// Each view refers to a string literal, so it stays valid for the whole run.
std::string_view error_text(CrdtErrorCode code) {
  switch (code) {
    case CrdtErrorCode::malformed:
      return "malformed document bytes";
    case CrdtErrorCode::checksum_mismatch:
      return "document bytes checksum mismatch";
    case CrdtErrorCode::unsupported_version:
      return "unsupported document encoding version";
    case CrdtErrorCode::index_out_of_range:
      return "index out of range";
    case CrdtErrorCode::invalid_range:
      return "invalid counter range";
    case CrdtErrorCode::counter_overflow:
      return "peer counter overflow";
    case CrdtErrorCode::too_large:
      return "document bytes inflate too far";
    case CrdtErrorCode::out_of_memory:
      return "not enough memory to import document bytes";
    case CrdtErrorCode::clock_jump:
      return "change clock far ahead of the document";
    case CrdtErrorCode::too_deep:
      return "value nests too deeply";
  }
  // Reached only by a value matching no case, such as a cast integer.
  return "unknown error";
}

std::string CrdtError::message() const {
  std::string out(error_text(code));
  // An empty detail adds no dangling separator; index_out_of_range with detail "7" gives "index
  // out of range: 7".
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace rovedizi::crdt
