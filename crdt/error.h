// The error value of the CRDT layer: a closed set of codes, each with a fixed text.
#pragma once

#include <string>
#include <string_view>

namespace rovedizi::crdt {

enum class CrdtErrorCode {
  malformed,            // bytes that are not an encoded document blob
  checksum_mismatch,    // the blob's checksum does not match its content
  unsupported_version,  // a blob written by a newer encoding
  index_out_of_range,   // a list or text position past the end
  invalid_range,        // an export range that is empty or reversed
  counter_overflow,     // a peer's counter would pass the 32-bit limit
  too_large,            // a compressed body that would inflate past the import limits
  out_of_memory,        // memory ran out while reading bytes to import
  clock_jump,           // a change whose lamport runs ahead of everything it builds on
  too_deep,             // a value nesting lists and maps deeper than kMaxValueDepth
};

struct CrdtError {
  CrdtErrorCode code = CrdtErrorCode::malformed;
  std::string detail;  // variable context, may be empty

  // Fixed text of the code, then ": " and the detail when there is one.
  std::string message() const;
};

// The fixed text of a code, e.g. "malformed document bytes".
std::string_view error_text(CrdtErrorCode code);

}  // namespace rovedizi::crdt
