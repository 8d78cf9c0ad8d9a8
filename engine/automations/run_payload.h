#pragma once

// A run's working data beside its record (the `payload` column): the prompt variables, the
// event's context lines, the refs it starts from and what launch and settlement learned about
// its checkout; and what a trigger firing hands to run creation. Pure and thread-safe.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/automations/record_error.h"
#include "engine/automations/run_record.h"

namespace rovedizi::automations {

struct RunPayload {
  boost::json::value vars;   // an object of template variables, or null
  boost::json::value event;  // an array of {label, text}, or null
  std::optional<std::string> baseRef;
  std::optional<std::string> watchRef;
  std::optional<std::string> fetch;
  std::optional<std::string> baseSha;
  std::optional<std::pair<std::string, std::string>> seen;  // (ref, commit)
  std::optional<Instant> notBefore;
  std::optional<std::string> cwd;
  bool ownWorktree = false;
  std::optional<std::string> baselineTurn;
  bool timingOut = false;
  bool operator==(const RunPayload&) const = default;
};

// Compact JSON, keys in a fixed order; `vars`, `event` and both flags always written.
std::string encode_payload(const RunPayload& payload);
// "{}" reads as the empty payload; a repeated key, a `seen` that is not a pair or a flag that is
// not a boolean make it unreadable ("deserialize: ...").
std::expected<RunPayload, RecordError> decode_payload(std::string_view text);

using ContextLines = std::vector<std::pair<std::string, std::string>>;

// What a trigger firing hands over for one automation.
struct FiredEvent {
  RunTrigger trigger;
  ContextLines lines;
  std::vector<std::string> extra_event_ids;
  std::optional<std::string> baseRef;
  std::optional<std::string> watchRef;
  std::optional<std::string> fetch;
  std::map<std::string, std::string> vars;
  bool manual = false;

  // A run started by hand, fired now, labelled `source` as given.
  static FiredEvent make_manual(std::string_view source, Instant now);
  // Appends (label, trimmed text) unless the text is blank.
  void add_line(std::string label, std::string_view text);
};

}  // namespace rovedizi::automations
