#include "engine/chats/sessions/auto_resume.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "util/utf8.h"

namespace rovedizi::sessions {

namespace asio = boost::asio;
using chat_doc::MessagePart;

std::string continuation_prompt(std::string_view request) {
  std::string out =
      "Your previous turn was cut off before it finished (Rovedizi restarted). Continue where you "
      "left off. Anything you already completed, such as edits, commands or commits, is done: "
      "check before repeating it. The request is below for reference; if it is not in your "
      "history yet, handle it now.\n\n<request>\n";
  out += request;
  out += "\n</request>";
  return out;
}

bool answered_after(const std::vector<chat_doc::SessionMessageEntry>& messages,
                    std::string_view message_id) {
  auto from = std::find_if(messages.begin(), messages.end(),
                           [&](const auto& m) { return m.id == message_id; });
  if (from == messages.end()) return false;
  for (auto it = from; it != messages.end(); ++it) {
    if (it->role != chat_doc::EntryRole::Assistant) continue;
    for (const auto& part : it->parts) {
      if (const auto* text = std::get_if<MessagePart::Text>(&part.value)) {
        if (!util::is_blank(text->text)) return true;
      } else if (const auto* reasoning = std::get_if<MessagePart::Reasoning>(&part.value)) {
        if (!util::is_blank(reasoning->text)) return true;
      } else if (std::holds_alternative<MessagePart::Tool>(part.value) ||
                 std::holds_alternative<MessagePart::Input>(part.value)) {
        return true;
      }
    }
  }
  return false;
}

std::optional<StartRequest> SessionsEngine::resume_request(
    const std::string& chat_id, const std::string& message_id, const std::string& text,
    const std::optional<run_journal::HarnessSession>& last_session) {
  std::optional<dochost::RunConfig> source = last_run_config(chat_id);
  if (!source) source = chat_run_config(chat_id, text);
  if (!source && last_session && last_session->harness && !last_session->session_id.empty()) {
    // Only the provider session is known: resume it with default settings.
    dochost::RunConfig resume;
    resume.harness = *last_session->harness;
    resume.cwd = last_session->cwd;
    resume.resume = last_session->session_id;
    source = std::move(resume);
  }
  if (!source) return std::nullopt;
  StartRequest request;
  request.chat_id = chat_id;
  request.harness = source->harness.value_or(chat_harness(chat_id));
  request.config = to_run_config(*source, text);
  request.config.chat_harness = request.harness;
  request.message_id = message_id;
  request.auto_resume = true;
  return request;
}

void SessionsEngine::hold_for_resume(const std::string& chat_id, const std::string& message_id) {
  pending_resumes_[chat_id] = message_id;
}

void SessionsEngine::release_resume_hold(const std::string& chat_id,
                                         const std::string& message_id) {
  auto it = pending_resumes_.find(chat_id);
  if (it != pending_resumes_.end() && it->second == message_id) pending_resumes_.erase(it);
}

asio::awaitable<void> auto_resume_interrupted(SessionsEngine& engine, StartRequest request) {
  const std::string chat_id = request.chat_id;
  const std::string message_id = request.message_id.value_or("");
  dochost::HostPort* host = engine.doc_host();
  if (!host) {
    engine.release_resume_hold(chat_id, message_id);
    co_return;
  }
  if (engine.live_session(chat_id)) {
    engine.release_resume_hold(chat_id, message_id);
    spdlog::info("auto-resume skipped: the chat moved on chat={}", chat_id);
    co_return;
  }
  // Dispatched as any run the host starts: the conversation source first, then the start task.
  {
    auto stamping = engine.stamp_conversation_source(chat_id, request.config.cwd);
    co_await std::move(stamping);
  }
  auto starting = engine.start_task(std::move(request));
  auto started = co_await std::move(starting);
  engine.release_resume_hold(chat_id, message_id);
  if (!started) {
    spdlog::warn("auto-resume dispatch failed chat={} error={}", chat_id,
                 engine::to_string(started.error()));
  } else if (!started->empty()) {
    spdlog::info("auto-resumed interrupted run chat={}", chat_id);
  }
  // The queue waited for the resumed turn; let it look again.
  auto opening = host->get_chat_doc(chat_id);
  auto entry = co_await std::move(opening);
  if (entry) (*entry)->change.send((*entry)->change.borrow() + 1);
}

}  // namespace rovedizi::sessions
