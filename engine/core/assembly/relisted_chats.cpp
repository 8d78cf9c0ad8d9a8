#include "engine/core/assembly/relisted_chats.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "chat_doc/meta.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "engine/chats/journal/harness_session.h"
#include "proto/harness_kind.h"
#include "util/time.h"

namespace rovedizi::engine {

namespace {

// The position of each message id in the transcript, for telling which session came last.
using Positions = std::vector<std::string>;

std::ptrdiff_t position_of(const Positions& ids, const std::optional<std::string>& id) {
  if (!id) return -1;
  auto found = std::find(ids.begin(), ids.end(), *id);
  return found == ids.end() ? -1 : found - ids.begin();
}

// The agent session the chat worked in last: the one whose newest seen entry stands latest.
std::optional<std::pair<std::string, chat_doc::ProviderSessionMark>> newest_session(
    const chat_doc::ProviderSessions& sessions, const Positions& ids) {
  std::optional<std::pair<std::string, chat_doc::ProviderSessionMark>> newest;
  std::ptrdiff_t newest_at = -2;
  for (const auto& [provider, mark] : sessions) {
    const std::ptrdiff_t at = position_of(ids, mark.seen);
    if (at > newest_at) {
      newest = std::make_pair(provider, mark);
      newest_at = at;
    }
  }
  return newest;
}

// The chat's folder, agent and agent session from the session it worked in last.
void take_session(registry::Chat& chat, const std::string& provider, const std::string& session_id,
                  const std::string& cwd) {
  if (!cwd.empty()) chat.cwd = cwd;
  chat.harness_session_id = session_id;
  chat.harness_session_harness = provider;
  if (!cwd.empty()) chat.harness_session_cwd = cwd;
  if (auto kind = proto::HarnessKind::from_wire_name(provider)) chat.config->harness = *kind;
}

// The run request of the newest run command the document keeps.
std::optional<chat_doc::RunRequest> newest_run(chat_doc::ChatDoc& doc) {
  auto commands = chat_doc::schema::read_commands(doc);
  if (!commands) return std::nullopt;
  for (auto it = commands->rbegin(); it != commands->rend(); ++it) {
    if (const auto* run = std::get_if<chat_doc::SessionCommandPayload::Run>(&it->payload.value))
      return run->request;
  }
  return std::nullopt;
}

// The row of the chat whose document is `row`, when it is a chat document of the id `doc_id`.
std::optional<registry::Chat> chat_of(const std::string& doc_id,
                                      const store::SnapshotWithCursor& row,
                                      const std::string& device_id,
                                      const std::filesystem::path& journals) {
  auto doc = std::make_shared<chat_doc::ChatDoc>();
  if (!chat_doc::schema::import_with_origin(*doc, store::text_of(row.bytes), "")) return {};
  if (chat_doc::schema::read_chat_id(*doc) != doc_id) return {};
  registry::Chat chat;
  chat.id = doc_id;
  chat.device_id = device_id;
  chat.archived = false;
  chat.room_gen = row.epoch >= 2 ? 2 : 1;
  chat.created_at = registry::time_from_millis(util::now_unix_ms());
  Positions ids;
  if (auto messages = chat_doc::schema::read_messages(*doc)) {
    for (const auto& entry : *messages) ids.push_back(entry.id);
    if (!messages->empty() && messages->front().created_at > 0)
      chat.created_at = registry::time_from_millis(messages->front().created_at);
  }
  // The sandbox a run of the chat was asked for; without one, the tightest.
  registry::ChatConfig config;
  config.sandbox = proto::SandboxMode::ReadOnly;
  const auto run = newest_run(*doc);
  if (run) {
    config.sandbox = run->sandbox;
    if (run->harness) config.harness = *run->harness;
    if (!run->cwd.empty()) chat.cwd = run->cwd;
  }
  chat.config = std::move(config);
  // The session the chat's journal names is the one its last run worked in; the document's own
  // marks are kept only once the chat switched agents.
  if (auto session = run_journal::find_harness_session(journals, doc_id)) {
    take_session(chat, session->harness ? std::string(session->harness->wire_name()) : "",
                 session->session_id, session->cwd);
    if (!session->harness) chat.harness_session_harness.reset();
  } else if (auto mark = newest_session(chat_doc::schema::read_provider_sessions(*doc), ids)) {
    take_session(chat, mark->first, mark->second.session_id, mark->second.cwd);
  }
  // The run's model settings are its agent's: kept while the chat still has that agent.
  if (run && run->harness && *run->harness == chat.config->harness) {
    chat.config->model = run->model;
    chat.config->reasoning = run->reasoning;
    chat.config->model_options = run->model_options;
  }
  return chat;
}

}  // namespace

std::vector<registry::Chat> chats_in_documents(store::DocsStore& store,
                                               const std::string& device_id,
                                               const std::filesystem::path& journals) {
  std::vector<registry::Chat> chats;
  auto ids = store.snapshot_ids();
  if (!ids) {
    spdlog::warn("chat documents not listed error={}", ids.error().message());
    return chats;
  }
  for (const auto& id : *ids) {
    auto row = store.load_snapshot_with_cursor(id);
    if (!row || !*row) continue;
    if (auto chat = chat_of(id, **row, device_id, journals)) chats.push_back(std::move(*chat));
  }
  return chats;
}

}  // namespace rovedizi::engine
