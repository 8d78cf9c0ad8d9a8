/*
 * Reads and writes entries of the chat document's meta map, each stored as a plain value under a
 * fixed key. Usage and provider sessions are kept as compact JSON text in one string entry, so
 * changing any part of them rewrites the whole text. The setters read the stored value first and
 * return early when nothing would change; otherwise they put the new value and commit. The readers
 * turn a value of the wrong type or unreadable text into an absent or empty result, and the
 * setters build on that result.
 */
#include "chat_doc/meta.h"

#include <boost/json/object.hpp>

#include "chat_doc/crdt_access.h"
#include "util/json_depth.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::chat_doc::schema {
namespace {

constexpr std::string_view kChatId = "chatId";
constexpr std::string_view kSchemaVersion = "schemaVersion";
constexpr std::string_view kProviderSessions = "providerSessions";
constexpr std::string_view kContextUsage = "contextUsage";
constexpr std::string_view kProviderSwitched = "providerSwitched";
constexpr std::string_view kForkHistorySession = "forkHistorySession";

std::optional<crdt::Value> meta_value(ChatDoc& doc, std::string_view key) {
  return crdt_access::plain(doc.meta(), key);
}

std::optional<std::string> meta_string(ChatDoc& doc, std::string_view key) {
  return crdt_access::string_at(doc.meta(), key);
}

// Leaves the change uncommitted, so a caller can group several puts into one commit, as
// write_schema_version does.
std::expected<void, crdt::DocError> put(ChatDoc& doc, std::string_view key, crdt::Value value) {
  auto meta = doc.meta();
  return crdt_access::put(meta, key, std::move(value));
}

// Only sessionId is required. A missing cwd becomes "", so it compares equal to a stored empty
// cwd, while a missing seen stays absent.
std::optional<ProviderSessionMark> read_mark(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto id = util::json_fields::req_string(o, "sessionId");
  auto cwd = util::json_fields::opt_string(o, "cwd");
  auto seen = util::json_fields::opt_string(o, "seen");
  if (!id || !cwd || !seen) return std::nullopt;
  return ProviderSessionMark{std::move(*id), cwd->value_or(""), std::move(*seen)};
}

}  // namespace

std::expected<ChatDocPtr, crdt::DocError> write_schema_version(std::string_view chat_id) {
  auto doc = std::make_shared<ChatDoc>();
  if (auto r = put(*doc, kChatId, crdt::Value(chat_id)); !r) return std::unexpected(r.error());
  if (auto r = put(*doc, kSchemaVersion, crdt::Value(std::int64_t{1})); !r) {
    return std::unexpected(r.error());
  }
  commit(*doc);
  return doc;
}

void commit(ChatDoc& doc) {
  doc.document().commit();
}

std::optional<std::string> read_chat_id(ChatDoc& doc) {
  return meta_string(doc, kChatId);
}

std::optional<ContextUsage> read_context_usage(ChatDoc& doc) {
  auto text = meta_string(doc, kContextUsage);
  if (!text) return std::nullopt;
  return ContextUsage::parse_text(*text);
}

ProviderSessions read_provider_sessions(ChatDoc& doc) {
  ProviderSessions out;
  auto text = meta_string(doc, kProviderSessions);
  if (!text) return out;
  auto v = util::json_parse(*text, util::kStoredJsonRead);
  if (!v || !v->is_object()) return out;
  for (const auto& member : v->get_object()) {
    auto mark = read_mark(member.value());
    // One unreadable mark discards the marks already collected too, so callers see either the full
    // map or an empty one.
    if (!mark) return {};
    out[std::string(member.key())] = std::move(*mark);
  }
  return out;
}

// Parses the whole map, so an unreadable mark of another provider makes this one absent as well.
std::optional<ProviderSessionMark> read_provider_session(ChatDoc& doc, std::string_view provider) {
  auto all = read_provider_sessions(doc);
  auto it = all.find(std::string(provider));
  if (it == all.end()) return std::nullopt;
  return it->second;
}

bool provider_switched(ChatDoc& doc) {
  auto v = meta_value(doc, kProviderSwitched);
  // Only a stored boolean counts; the string "true" reads as false.
  return v && v->as_bool() != nullptr && *v->as_bool();
}

std::optional<std::string> fork_history_session(ChatDoc& doc) {
  return meta_string(doc, kForkHistorySession);
}

std::expected<void, crdt::DocError> write_context_usage(ChatDoc& doc,
                                                        std::optional<std::uint64_t> tokens,
                                                        std::optional<std::uint64_t> window) {
  // Unreadable stored text counts as empty usage, so a count not passed in this call is then
  // absent from what is written.
  ContextUsage stored = read_context_usage(doc).value_or(ContextUsage{});
  ContextUsage next = stored;
  if (tokens) next.tokens = tokens;
  // With {100, 2000} stored, tokens 150 and window 0 give {150, 2000}. A token count of 0 does
  // replace the stored one.
  if (window && *window != 0) next.window = window;
  if (next == stored) return {};
  if (auto r =
          put(doc, kContextUsage, crdt::Value(util::json_compact(ContextUsage::serialize(next))));
      !r) {
    return r;
  }
  commit(doc);
  return {};
}

std::expected<void, crdt::DocError> clear_context_usage(ChatDoc& doc) {
  // Looks at the raw entry, not the parsed usage, so text that does not parse is removed too.
  if (!meta_value(doc, kContextUsage)) return {};
  auto meta = doc.meta();
  if (auto r = crdt_access::remove(meta, kContextUsage); !r) return r;
  commit(doc);
  return {};
}

std::expected<void, crdt::DocError> record_provider_session(ChatDoc& doc, std::string_view provider,
                                                            const ProviderSessionMark& mark) {
  ProviderSessions all = read_provider_sessions(doc);
  auto it = all.find(std::string(provider));
  // All three fields are compared, so a change of seen alone rewrites the entry.
  if (it != all.end() && it->second == mark) return {};
  all[std::string(provider)] = mark;
  boost::json::object o;
  // The map iterates in key order, so the same marks give the same text whatever order they were
  // recorded in.
  for (const auto& [key, m] : all) {
    boost::json::object mo;
    mo["sessionId"] = m.session_id;
    mo["cwd"] = m.cwd;
    // An absent seen is left out, not written as null, whereas cwd is written even when empty.
    if (m.seen) mo["seen"] = *m.seen;
    o[key] = std::move(mo);
  }
  if (auto r = put(doc, kProviderSessions, crdt::Value(util::json_compact(o))); !r) return r;
  commit(doc);
  return {};
}

std::expected<void, crdt::DocError> set_provider_switched(ChatDoc& doc, bool switched) {
  auto v = meta_value(doc, kProviderSwitched);
  // A missing or non-boolean entry does not count as false, so setting false on a fresh document
  // still writes an entry.
  if (v && v->as_bool() != nullptr && *v->as_bool() == switched) return {};
  if (auto r = put(doc, kProviderSwitched, crdt::Value(switched)); !r) return r;
  commit(doc);
  return {};
}

std::expected<void, crdt::DocError> set_fork_history_session(ChatDoc& doc, std::string_view text) {
  // An absent entry differs from every text, so an empty text is still written the first time.
  if (meta_string(doc, kForkHistorySession) == text) return {};
  if (auto r = put(doc, kForkHistorySession, crdt::Value(text)); !r) return r;
  commit(doc);
  return {};
}

std::expected<std::string, crdt::DocError> export_snapshot(ChatDoc& doc) {
  auto bytes = doc.document().export_snapshot();
  if (!bytes) return std::unexpected(crdt::DocError::schema(std::move(bytes.error())));
  return std::move(*bytes);
}

std::expected<crdt::ImportStatus, crdt::CrdtError> import_with_origin(ChatDoc& doc,
                                                                      std::string_view bytes,
                                                                      std::string_view origin) {
  std::lock_guard lock(doc.write_lock());
  // Closes open local edits before the import, so they are committed without the origin given to
  // the imported changes. The lock covers both steps.
  doc.document().commit();
  return doc.document().import(bytes, origin);
}

}  // namespace rovedizi::chat_doc::schema
