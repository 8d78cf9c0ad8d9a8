/*
 * Finds a session's saved transcript under the configuration folder and scans it line by line. The
 * scan answers two questions at once: whether there is a user or assistant message, and which
 * subagents were started. Subagent launches go into the state's `open_subagents`, and a later
 * result matching one of them links its agent id to the tool use in `tasks`. Cheap text searches
 * decide which lines are worth parsing as JSON.
 */
#include "harness/claude/transcript.h"

#include <fstream>

#include "util/ascii.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace rovedizi::harness::claude {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The id becomes part of a file name, so letters, digits and '-' alone are accepted; a '/' or '.'
// could otherwise lead the path out of the project folder.
bool valid_session_id(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = util::is_ascii_alnum(c) || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<json::value> parse_line(const std::string& line) {
  util::JsonReadOptions options;
  options.max_depth = 512;
  options.reject_duplicate_keys = false;
  auto v = util::json_parse(line, options);
  if (!v) return std::nullopt;
  return std::move(*v);
}

void use_subagent_line(const json::value& v, NormalizerState& state) {
  const auto* o = v.if_object();
  if (!o) return;
  // Lines from inside a subagent are skipped, whether marked as a sidechain or by a non-null
  // parent id: only launches made by the main conversation are recorded.
  if (const auto* side = o->if_contains("isSidechain"); side && side->is_bool() && side->get_bool())
    return;
  if (const auto* parent = o->if_contains("parent_tool_use_id"); parent && !parent->is_null())
    return;
  const auto* message = o->if_contains("message");
  if (!message || !message->is_object()) return;
  const auto* content = message->get_object().if_contains("content");
  if (!content || !content->is_array()) return;
  const auto* type = o->if_contains("type");
  if (!type || !type->is_string()) return;
  if (type->get_string() == "assistant") {
    for (const auto& b : content->get_array()) {
      const auto* bo = b.if_object();
      if (!bo) continue;
      const auto* bt = bo->if_contains("type");
      const auto* name = bo->if_contains("name");
      const auto* id = bo->if_contains("id");
      if (bt && bt->is_string() && bt->get_string() == "tool_use" && name && name->is_string() &&
          (name->get_string() == "Task" || name->get_string() == "Agent") && id &&
          id->is_string() && !id->get_string().empty())
        state.open_subagents.insert(std::string(id->get_string()));
    }
  } else if (type->get_string() == "user") {
    const auto* result = o->if_contains("toolUseResult");
    if (!result || !result->is_object()) return;
    const auto* agent = result->get_object().if_contains("agentId");
    if (!agent || !agent->is_string() || agent->get_string().empty()) return;
    // This relies on file order: the assistant line with the launch must come before the user line
    // with its result, otherwise the id is not yet in `open_subagents` and no task is recorded.
    if (auto tool = find_subagent_result(content->get_array(), state.open_subagents))
      state.tasks[std::string(agent->get_string())] = *tool;
  }
}

}  // namespace

std::optional<std::string> find_subagent_result(const json::array& blocks,
                                                const std::set<std::string>& ids) {
  for (const auto& b : blocks) {
    const auto* o = b.if_object();
    if (!o) continue;
    const auto* type = o->if_contains("type");
    const auto* id = o->if_contains("tool_use_id");
    if (type && type->is_string() && type->get_string() == "tool_result" && id && id->is_string() &&
        ids.contains(std::string(id->get_string())))
      return std::string(id->get_string());
  }
  return std::nullopt;
}

std::pair<NormalizerState, TranscriptStatus> read_transcript(const fs::path& config_dir,
                                                             const std::string& session_id) {
  NormalizerState state;
  if (!valid_session_id(session_id)) return {std::move(state), TranscriptStatus::Unavailable};
  std::error_code ec;
  fs::directory_iterator it(config_dir / "projects", ec);
  if (ec) return {std::move(state), TranscriptStatus::Unavailable};
  std::ifstream in;
  // The project folder is not known, so each entry of "projects" is tried and the first file that
  // opens is used. A failed increment turns the iterator into the end iterator, which also ends
  // the search.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    in.open(it->path() / (session_id + ".jsonl"));
    if (in.is_open()) break;
  }
  if (!in.is_open()) return {std::move(state), TranscriptStatus::Unavailable};
  bool conversation = false;
  bool bad = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!util::is_valid_utf8(line)) {
      bad = true;
      continue;
    }
    // Parsing stops for this purpose once a message is found. The text may also occur nested
    // inside another value, so the top-level "type" is checked after parsing.
    if (!conversation && (line.find(R"("type":"user")") != std::string::npos ||
                          line.find(R"("type":"assistant")") != std::string::npos)) {
      auto v = parse_line(line);
      if (!v) {
        bad = true;
      } else if (const auto* o = v->if_object()) {
        const auto* type = o->if_contains("type");
        if (type && type->is_string() &&
            (type->get_string() == "user" || type->get_string() == "assistant"))
          conversation = true;
      }
    }
    // The search may match unrelated text, which use_subagent_line then ignores. A line that fails
    // to parse here does not set `bad`.
    if (line.find(R"("Agent")") != std::string::npos ||
        line.find(R"("Task")") != std::string::npos || line.find("agentId") != std::string::npos) {
      if (auto v = parse_line(line)) use_subagent_line(*v, state);
    }
  }
  bool read_error = in.bad();
  // One proven message outweighs any damaged lines. Without one, damage or a read error gives
  // Unavailable, since a message may have been lost; only a file read without either counts as
  // Empty.
  TranscriptStatus status = conversation          ? TranscriptStatus::Conversation
                            : (bad || read_error) ? TranscriptStatus::Unavailable
                                                  : TranscriptStatus::Empty;
  return {std::move(state), status};
}

}  // namespace rovedizi::harness::claude
