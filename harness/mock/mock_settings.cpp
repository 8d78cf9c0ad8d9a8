/*
 * Builds a MockSettings from the environment lookup it is handed, one variable per field, and
 * keeps nothing between calls. Switches go through flag and numbers through count, which hands the
 * text to parse_count; a number that is missing or refused takes the default given at its call or
 * stays absent.
 */
#include "harness/mock/mock_settings.h"

#include "util/decimal.h"

namespace rovedizi::harness::mock {
namespace {

bool flag(const util::EnvLookup& env, const char* name) {
  auto value = util::env_text(env, name);
  // Only the exact text "0" turns a set flag off, so "false" and "00" both turn it on.
  return value && !value->empty() && *value != "0";
}

std::optional<std::uint64_t> count(const util::EnvLookup& env, const char* name) {
  auto value = util::env_text(env, name);
  if (!value) return std::nullopt;
  return parse_count(*value);
}

}  // namespace

std::optional<std::uint64_t> parse_count(std::string_view text) {
  return util::parse_unsigned_decimal(text);
}

MockSettings read_settings(const util::EnvLookup& env) {
  MockSettings s;
  s.delay_ms = count(env, "ROVEDIZI_MOCK_DELAY_MS").value_or(0);
  s.question = flag(env, "ROVEDIZI_MOCK_QUESTION");
  s.repeat = count(env, "ROVEDIZI_MOCK_REPEAT").value_or(1);
  // A given 0 parses as a valid count, so value_or keeps it and it has to be raised here.
  if (s.repeat == 0) s.repeat = 1;
  s.error = flag(env, "ROVEDIZI_MOCK_ERROR");
  s.table = flag(env, "ROVEDIZI_MOCK_TABLE");
  s.code = flag(env, "ROVEDIZI_MOCK_CODE");
  s.mend = flag(env, "ROVEDIZI_MOCK_MEND");
  s.thinking = flag(env, "ROVEDIZI_MOCK_THINKING");
  s.subagent = flag(env, "ROVEDIZI_MOCK_SUBAGENT");
  s.todo = flag(env, "ROVEDIZI_MOCK_TODO");
  s.chars = count(env, "ROVEDIZI_MOCK_CHARS");
  s.subagent_delay_ms = count(env, "ROVEDIZI_MOCK_SUBAGENT_DELAY_MS");
  s.limit_reset_ms = count(env, "ROVEDIZI_MOCK_LIMIT_RESET_MS");
  s.start_failures = count(env, "ROVEDIZI_MOCK_START_FAILURES").value_or(0);
  s.start_delay_ms = count(env, "ROVEDIZI_MOCK_START_DELAY_MS").value_or(0);
  return s;
}

}  // namespace rovedizi::harness::mock
