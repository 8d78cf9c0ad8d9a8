#pragma once

// Program-status reports: the in-band protocol programs in a terminal use to say what they are
// doing (OSC 7501 reports and queries), read byte by byte from the terminal's output. Pure and
// single-threaded: each terminal owns one ScannerState and calls these under its own control.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "registry/sessions.h"

namespace rovedizi::terminals::program_status {

using ProgramStatus = registry::ProgramStatus;
using ProgramState = registry::ProgramState;
using ProgramKind = registry::ProgramKind;
using TimePoint = registry::TimePoint;

// The answer to a query: ESC ] 7501;?:states=…:kinds=… ESC \ (80 bytes).
inline constexpr std::string_view kQueryReply =
    "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x1b\\";

// The longest OSC sequence read, from ESC ] to its terminator.
inline constexpr std::size_t kMaxOscBytes = 4096;
// The most reports one terminal keeps.
inline constexpr std::size_t kMaxReports = 256;

struct StatusEntry {
  ProgramStatus report;
  std::uint64_t counter = 0;  // the report counter when this id was last received
  TimePoint updated_at;       // last change, whole milliseconds
};

enum class ScanMode : std::uint8_t {
  Ground,
  Escape,
  EscapeIntermediate,
  OscString,
  OscEscape,
  IgnoredString,
  IgnoredEscape,
};

struct ScannerState {
  ScanMode mode = ScanMode::Ground;
  std::string osc;  // at most kMaxOscBytes
  bool overflow = false;
  std::map<std::string, StatusEntry> reports;  // by id
  std::uint64_t counter = 0;                   // saturates
};

struct ScanResult {
  bool reply_due = false;  // the batch held at least one query
  bool changed = false;    // the reports changed
};

// Advances the scanner over every byte of `batch`; `now` stamps the reports it stores.
ScanResult scan_output(ScannerState& state, std::string_view batch, TimePoint now);

// A report to store, or the clear of an id.
struct Clear {
  std::string id;
};
using Parsed = std::variant<ProgramStatus, Clear>;

// The fields after "7501;"; nothing when the sequence is to be ignored.
std::optional<Parsed> parse_report(std::string_view fields);

// A Base64 text field: at most `encoded_limit` characters, decoding (padded, else unpadded) to
// at most `decoded_limit` bytes of UTF-8 without control characters; bidirectional formatting
// characters are removed. Nothing when the field is refused.
std::optional<std::string> decode_text_field(std::string_view value, std::size_t encoded_limit,
                                             std::size_t decoded_limit);

// Removes every idle, working and blocked report; true when any was removed.
bool retain_finished(ScannerState& state);

}  // namespace rovedizi::terminals::program_status
