/*
 * Keeps a held run's request as JSON inside its queued message's map and copies it into the
 * entry's memory on demand. Each document access takes the write lock here, so a caller already
 * holding it must not call in.
 */
#include "engine/chats/dochost/held_runs.h"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>

#include "chat_doc/crdt_access.h"
#include "chat_doc/meta.h"
#include "chat_doc/queue.h"
#include "util/json_write.h"

namespace rovedizi::dochost {

namespace ca = chat_doc::crdt_access;

namespace {

constexpr std::string_view kRunKey = "runRequest";

// The caller holds the write lock, since the index found is only good while the queue stays
// unchanged.
std::optional<crdt::MapHandle> queued_map(chat_doc::ChatDoc& doc, std::string_view id) {
  auto queue = chat_doc::schema::get_queue(doc);
  auto index = chat_doc::schema::queued_message_index(queue, id);
  if (!index) return std::nullopt;
  return queue.get_container<crdt::MapHandle>(*index);
}

}  // namespace

bool store_held_run(chat_doc::ChatDoc& doc, std::string_view id, const RunConfig& run) {
  std::lock_guard lock(doc.write_lock());
  auto map = queued_map(doc, id);
  if (!map) return false;
  const std::string text = util::json_compact(RunConfig::serialize(run));
  if (auto put = ca::put(*map, kRunKey, crdt::Value(text)); !put) {
    spdlog::warn("held run request write failed id={} error={}", id, put.error().message());
    return false;
  }
  // Reached only after a successful put, and still under the lock.
  chat_doc::schema::commit(doc);
  return true;
}

std::optional<RunConfig> stored_held_run(chat_doc::ChatDoc& doc, std::string_view id) {
  std::optional<std::string> text;
  {
    // The lock covers only copying the text out; parsing works on that copy.
    std::lock_guard lock(doc.write_lock());
    auto map = queued_map(doc, id);
    if (!map) return std::nullopt;
    text = ca::string_at(*map, kRunKey);
  }
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  // With an error code, malformed text yields no request instead of an exception.
  auto value = boost::json::parse(*text, ec);
  if (ec) return std::nullopt;
  auto run = RunConfig::deserialize(value);
  if (!run) return std::nullopt;
  return std::move(*run);
}

std::vector<std::string> stored_held_run_ids(chat_doc::ChatDoc& doc) {
  std::vector<std::string> ids;
  // Held for the whole loop so that the size and the indexes stay valid.
  std::lock_guard lock(doc.write_lock());
  auto queue = chat_doc::schema::get_queue(doc);
  const std::size_t n = queue.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto map = queue.get_container<crdt::MapHandle>(i);
    // Only the key's presence counts: a message whose request does not parse is still listed,
    // though `stored_held_run` gives none for it.
    if (!map || !ca::string_at(*map, kRunKey)) continue;
    if (auto id = ca::string_at(*map, "id")) ids.push_back(std::move(*id));
  }
  return ids;
}

void restore_held_run(OpenChatDoc& entry, std::string_view id) {
  {
    // An early look that spares the document read when a configuration is already held.
    std::lock_guard lock(entry.send_mutex);
    if (entry.held_run_configs.contains(std::string(id))) return;
  }
  auto run = stored_held_run(*entry.doc, id);
  if (!run) return;
  std::lock_guard lock(entry.send_mutex);
  // The mutex was free during the read, so another caller may have added one meanwhile; `emplace`
  // keeps that one.
  entry.held_run_configs.emplace(std::string(id), std::move(*run));
}

}  // namespace rovedizi::dochost
