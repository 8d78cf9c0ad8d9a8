#include "crdt/error.h"

namespace rovedizi::crdt {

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
  }
  return "unknown error";
}

std::string CrdtError::message() const {
  std::string out(error_text(code));
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace rovedizi::crdt
