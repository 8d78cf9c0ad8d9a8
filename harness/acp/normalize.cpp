/*
 * Turns an agent's JSON session updates into AgentEvents. normalize_session_update chooses a path
 * by the "sessionUpdate" word: text and thought chunks become deltas, tool updates go through
 * map_tool_call and then tool_result, and plans, usage and command lists have their own builders.
 * chunk_picks and picked_chunk form a second path for chunks, which works on members already
 * picked out of a message and yields the same delta events. No state is kept between updates, so a
 * tool's call and its later result are tied together only by the id they carry.
 */
#include "harness/acp/normalize.h"

#include <array>

#include "harness/acp/json_view.h"
#include "proto/status.h"
#include "util/utf8.h"

namespace rovedizi::harness::acp {

namespace json = boost::json;

namespace normalize {

namespace {

// Added after the cut, so a truncated text is up to 16 bytes longer than its limit: the ellipsis
// alone takes three bytes in UTF-8.
constexpr std::string_view kTruncated = "\n\u2026 [truncated]";

// Generic titles that tell nothing about the actual call. They are matched whole and
// case-sensitively, so "grep" is a placeholder while "Grep" is not. The array size must follow the
// list: a larger one would leave empty entries, which match a blank title.
constexpr std::array<std::string_view, 16> kPlaceholders = {"grep",
                                                            "Find",
                                                            "Terminal",
                                                            "Read File",
                                                            "Edit File",
                                                            "Delete File",
                                                            "Web Search",
                                                            "Web Fetch",
                                                            "Codebase Search",
                                                            "Read TODOs",
                                                            "Update TODOs",
                                                            "Read Lints",
                                                            "Task: Subagent task",
                                                            "List MCP Resources",
                                                            "Fetch MCP Resource",
                                                            "Subagent task"};

// The Grok vendor's tool meta key and Devin's inference tool name key.
constexpr std::string_view kGrokToolMeta = "x.ai/tool";
constexpr std::string_view kDevinToolName = "cognition.ai/inferenceToolName";

json::object call_of(std::string_view kind) {
  json::object call;
  call["kind"] = kind;
  return call;
}

// The first non-empty of the input's path keys, then the first location's path.
std::optional<std::string> input_path(const json::object& update) {
  const auto& input = object_at(update, "rawInput");
  for (auto key : {"path", "file_path", "filePath"}) {
    if (auto p = nonempty_at(input, key)) return p;
  }
  const auto& locations = array_at(update, "locations");
  if (!locations.empty()) {
    if (auto p = nonempty_at(object_at(locations[0]), "path")) return p;
  }
  return std::nullopt;
}

// The order of `keys` is the priority, and an empty string counts as absent, so a later key can
// still supply the value.
std::optional<std::string> first_input(const json::object& input,
                                       std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto s = nonempty_at(input, key)) return s;
  }
  return std::nullopt;
}

// The command of a title written as `command`, with \` read as a backquote.
std::optional<std::string> backquoted(std::string_view title) {
  auto t = util::trim_ascii(title);
  // The size check keeps a lone backquote from serving as both the opening and the closing one.
  if (t.size() < 2 || t.front() != '`' || t.back() != '`') return std::nullopt;
  auto inner = t.substr(1, t.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // Only a backslash directly before a backquote is dropped; other backslashes are part of the
    // command. For example `echo \`date\`` gives echo `date`. The bound on i + 1 lets a trailing
    // backslash be copied as it is.
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '`') {
      out += '`';
      ++i;
    } else {
      out += inner[i];
    }
  }
  auto cut = std::string(util::trim_ascii(out));
  if (cut.empty() || is_placeholder_title(cut)) return std::nullopt;
  return cut;
}

// The presence of the old text decides, not its content: an empty old text still means an edit,
// and only a missing one means a written file.
json::object diff_call(const ToolDiff& diff) {
  auto call = call_of(diff.old_text ? "editFile" : "writeFile");
  call["path"] = diff.path;
  return call;
}

// The raw input is copied in whole for display or lookup by name, and the "input" member is left
// out when there is none, rather than set to null.
json::object unknown_call(std::string name, const json::object& update) {
  auto call = call_of("unknown");
  call["name"] = std::move(name);
  const auto& input = member_or_null(update, "rawInput");
  if (!input.is_null()) call["input"] = input;
  return call;
}

std::string agent_name(const std::optional<std::string>& detail) {
  return detail ? "Agent: " + *detail : std::string("Agent");
}

}  // namespace

bool is_placeholder_title(std::string_view title) {
  auto t = util::trim_ascii(title);
  for (auto p : kPlaceholders) {
    if (t == p) return true;
  }
  return false;
}

// The trimmed title, or nothing when it is blank or generic. map_tool_call falls back on it when
// the raw input lacks the command, path, pattern or query.
std::optional<std::string> title_hint(std::string_view title) {
  auto t = util::trim_ascii(title);
  if (t.empty() || is_placeholder_title(t)) return std::nullopt;
  return std::string(t);
}

// `limit` counts bytes, not characters. The cut moves back over UTF-8 continuation bytes so that
// no character is split: "ab€" is five bytes, and with limit 4 the cut goes from 4 to 2, leaving
// "ab" plus the marker. Reading text[cut] is in range because the text is longer than the limit
// here.
std::string truncate_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kTruncated;
  return out;
}

std::optional<std::string> chunk_text(const json::object& update) {
  const auto& content = object_at(update, "content");
  // A missing type compares unequal to "text", so untyped content is dropped along with images and
  // the like.
  if (string_if_present(content, "type") != "text") return std::nullopt;
  auto text = string_if_present(content, "text");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The first diff entry decides: later ones are not looked at, and if it has no path the result is
// empty. A missing old text stays unset, which diff_call reads as a new file, while a missing new
// text becomes empty. Each side is truncated on its own.
std::optional<ToolDiff> diff_content(const json::object& update) {
  for (const auto& entry : array_at(update, "content")) {
    const auto* o = entry.if_object();
    if (!o || string_if_present(*o, "type") != "diff") continue;
    auto path = nonempty_at(*o, "path");
    if (!path) return std::nullopt;
    ToolDiff diff;
    diff.path = *path;
    if (auto old_text = string_if_present(*o, "oldText"))
      diff.old_text = truncate_text(*old_text, kDiffLimit);
    diff.new_text = truncate_text(string_if_present(*o, "newText").value_or(""), kDiffLimit);
    return diff;
  }
  return std::nullopt;
}

// Builds the call from the best evidence at hand. The kinds tested first each return from their
// own branch; what remains is tried as a diff, then as a subagent by several vendor-specific
// signs, and last is named by its title or kind. The order matters, since an update may satisfy
// several of the later tests.
json::object map_tool_call(const json::object& update) {
  auto kind = string_if_present(update, "kind");
  auto title = string_if_present(update, "title").value_or("");
  const auto& input = object_at(update, "rawInput");
  auto hint = title_hint(title);
  if (kind == "execute") {
    auto call = call_of("exec");
    // An explicit command wins, then a backquoted title, then the plain title. With no command in
    // the input, the title `ls -la` in backquotes gives ls -la without them, while "Terminal" is a
    // placeholder and gives an empty command.
    auto command = nonempty_at(input, "command");
    if (!command) command = backquoted(title);
    if (!command) command = hint;
    call["command"] = command.value_or("");
    return call;
  }
  if (kind == "read") {
    auto call = call_of("readFile");
    auto path = input_path(update);
    if (!path) path = hint;
    call["path"] = path.value_or("");
    return call;
  }
  // A diff settles all three kinds. Without one, only an edit with a known path becomes editFile;
  // a move, a delete or an edit without a path becomes applyPatch, which may lack a path.
  if (kind == "edit" || kind == "move" || kind == "delete") {
    if (auto diff = diff_content(update)) return diff_call(*diff);
    auto path = input_path(update);
    if (kind == "edit" && path) {
      auto call = call_of("editFile");
      call["path"] = *path;
      return call;
    }
    auto call = call_of("applyPatch");
    if (path) call["path"] = *path;
    return call;
  }
  if (kind == "search") {
    // The key alone tells a web search from a search in files, as both arrive with the kind
    // "search".
    if (auto term = nonempty_at(input, "searchTerm")) {
      auto call = call_of("webSearch");
      call["query"] = *term;
      return call;
    }
    auto call = call_of("search");
    auto pattern = first_input(input, {"pattern", "globPattern", "query"});
    if (!pattern) pattern = hint;
    call["pattern"] = pattern.value_or("");
    if (auto path = nonempty_at(input, "path")) call["path"] = *path;
    return call;
  }
  // Without a URL there is nothing to fetch, so the call is shown as a web search.
  if (kind == "fetch") {
    if (auto url = nonempty_at(input, "url")) {
      auto call = call_of("webFetch");
      call["url"] = *url;
      return call;
    }
    auto call = call_of("webSearch");
    auto query = first_input(input, {"searchTerm", "query"});
    if (!query) query = hint;
    call["query"] = query.value_or("");
    return call;
  }
  // Reached when the kind is missing or is none of those above; a diff still identifies the call
  // as a file change.
  if (auto diff = diff_content(update)) return diff_call(*diff);
  const auto& meta = object_at(update, "_meta");
  if (string_if_present(object_at(meta, kGrokToolMeta), "name") == "spawn_subagent") {
    return unknown_call(agent_name(nonempty_at(input, "description")), update);
  }
  if (string_if_present(meta, kDevinToolName) == "run_subagent") {
    return unknown_call(agent_name(nonempty_at(input, "title")), update);
  }
  // Here the presence of both keys is enough, whatever their values; the description only adds
  // detail to the name.
  if (input.contains("subagent_type") && input.contains("prompt")) {
    return unknown_call(agent_name(nonempty_at(input, "description")), update);
  }
  // The sign of a subagent can also sit in the output: a session that names its parent session.
  const auto& metadata = object_at(object_at(update, "rawOutput"), "metadata");
  if (metadata.contains("sessionId") && metadata.contains("parentSessionId")) {
    return unknown_call(title.empty() ? std::string("Agent") : "Agent: " + title, update);
  }
  // A description of just "Subagent task" says nothing, so the title is preferred to it. A
  // placeholder title is still used before the bare "Task".
  if (string_if_present(input, "_toolName") == "task") {
    auto description = nonempty_at(input, "description");
    if (description && *description != "Subagent task")
      return unknown_call("Task: " + *description, update);
    if (hint) return unknown_call(*hint, update);
    return unknown_call(title.empty() ? std::string("Task") : title, update);
  }
  // As a last resort even a placeholder title serves as the name, since it tells more than the
  // kind.
  if (!title.empty()) return unknown_call(title, update);
  return unknown_call(kind.value_or("other"), update);
}

// Yields a result only for a finished call; any other status, or none, gives nothing. The output
// stays unset when there is no text, which keeps it distinct from an empty one.
std::optional<event::ToolResult> tool_result(const json::object& update, const std::string& id) {
  auto status = string_if_present(update, "status");
  if (status != "completed" && status != "failed") return std::nullopt;
  event::ToolResult result;
  result.id = id;
  result.is_error = status == "failed";
  std::string joined;
  bool any = false;
  for (const auto& entry : array_at(update, "content")) {
    const auto& o = object_at(entry);
    if (string_if_present(o, "type") != "content") continue;
    const auto& block = object_at(o, "content");
    if (string_if_present(block, "type") != "text") continue;
    auto text = nonempty_at(block, "text");
    if (!text) continue;
    if (any) joined += '\n';
    joined += *text;
    any = true;
  }
  // Truncated after joining, so the limit covers all text blocks together and not each one.
  if (any) result.output = truncate_text(joined, kOutputLimit);
  result.diff = diff_content(update);
  return result;
}

}  // namespace normalize

namespace {

AgentEvent tool_call_event(std::string id, json::object call) {
  return AgentEvent{event::ToolCall{std::move(id), ToolCallJson{std::move(call)}}};
}

// `restated` says that the update describes the call itself. Without it only the result is sent:
// mapping a bare {"toolCallId", "status"} would give an unknown call named "other". The call goes
// out before its result, and both carry the same id.
void tool_events(const json::object& update, bool restated, std::vector<AgentEvent>& out) {
  auto id = string_if_present(update, "toolCallId").value_or("");
  if (restated) out.push_back(tool_call_event(id, normalize::map_tool_call(update)));
  if (auto result = normalize::tool_result(update, id)) out.push_back(AgentEvent{*result});
}

void plan_events(const json::object& update, std::vector<AgentEvent>& out) {
  json::array items;
  for (const auto& entry : array_at(update, "entries")) {
    const auto& e = object_at(entry);
    json::object item;
    item["text"] = string_if_present(e, "content").value_or("");
    auto match = proto::match_status_word(string_if_present(e, "status").value_or(""));
    // Only a running entry gets a status; the others are told apart by "done" alone.
    if (match == proto::StatusWordMatch::Running) item["status"] = "inProgress";
    item["done"] = match == proto::StatusWordMatch::Done;
    items.push_back(std::move(item));
  }
  json::object call;
  call["kind"] = "todo";
  call["items"] = std::move(items);
  std::string id(normalize::kPlanId);
  out.push_back(tool_call_event(id, std::move(call)));
  out.push_back(AgentEvent{event::ToolResult{id, false, std::nullopt, std::nullopt}});
}

std::optional<AgentEvent> usage_event(const json::object& update) {
  event::ContextUsage usage;
  usage.tokens = as_u64(member_or_null(update, "used"));
  // The first key that holds an unsigned number ends the search, even when it is zero: {"max": 0,
  // "limit": 200000} leaves the window unset.
  for (auto key : {"max", "limit", "size", "contextWindow", "context_window"}) {
    if (auto window = as_u64(member_or_null(update, key))) {
      if (*window > 0) usage.window = window;
      break;
    }
  }
  if (!usage.tokens && !usage.window) return std::nullopt;
  return AgentEvent{usage};
}

}  // namespace

// Searches depth first, a direct member before nested ones, and descends through objects but not
// arrays. The depth bound stops the recursion on deeply nested input. The returned pointer points
// into `object`, so it is valid only while that object lives unchanged.
const json::value* find_available_commands(const json::object& object, int depth) {
  if (const auto* found = object.if_contains("availableCommands"); found && found->is_array())
    return found;
  if (depth >= 3) return nullptr;
  for (const auto& entry : object) {
    if (const auto* inner = entry.value().if_object()) {
      if (const auto* found = find_available_commands(*inner, depth + 1)) return found;
    }
  }
  return nullptr;
}

// A null or non-array value gives an empty list. Entries that are not objects or have no name are
// skipped; the order and any duplicates are kept.
std::vector<SlashCommand> parse_available_commands(const json::value* value) {
  std::vector<SlashCommand> commands;
  if (!value || !value->is_array()) return commands;
  for (const auto& entry : value->get_array()) {
    const auto* o = entry.if_object();
    if (!o) continue;
    auto name = nonempty_at(*o, "name");
    if (!name) continue;
    SlashCommand command;
    command.name = *name;
    command.description = string_if_present(*o, "description").value_or("");
    command.input_hint = string_if_present(object_at(*o, "input"), "hint");
    commands.push_back(std::move(command));
  }
  return commands;
}

namespace {
// The members of `chunk_picks`, in its order; the first pick is the text's, the second the
// thought's.
enum ChunkMember { kSessionId, kKind, kContentType, kContentText };
}  // namespace

// Two orders must hold here: picked_chunk reads the kind from the index of the pick, and the
// members by ChunkMember. Reordering either without the other side would mix up text and thoughts,
// or read the wrong member.
std::vector<jsonrpc::PeerPick> chunk_picks() {
  std::vector<jsonrpc::PeerPick> picks;
  for (const char* kind : {"agent_message_chunk", "agent_thought_chunk"}) {
    picks.push_back({"session/update",
                     {{{"sessionId"}, std::nullopt},
                      {{"update", "sessionUpdate"}, kind},
                      {{"update", "content", "type"}, std::nullopt},
                      {{"update", "content", "text"}, std::nullopt}}});
  }
  return picks;
}

// Expects the four members of a chunk_picks pick. Strings are moved out of `message`, so its
// picked members should not be read afterwards.
PickedChunk picked_chunk(jsonrpc::PeerMessage& message, const std::string& session_id) {
  PickedChunk chunk;
  auto& members = message.picked;
  using util::JsonKind;
  if (members[kSessionId].kind == JsonKind::string)
    chunk.session_id = std::move(members[kSessionId].text);
  // The session id is already set at this point, so for another session the caller gets that id
  // with no events.
  if (chunk.session_id != session_id) return chunk;
  if (members[kContentType].kind != JsonKind::string || members[kContentType].text != "text")
    return chunk;
  auto& text = members[kContentText];
  // Empty text yields no event, the same rule chunk_text applies on the other path.
  if (text.kind != JsonKind::string || text.text.empty()) return chunk;
  if (message.pick == 0) {
    chunk.events.push_back(AgentEvent{event::TextDelta{std::move(text.text)}});
  } else {
    chunk.events.push_back(AgentEvent{event::ReasoningDelta{std::move(text.text)}});
  }
  return chunk;
}

// A value that is not an object, has no "sessionUpdate" string or has an unknown one yields no
// events.
std::vector<AgentEvent> normalize_session_update(const json::value& value) {
  std::vector<AgentEvent> out;
  const auto* update = value.if_object();
  if (!update) return out;
  auto kind = string_if_present(*update, "sessionUpdate");
  if (!kind) return out;
  if (*kind == "agent_message_chunk") {
    if (auto text = normalize::chunk_text(*update))
      out.push_back(AgentEvent{event::TextDelta{*text}});
  } else if (*kind == "agent_thought_chunk") {
    if (auto text = normalize::chunk_text(*update))
      out.push_back(AgentEvent{event::ReasoningDelta{*text}});
  } else if (*kind == "tool_call") {
    tool_events(*update, true, out);
  } else if (*kind == "tool_call_update") {
    // Any one of these means the update says something new about the call. A diff counts too, as
    // it can turn the call into an edit or a written file.
    bool restated = update->contains("kind") || update->contains("title") ||
                    update->contains("rawInput") || normalize::diff_content(*update).has_value();
    tool_events(*update, restated, out);
  } else if (*kind == "plan") {
    plan_events(*update, out);
  } else if (*kind == "usage_update") {
    if (auto usage = usage_event(*update)) out.push_back(std::move(*usage));
  } else if (*kind == "available_commands_update") {
    // Unlike the other branches, this one sends its event even when the list is missing or empty.
    // Only a direct member is read, without the nested search.
    out.push_back(AgentEvent{event::AvailableCommands{
        parse_available_commands(update->if_contains("availableCommands"))}});
  }
  return out;
}

}  // namespace rovedizi::harness::acp
