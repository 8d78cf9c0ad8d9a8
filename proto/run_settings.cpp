/*
 * Converts both settings between enum values and words by position, so each word array must keep
 * the order of its enum.
 */
#include "proto/run_settings.h"

#include <cstddef>

#include "util/json_fields.h"

namespace rovedizi::proto {

std::string_view reasoning_effort_word(ReasoningEffort effort) {
  // The value is used as an index without a check, so it must be one of the named enumerators.
  return kReasoningEffortWords[static_cast<std::size_t>(effort)];
}

std::string_view sandbox_mode_word(SandboxMode mode) {
  return kSandboxModeWords[static_cast<std::size_t>(mode)];
}

std::expected<ReasoningEffort, util::JsonError> reasoning_effort_from(std::string_view word) {
  auto i = util::json_fields::word_index(word, kReasoningEffortWords);
  // The lookup error is passed on unchanged.
  if (!i) return std::unexpected(i.error());
  return static_cast<ReasoningEffort>(*i);
}

std::expected<SandboxMode, util::JsonError> sandbox_mode_from(std::string_view word) {
  auto i = util::json_fields::word_index(word, kSandboxModeWords);
  if (!i) return std::unexpected(i.error());
  return static_cast<SandboxMode>(*i);
}

}  // namespace rovedizi::proto
