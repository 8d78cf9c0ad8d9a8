/*
 * Classifies an error as a demand for sign-in or as a lost session, reading only the peer reply it
 * carries: an error without one is neither.
 */
#include "harness/acp/refusals.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "util/ascii.h"

namespace rovedizi::harness::acp {

namespace {

constexpr std::int64_t kSessionGoneCodes[] = {-32002, -32601};
// Agents' wording for a session they no longer have, compared lower-cased.
constexpr std::string_view kSessionGoneWords[] = {"session not found", "unknown session",
                                                  "no such session"};
// Grok says a lost session only through its file-system error: both words appear.
constexpr std::string_view kGrokSessionGoneWords[] = {"path not found", "fs_not_found"};

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

// The code is optional, and an empty one equals no number, so a demand made only in words gives
// false.
bool auth_required(const HarnessError& error) {
  const auto* reply = error.peer_reply();
  return reply && reply->code == kAuthRequiredCode;
}

bool session_gone(HarnessKind kind, const HarnessError& error) {
  const auto* reply = error.peer_reply();
  if (!reply) return false;
  // A listed code decides alone, whatever the kind and wording; otherwise the text is searched.
  if (reply->code && std::find(std::begin(kSessionGoneCodes), std::end(kSessionGoneCodes),
                               *reply->code) != std::end(kSessionGoneCodes))
    return true;
  // The tables are lower case: "Unknown session abc" matches only after folding.
  const std::string text = util::ascii_lower(reply->text);
  auto said = [&](std::string_view word) { return contains(text, word); };
  if (util::contains_any(text, kSessionGoneWords)) return true;
  // "Path not found" without "fs_not_found" stays false even for Grok.
  return kind == HarnessKind::Grok &&
         std::all_of(std::begin(kGrokSessionGoneWords), std::end(kGrokSessionGoneWords), said);
}

}  // namespace rovedizi::harness::acp
