#include "engine/automations/run_payload.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/automations/json_in.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/json_repeated_keys.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::automations {

namespace json = boost::json;
using namespace json_in;

std::string encode_payload(const RunPayload& p) {
  json::object o;
  o["vars"] = p.vars;
  o["event"] = p.event;
  if (p.baseRef) o["baseRef"] = *p.baseRef;
  if (p.watchRef) o["watchRef"] = *p.watchRef;
  if (p.fetch) o["fetch"] = *p.fetch;
  if (p.baseSha) o["baseSha"] = *p.baseSha;
  if (p.seen) o["seen"] = json::array{json::value(p.seen->first), json::value(p.seen->second)};
  if (p.notBefore) o["notBefore"] = instant_text(*p.notBefore);
  if (p.cwd) o["cwd"] = *p.cwd;
  o["ownWorktree"] = p.ownWorktree;
  if (p.baselineTurn) o["baselineTurn"] = *p.baselineTurn;
  o["timingOut"] = p.timingOut;
  return util::json_compact(o);
}

namespace {

Read<std::optional<std::string>> opt_text(const json::object& o, std::string_view key) {
  return optional(o, key, text);
}

}  // namespace

std::expected<RunPayload, RecordError> decode_payload(std::string_view input) {
  using Case = RecordError::Case;
  auto fail = [](RecordError e) { return std::unexpected(std::move(e)); };
  // A key of the payload's own may not be given twice; a key it skips may, and so may one inside
  // `vars` or `event`, whose values are kept as they are (the last of a repeat).
  util::JsonReadOptions options = util::kStoredJsonRead;
  options.reject_duplicate_keys = false;
  auto value = util::json_parse(input, options);
  if (!value) return fail(RecordError::not_json(std::move(value.error())));
  const auto* o = value->if_object();
  if (!o) return fail(invalid_type(*value, "struct RunPayload"));
  if (auto repeat = util::json_repeated_member(
          input, options.max_depth, {},
          {"vars", "event", "baseRef", "watchRef", "fetch", "baseSha", "seen", "notBefore", "cwd",
           "ownWorktree", "baselineTurn", "timingOut"}))
    return fail(RecordError::of(Case::DuplicateField, std::move(*repeat)));
  RunPayload p;
  if (const auto* v = o->if_contains("vars")) p.vars = *v;
  if (const auto* v = o->if_contains("event")) p.event = *v;
  for (auto [key, field] : {std::pair{"baseRef", &p.baseRef}, std::pair{"watchRef", &p.watchRef},
                            std::pair{"fetch", &p.fetch}, std::pair{"baseSha", &p.baseSha},
                            std::pair{"cwd", &p.cwd}, std::pair{"baselineTurn", &p.baselineTurn}}) {
    auto read = opt_text(*o, key);
    if (!read) return fail(read.error());
    *field = std::move(*read);
  }
  if (const auto* v = present(*o, "seen")) {
    const auto* a = v->if_array();
    if (!a) return fail(invalid_type(*v, "a tuple of size 2"));
    if (a->size() != 2)
      return fail(
          RecordError::of(Case::InvalidLength, std::to_string(a->size()), "a tuple of size 2"));
    auto first = text((*a)[0]);
    auto second = text((*a)[1]);
    if (!first) return fail(first.error());
    if (!second) return fail(second.error());
    p.seen = std::pair(std::move(*first), std::move(*second));
  }
  auto not_before = optional(*o, "notBefore", instant);
  if (!not_before) return fail(not_before.error());
  p.notBefore = *not_before;
  auto own = or_default(*o, "ownWorktree", false, boolean);
  if (!own) return fail(own.error());
  p.ownWorktree = *own;
  auto timing = or_default(*o, "timingOut", false, boolean);
  if (!timing) return fail(timing.error());
  p.timingOut = *timing;
  return p;
}

FiredEvent FiredEvent::make_manual(std::string_view source, Instant now) {
  FiredEvent event;
  event.trigger.kind = "manual";
  event.trigger.firedAt = now;
  event.trigger.label = std::string(source);
  event.manual = true;
  return event;
}

void FiredEvent::add_line(std::string label, std::string_view text) {
  std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) return;
  lines.emplace_back(std::move(label), std::string(trimmed));
}

}  // namespace rovedizi::automations
