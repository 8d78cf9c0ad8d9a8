/*
 * Supports a chat session around a provider run: it derives document ids, builds the text that
 * brings a provider session up to date, records what that session has seen, and sets up git hooks
 * that credit commits. handover_prompt works on a HandoverInput snapshot and touches no document,
 * while record_handover_session and write_provider_session store the facts that its mark and
 * fork-history fields describe. Transcript text passes through render_entry and cut_text before it
 * reaches a prompt. install_commit_hooks writes the output of hook_script to disk first and
 * changes the run's environment after that.
 */
#include "engine/chats/sessions/run_helpers.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <openssl/sha.h>
#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/queue_delivery.h"
#include "chat_doc/session_command.h"
#include "chat_doc/tool_call.h"
#include "engine/chats/sessions/turn_prompt.h"
#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/same_path.h"
#include "util/utf8.h"

namespace rovedizi::sessions {

namespace fs = std::filesystem;
namespace json = boost::json;
using chat_doc::MessagePart;

// The empty check comes first, so no path is resolved when nothing was stored.
bool same_dir(const std::string& stored, const std::string& current) {
  return stored.empty() || util::same_resolved_path(stored, current);
}

// A parent id of ASCII letters, digits, '-' and '_' is kept readable: chat "c1" with parent
// "tool_7" gives "c1--sub--tool_7". An empty parent, one with another character such as "a/b", or
// one that takes the id past 128 bytes is replaced by the hex of the first 8 bytes of its SHA-256.
// Both ways are deterministic, so the same parent leads to the same document again.
std::string subagent_doc_id(std::string_view chat_id, std::string_view parent) {
  std::string prefix = std::string(chat_id) + "--sub--";
  const bool plain = !parent.empty() && std::all_of(parent.begin(), parent.end(), [](char c) {
    // The cast is needed because std::isalnum is undefined for negative char values, which UTF-8
    // bytes can be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
  if (plain && prefix.size() + parent.size() <= 128) return prefix + std::string(parent);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(parent.data()), parent.size(), digest);
  return prefix + util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

// handover_prompt returns nothing for a known session equal to fork_history_session, so recording
// the id here keeps the earlier conversation from being sent to that session twice.
void record_handover_session(chat_doc::ChatDoc& doc, bool handover_used,
                             std::string_view session_id) {
  if (!handover_used || session_id.empty()) return;
  (void)chat_doc::schema::set_fork_history_session(doc, session_id);
}

void write_provider_session(chat_doc::ChatDoc& doc, std::string_view chat_id,
                            proto::HarnessKind kind, const std::string& session_id,
                            const std::string& cwd,
                            const std::optional<std::string>& seen_message) {
  if (session_id.empty() || !chat_doc::schema::provider_switched(doc)) return;
  // The entries' ids only: the transcript itself is not read.
  std::vector<std::string> ids;
  for (const auto& value : doc.messages().map_values("id")) {
    const std::string* id = value ? value->as_string() : nullptr;
    // An entry without a string id still takes a slot, so an index in ids equals the entry's place
    // in the transcript.
    ids.push_back(id ? *id : std::string());
  }
  auto position = [&ids](const std::string& id) -> std::optional<std::size_t> {
    auto it = std::find(ids.begin(), ids.end(), id);
    // An empty id must not match one of the empty placeholder slots.
    if (id.empty() || it == ids.end()) return std::nullopt;
    return static_cast<std::size_t>(it - ids.begin());
  };
  std::optional<std::string> candidate;
  if (seen_message) {
    // A given message that the transcript lacks leaves no candidate; the newest entry is not used
    // instead, since nothing shows that the session saw it.
    if (position(*seen_message)) candidate = seen_message;
  } else if (!ids.empty() && !ids.back().empty()) {
    candidate = ids.back();
  }
  std::optional<std::string> seen = candidate;
  auto mark = chat_doc::schema::read_provider_session(doc, kind.wire_name());
  // Positions are compared within one session. A mark of another session is replaced outright,
  // even when its position was further on.
  if (mark && mark->session_id == session_id) {
    if (mark->seen && candidate) {
      auto old_at = position(*mark->seen);
      auto new_at = position(*candidate);
      // With ids a, b, c, d, a stored "c" and a candidate "b", 1 < 2 keeps "c". If the stored
      // message is gone from the transcript, its position is unknown and the candidate wins.
      if (old_at && new_at && *new_at < *old_at) seen = mark->seen;
    } else if (mark->seen) {
      // Without a usable candidate the stored position is kept rather than erased.
      seen = mark->seen;
    }
  }
  auto written = chat_doc::schema::record_provider_session(
      doc, kind.wire_name(), chat_doc::ProviderSessionMark{session_id, cwd, seen});
  if (!written)
    spdlog::warn("provider session record write failed chat={} error={}", chat_id,
                 written.error().message());
}

bool prompt_on_its_way(chat_doc::ChatDoc& doc) {
  auto commands = chat_doc::schema::read_commands(doc);
  // A failed read of the commands counts as nothing pending.
  if (!commands) return false;
  // Ids only: the transcript itself is not read on the engine thread.
  for (const auto& c : *commands) {
    if (c.status != chat_doc::SessionCommandStatus::Pending) continue;
    // Stays empty for other command kinds, which therefore do not count as a turn.
    std::optional<std::string> message;
    if (const auto* run = std::get_if<chat_doc::SessionCommandPayload::Run>(&c.payload.value))
      message = run->message_id;
    else if (const auto* steer =
                 std::get_if<chat_doc::SessionCommandPayload::Steer>(&c.payload.value))
      message = steer->message_id.value_or(c.id);
    if (message && !chat_doc::schema::message_index(doc, *message)) return true;
  }
  return false;
}

// Counts decoded characters but cuts at a byte offset between them, so no UTF-8 sequence is split:
// "héllo" with limit 2 stops at byte 3 and gives "hé" plus the suffix. The suffix comes on top of
// the limit, and a text of exactly `limit` characters returns unchanged.
std::string cut_text(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  std::size_t n = 0;
  while (n < limit && at < text.size()) {
    at += util::decode_at(text, at).length;
    ++n;
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "… [truncated]";
}

namespace {

// The budget is compared with bytes of serialized JSON, while the two limits below it are
// characters passed to cut_text.
constexpr std::size_t kHandoverBudget = 80000;
constexpr std::size_t kEntryLimit = 8000;
constexpr std::size_t kToolOutputLimit = 600;

bool has_marker(const chat_doc::SessionMessageEntry& e) {
  return std::any_of(e.parts.begin(), e.parts.end(), [](const MessagePart& p) {
    return std::holds_alternative<MessagePart::Fork>(p.value) ||
           std::holds_alternative<MessagePart::Switch>(p.value);
  });
}

// Joins text and tool parts with newlines and ignores other kinds, so an entry that holds just a
// fork or switch marker renders as an empty string. Tool output is shortened before the whole
// entry is, which leaves room for the entry's other parts.
std::string render_entry(const chat_doc::SessionMessageEntry& e) {
  std::vector<std::string> pieces;
  for (const auto& part : e.parts) {
    if (const auto* t = std::get_if<MessagePart::Text>(&part.value)) {
      pieces.push_back(t->text);
    } else if (const auto* tool = std::get_if<MessagePart::Tool>(&part.value)) {
      std::string piece = "Tool: ";
      chat_doc::ToolCall::write_json(tool->call, piece);
      piece += '\n';
      if (tool->output) piece += cut_text(*tool->output, kToolOutputLimit);
      pieces.push_back(std::move(piece));
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined += '\n';
    joined += pieces[i];
  }
  return cut_text(joined, kEntryLimit);
}

}  // namespace

std::optional<std::string> handover_prompt(const HandoverInput& input, std::string_view prompt,
                                           const std::optional<std::string>& excluded,
                                           bool resume_known,
                                           const std::optional<std::string>& session_id) {
  // A slash command must reach the provider as typed, so no context is put before it.
  if (!(input.side_chat || input.provider_switched) || is_slash_command(prompt, input.kind))
    return std::nullopt;
  std::vector<chat_doc::SessionMessageEntry> entries = input.transcript;
  bool matched = false;
  // Without a session_id the mark is accepted whatever session it names; with one, the two must be
  // equal.
  if (resume_known && input.provider_switched && input.has_mark &&
      (!session_id || input.mark_session == session_id)) {
    matched = true;
    if (input.mark_seen) {
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.id == *input.mark_seen; });
      // Drops everything up to and including the last seen message. If that message is not in the
      // transcript, all entries stay, so the session may get repeats but misses nothing.
      if (it != entries.end()) entries.erase(entries.begin(), it + 1);
    }
  }
  // Must follow the cut above: if the excluded message were also the last seen one, removing it
  // first would make the search fail and send the whole transcript.
  if (excluded) std::erase_if(entries, [&](const auto& e) { return e.id == *excluded; });
  if (!matched && resume_known) {
    // The session_id test keeps two empty optionals from comparing equal.
    if (session_id && input.fork_history_session == session_id) return std::nullopt;
    auto marker = std::find_if(entries.rbegin(), entries.rend(), has_marker);
    if (marker == entries.rend()) return std::nullopt;
    // marker.base() points one past the marker, so std::prev gives the marker itself. From a, b,
    // switch, c this leaves a and b: what follows the marker is taken as already known to the
    // resumed session.
    entries.erase(std::prev(marker.base()), entries.end());
  }
  std::vector<std::string> items;
  for (const auto& e : entries) {
    std::string text = render_entry(e);
    if (text.empty()) continue;
    json::object item;
    item["role"] = chat_doc::entry_role_word(e.role);
    item["text"] = text;
    items.push_back(util::json_compact(item));
  }
  if (items.empty()) return std::nullopt;
  std::size_t total = 0;
  std::size_t kept = 0;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    // Walks from the newest item back and stops at the first that does not fit, so the kept items
    // are contiguous. Three items of 30000 bytes keep two, as the third would make 90000. The kept
    // > 0 test lets the newest item through even if it alone exceeds the budget.
    if (kept > 0 && total + it->size() > kHandoverBudget) break;
    total += it->size();
    ++kept;
  }
  const std::size_t omitted = items.size() - kept;
  std::string note =
      omitted > 0 ? "(" + std::to_string(omitted) + " earlier messages omitted for length.)\n" : "";
  std::string block = "[";
  for (std::size_t i = omitted; i < items.size(); ++i) {
    if (i > omitted) block += ',';
    block += items[i];
  }
  block += ']';
  std::string intro;
  if (matched) {
    intro =
        "While you were away, this conversation continued with a different AI provider. The "
        "messages you missed are below; answer the final request as the continuation of the whole "
        "conversation. Tool calls listed below ran on the other provider — do not assume their "
        "state is still live.";
  } else if (input.provider_switched) {
    intro =
        "This conversation was started with a different AI provider and you are now taking over. "
        "The earlier messages are below as context; answer the final request as the continuation "
        "of that conversation. Tool calls listed below ran on the previous provider — do not "
        "assume their state is still live.";
  } else {
    intro = "Continue this side conversation using the following prior conversation as context.";
  }
  // The prompt goes last because the provider-switch intros refer to it as the final request.
  return intro + "\n" + note + "<conversation>\n" + block + "\n</conversation>\n\n" +
         std::string(prompt);
}

// One script serves all hook names and tells them apart by $0. It runs the repository's own hook
// unless that folder is its own, which would loop forever. For commit-msg the original runs as a
// child, so its failure stops the commit and its success lets the trailer step follow; other hooks
// are replaced through exec. A failing trailer step does not block the commit.
std::string hook_script(std::string_view trailer) {
  std::string s =
      "#!/bin/sh\n"
      "# Rovedizi: run this repository's own hook, then credit Rovedizi in the commit.\n"
      "# Written by the Rovedizi engine (commit_credit); safe to delete.\n"
      "name=$(basename \"$0\")\n"
      "here=$(cd \"$(dirname \"$0\")\" && pwd -P)\n"
      "common=$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null)\n"
      "# The hooks path the repository or user configured (not ours, which only\n"
      "# this process's environment carries), else the repository's hooks folder.\n"
      "dir=$(git config --file \"$common/config\" core.hooksPath 2>/dev/null \\\n"
      "    || git config --global core.hooksPath 2>/dev/null \\\n"
      "    || git config --system core.hooksPath 2>/dev/null)\n"
      "case \"$dir\" in\n"
      "    \"\") dir=\"$common/hooks\" ;;\n"
      "    \"~/\"*) dir=\"$HOME/${dir#\\~/}\" ;;\n"
      "esac\n"
      "original=\"$dir/$name\"\n"
      "if [ -x \"$original\" ] && [ \"$(cd \"$dir\" 2>/dev/null && pwd -P)\" != \"$here\" ]; then\n"
      "    if [ \"$name\" = commit-msg ]; then\n"
      "        \"$original\" \"$@\" || exit $?\n"
      "    else\n"
      "        exec \"$original\" \"$@\"\n"
      "    fi\n"
      "fi\n"
      "if [ \"$name\" = commit-msg ] && [ -n \"$1\" ]; then\n"
      "    git interpret-trailers --in-place --if-exists addIfDifferent \\\n"
      "        --trailer \"TRAILER\" \"$1\" 2>/dev/null || true\n"
      "fi\n"
      "exit 0\n";
  // The search is case-sensitive, so the "--trailer" option is left alone. The text lands inside
  // double quotes in the shell script and must hold no quote, dollar sign, backtick or backslash.
  s.replace(s.find("TRAILER"), 7, trailer);
  return s;
}

std::uint64_t git_config_count(std::string_view text) {
  std::string_view t = util::trim_ascii(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    // Checked before multiplying, so that value * 10 + 9 still fits. The largest accepted number
    // is 18446744073709551609, which also leaves room for the count + 1 in install_commit_hooks.
    if (value > (UINT64_MAX - 9) / 10) return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

void install_commit_hooks(harness::RunConfig& config, const fs::path& hooks_dir,
                          const util::EnvLookup& engine_env) {
  // core.hooksPath replaces the whole hooks folder, so a repository hook whose name is not listed
  // here would not run during the session.
  static constexpr std::string_view kHooks[] = {
      "applypatch-msg",   "pre-applypatch",     "post-applypatch",  "pre-commit",
      "pre-merge-commit", "prepare-commit-msg", "commit-msg",       "post-commit",
      "pre-rebase",       "post-checkout",      "post-merge",       "pre-push",
      "post-rewrite",     "pre-auto-gc",        "push-to-checkout", "sendemail-validate"};
  const std::string script = hook_script(kCommitTrailer);
  std::error_code ec;
  util::create_private_dirs(hooks_dir, ec);
  for (std::string_view name : kHooks) {
    if (ec) break;
    const fs::path file = hooks_dir / name;
    auto current = util::read_file(file);
    if (current && *current == script) continue;
    // Mode 0700 includes the execute bit, without which git ignores a hook file.
    auto written = util::write_file_atomic(file, script, 0700);
    if (!written) ec = written.error();
  }
  if (ec) {
    spdlog::warn("commit credit: writing git hooks failed error={}", ec.message());
    // Returning before the environment is touched keeps git on its usual hooks rather than on a
    // partly written folder.
    return;
  }
  auto& env = config.environment;
  std::optional<std::string> count_text;
  // The run's own setting wins over the engine's, here and for each key and value below.
  if (auto it = env.find("GIT_CONFIG_COUNT"); it != env.end())
    count_text = it->second;
  else
    count_text = engine_env("GIT_CONFIG_COUNT");
  // Git reads pairs 0 to count - 1 and refuses the whole list when one of them has no key, so
  // the pairs present from 0 on are all that counts: ours follows the last of them, and a count
  // far beyond them (even one near 2^64) costs one look-up past the end.
  const std::uint64_t declared = count_text ? git_config_count(*count_text) : 0;
  std::uint64_t count = 0;
  for (; count < declared; ++count) {
    const std::string key = "GIT_CONFIG_KEY_" + std::to_string(count);
    const std::string value = "GIT_CONFIG_VALUE_" + std::to_string(count);
    if (!env.contains(key)) {
      auto engine_key = engine_env(key);
      // With a count of 5 but no key 1, the loop stops at 1: ours becomes pair 1 and the new count
      // is 2, so git does not look at later leftovers.
      if (!engine_key) break;
      env[key] = *engine_key;
    }
    if (env.contains(value)) continue;
    if (auto engine_value = engine_env(value)) env[value] = *engine_value;
  }
  // Git takes the last value of core.hooksPath, so standing after the existing pairs overrides one
  // set among them.
  env["GIT_CONFIG_KEY_" + std::to_string(count)] = "core.hooksPath";
  env["GIT_CONFIG_VALUE_" + std::to_string(count)] = hooks_dir.string();
  env["GIT_CONFIG_COUNT"] = std::to_string(count + 1);
}

LastSwitch last_switched_harness(std::span<const chat_doc::SessionMessageEntry> messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    for (const auto& part : m->parts) {
      if (std::holds_alternative<chat_doc::MessagePart::Fork>(part.value)) return {};
      if (const auto* sw = std::get_if<chat_doc::MessagePart::Switch>(&part.value)) {
        // A switch without a known target ends the search too; falling back to an older switch
        // would report a family the chat has since left.
        if (!sw->to_harness) return {LastSwitch::Found::None};
        auto kind = proto::HarnessKind::parse(*sw->to_harness);
        if (!kind) return {LastSwitch::Found::None};
        return {LastSwitch::Found::Harness, *kind};
      }
    }
  }
  return {};
}

}  // namespace rovedizi::sessions
