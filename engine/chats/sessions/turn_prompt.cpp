/*
 * Shapes what one family's agent is handed for a user's prompt and answers questions about that
 * prompt. The family's record, looked up through `session_family`, decides whether links stay raw
 * or are written out. `cursor_prompt` passes the current prompt and the earlier ones through
 * `agent_text`, so both follow the same record. The MCP server entry is built apart from the
 * prompt, from a `McpServerSource` and the ids of the run. The functions share no state.
 */
#include "engine/chats/sessions/turn_prompt.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/chats/sessions/session_families.h"
#include "proto/chat_mentions.h"
#include "proto/invocation.h"
#include "proto/invocation_text.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::sessions {

namespace json = boost::json;
using chat_doc::MessagePart;

std::string agent_text(std::string_view prompt, HarnessKind kind) {
  if (session_family(kind).prompt == PromptText::AsWritten) return std::string(prompt);
  return proto::chat_mentions::expand_chat_mentions(prompt, kind);
}

std::optional<proto::invocation::NativeSkillRefusal> native_skill_refusal(std::string_view prompt,
                                                                          HarnessKind kind) {
  auto checked = proto::invocation::check_native_skills(prompt, kind);
  // The result is turned round here: a passed check becomes nullopt, so a set optional means
  // "refuse".
  if (checked) return std::nullopt;
  return checked.error();
}

namespace {

// True for empty text as well, so a link at offset 0 counts as leading.
bool only_blanks(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Whether an assistant entry showed the user anything: a tool or input part, or text or
// reasoning with some text.
bool produced_output(const chat_doc::SessionMessageEntry& entry) {
  return std::any_of(entry.parts.begin(), entry.parts.end(), [](const MessagePart& part) {
    if (std::holds_alternative<MessagePart::Tool>(part.value) ||
        std::holds_alternative<MessagePart::Input>(part.value))
      return true;
    // An empty text or reasoning part does not count, so an entry holding only such parts is no
    // boundary for `cursor_prompt`.
    if (const auto* t = std::get_if<MessagePart::Text>(&part.value)) return !t->text.empty();
    if (const auto* r = std::get_if<MessagePart::Reasoning>(&part.value)) return !r->text.empty();
    return false;
  });
}

std::string entry_text(const chat_doc::SessionMessageEntry& entry) {
  std::string out;
  for (const auto& part : entry.parts) {
    // Text parts are joined with nothing between them and other parts are skipped; an entry
    // without text gives "".
    if (const auto* t = std::get_if<MessagePart::Text>(&part.value)) out += t->text;
  }
  return out;
}

}  // namespace

bool is_slash_command(std::string_view prompt, HarnessKind kind) {
  auto links = proto::invocation::find_invocation_links(prompt);
  if (!links.empty() && only_blanks(prompt.substr(0, links.front().range.start))) {
    const auto& value = links.front().invocation.value;
    if (std::holds_alternative<proto::Invocation::Command>(value)) return true;
    // `std::get` throws for any alternative but Skill, so a further kind of invocation needs its
    // own branch before this line.
    const auto& skill = std::get<proto::Invocation::Skill>(value);
    // A leading skill that fails this test is not yet a "no": the text form below still decides.
    if (skill.command && skill.command->harness == kind) return true;
  }
  // The record's `commands` field chooses the form here, not the `prompt` field `agent_text` goes
  // by, so the two can differ for one family.
  const std::string text = session_family(kind).commands == CommandText::InvocationsRewritten
                               ? proto::invocation::rewrite_invocation_links(prompt)
                               : proto::chat_mentions::expand_chat_mentions(prompt, kind);
  auto command = proto::invocation::parse_leading_command(text);
  return command && proto::invocation::is_valid_command_name(command->name);
}

std::string cursor_prompt(std::string_view prompt,
                          const std::vector<chat_doc::SessionMessageEntry>& transcript,
                          const std::optional<std::string>& turn_message_id, bool resumes) {
  std::size_t end = transcript.size();
  if (turn_message_id) {
    auto it = std::find_if(transcript.begin(), transcript.end(),
                           [&](const auto& e) { return e.id == *turn_message_id; });
    // An id that matches nothing leaves `it` at the end, which makes `end` the transcript's size,
    // as if no id were given.
    end = static_cast<std::size_t>(it - transcript.begin());
  }
  std::size_t begin = 0;
  if (resumes) {
    // `i` is one past the entry looked at, so the unsigned index cannot wrap and `begin` lands
    // just after the boundary. With the turn at index 5 and the last assistant output at index 1,
    // the walk stops at i = 2 and entries 2 to 4 remain. Without such an output `begin` stays 0
    // and nothing is dropped.
    for (std::size_t i = end; i > 0; --i) {
      const auto& e = transcript[i - 1];
      if (e.role == chat_doc::EntryRole::Assistant && produced_output(e)) {
        begin = i;
        break;
      }
    }
  }
  const std::string current = agent_text(prompt, HarnessKind::Cursor);
  json::array earlier;
  for (std::size_t i = begin; i < end; ++i) {
    if (transcript[i].role != chat_doc::EntryRole::User) continue;
    // A user entry with no text part is not skipped; it still takes a place in the array.
    earlier.emplace_back(agent_text(entry_text(transcript[i]), HarnessKind::Cursor));
  }
  if (earlier.empty()) return current;
  json::object out;
  out["previousUserMessages"] = std::move(earlier);
  out["currentUserMessage"] = current;
  return util::json_compact(out);
}

std::optional<harness::McpServerEntry> engine_mcp_server(const McpServerSource& source,
                                                         std::string_view chat_id,
                                                         std::string_view device_id,
                                                         bool automation_run) {
  if (source.rpc_port == 0 || !source.executable) return std::nullopt;
  const std::string exe = source.executable->string();
  // An unusable executable path drops the whole entry, while an unusable data directory or token
  // path below drops only its own variable.
  if (exe.empty() || !util::is_valid_utf8(exe)) return std::nullopt;
  harness::McpServerEntry entry;
  entry.name = "rovedizi";
  entry.command = exe;
  entry.args = {"mcp"};
  entry.env["VEDADERI_ZEV_IROD"] = std::to_string(source.rpc_port);
  entry.env["ROVEDIZI_CHAT_ID"] = std::string(chat_id);
  entry.env["ROVEDIZI_DEVICE_ID"] = std::string(device_id);
  if (automation_run) entry.env["ROVEDIZI_AUTOMATION_RUN"] = "1";
  if (source.data_dir) {
    const std::string dir = source.data_dir->string();
    if (!dir.empty() && util::is_valid_utf8(dir)) entry.env["ROVEDIZI_DATA_DIR"] = dir;
  }
  std::optional<std::filesystem::path> token_file = source.ipc_token_file;
  // The assignment also copies an empty result over `ipc_token_file`; doing it only for a set
  // result would let the chat fall back to that file.
  if (source.credential_file) token_file = source.credential_file(std::string(chat_id));
  if (token_file) {
    const std::string token = token_file->string();
    if (!token.empty() && util::is_valid_utf8(token)) entry.env["ROVEDIZI_IPC_TOKEN_FILE"] = token;
  }
  return entry;
}

}  // namespace rovedizi::sessions
