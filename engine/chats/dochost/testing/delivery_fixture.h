#pragma once

// The document host wired to the fake sessions engine, with helpers that queue messages and
// commands for chat "c1" (messages also for another chat), read its commands and transcript
// back, and answer its questions.

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "chat_doc/session_command.h"
#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/command_drain.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "engine/dispatch/chat_handlers.h"
#include "util/time.h"

namespace rovedizi::dochost::testing {

using chat_doc::SessionCommandPayload;
using chat_doc::SessionCommandStatus;

class DeliveryTest : public HostFixture {
 protected:
  std::string queue_text(const std::string& text, const std::string& chat_id = "c1") {
    rpc_types::QueueMessageParams p;
    p.chatId = chat_id;
    p.text = text;
    return std::string(run(dispatch::handle_queue_message(*host_, p)).value().at("id").as_string());
  }
  std::string queue_command(SessionCommandPayload payload) {
    rpc_types::QueueCommandParams p;
    p.chatId = "c1";
    p.command = std::move(payload);
    return std::string(
        run(dispatch::handle_queue_command(*host_, p)).value().at("commandId").as_string());
  }
  std::optional<chat_doc::SessionCommandEntry> command(const std::string& id) {
    auto commands = chat_doc::schema::read_commands(*open("c1")->doc).value();
    for (auto& c : commands) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  }
  bool resolved(const std::string& id) {
    auto c = command(id);
    return c && c->status != SessionCommandStatus::Pending;
  }
  std::vector<chat_doc::SessionMessageEntry> messages() {
    return chat_doc::schema::read_messages(*open("c1")->doc).value();
  }
  // A live mock session mid-turn, waiting on the input request.
  void wait_for_input(const std::string& request_id) {
    LiveSession live;
    live.family = "mock";
    live.has_active_run = true;
    live.turn_in_progress = true;
    live.pending_input_requests = {request_id};
    sessions_.live["c1"] = live;
  }
  static rpc_types::QueueCommandParams answer_params(const std::string& request, bool by_agent) {
    rpc_types::QueueCommandParams p;
    p.chatId = "c1";
    p.command = SessionCommandPayload{SessionCommandPayload::RespondInput{
        request, {chat_doc::UserInputAnswer{"q1", {"Allow"}}}, std::nullopt}};
    if (by_agent) {
      rpc_types::AgentOrigin origin;
      origin.device_id = "device-a";
      origin.chat_id = "reader";
      p.agentOrigin = origin;
    }
    return p;
  }
  // Queues an answer "Allow" to `request`, as the user or as another chat's agent: the error
  // text it is refused with, or "" when it was taken.
  std::string queue_answer(const std::string& request, bool by_agent) {
    auto queued = run(dispatch::handle_queue_command(*host_, answer_params(request, by_agent)));
    return queued ? std::string() : engine::to_string(queued.error());
  }
  // Answers `request` with "Allow", as the user or as another chat's agent, and returns the
  // command once it is resolved.
  chat_doc::SessionCommandEntry respond(const std::string& request, bool by_agent) {
    auto queued = run(dispatch::handle_queue_command(*host_, answer_params(request, by_agent)));
    EXPECT_TRUE(queued) << request;
    const std::string id = std::string(queued.value().at("commandId").as_string());
    EXPECT_TRUE(run_until([&] { return resolved(id); })) << request;
    return command(id).value();
  }
  // An agent's answer that reaches the document without being judged where it was queued (a
  // device that follows the chat and does not judge it), once the drain has resolved it.
  chat_doc::SessionCommandEntry arrives_unjudged(const std::string& request) {
    chat_doc::SessionCommandEntry entry;
    entry.id = "unjudged-" + request;
    entry.payload = answer_params(request, true).command;
    entry.issued_by = "device-b";
    entry.issued_at = util::now_unix_ms();
    entry.agent = chat_doc::AgentOrigin{"device-b", "reader"};
    auto chat = open("c1");
    EXPECT_TRUE(chat_doc::schema::write_command(*chat->doc, entry));
    kick_chat(*host_, chat);
    EXPECT_TRUE(run_until([&] { return resolved(entry.id); })) << request;
    return command(entry.id).value();
  }
  static SessionCommandPayload run_payload(std::string message_id, std::string prompt) {
    SessionCommandPayload::Run run;
    run.message_id = std::move(message_id);
    run.request.prompt = std::move(prompt);
    return SessionCommandPayload{std::move(run)};
  }
  // Handles the run command `payload` of chat "c1" while another start of the chat's turn gets
  // in before it: once the run waits for that start, `dispatched` sets up the turn the start
  // dispatched, and the start ends. The run's outcome.
  std::expected<CommandOutcome, engine::EngineError> run_behind_other_start(
      const OpenChatDocPtr& entry, SessionCommandPayload payload,
      const std::function<void()>& dispatched) {
    sessions_.refuse_as_starting = true;
    chat_doc::SessionCommandEntry command;
    command.id = "cmd-run";
    command.payload = std::move(payload);
    command.issued_by = "device-a";
    command.issued_at = util::now_unix_ms();
    std::optional<std::expected<CommandOutcome, engine::EngineError>> outcome;
    boost::asio::co_spawn(io_, handle_send_message(*host_, entry, command),
                          [&](std::exception_ptr, auto result) { outcome = std::move(result); });
    EXPECT_TRUE(run_until([&] { return sessions_.starting.contains("c1"); }));
    dispatched();
    sessions_.starting.erase("c1");
    EXPECT_TRUE(run_until([&] { return outcome.has_value(); }));
    if (!outcome) return std::unexpected(engine::EngineError::busy("the run never ended"));
    return std::move(*outcome);
  }
};

}  // namespace rovedizi::dochost::testing
