/*
 * Produces the text an agent reads from a prompt with invocation links, refuses skills that belong
 * to another harness, and splits off a typed slash command. The refusal has to run on the prompt
 * before rewriting, because a rendered native skill is a bare name that no longer carries its
 * harness.
 */
#include "proto/invocation_text.h"

#include "proto/attachment_mentions.h"
#include "proto/mentions.h"
#include "proto/splice.h"
#include "proto/unicode.h"

namespace rovedizi::proto::invocation {

bool is_native_skill_path(std::string_view path) {
  return path.starts_with("opencode-skill:") || path.starts_with("harness-skill:");
}

std::string percent_encode_path(std::string_view path) {
  // Keeps ":" on top of what the shared encoder keeps, so "C:/x y" becomes "C:/x%20y".
  return mentions::percent_encode_path_keeping(path, ":");
}

std::string render_for_agent(const Invocation& invocation) {
  if (const auto* c = std::get_if<Invocation::Command>(&invocation.value)) return "/" + c->name;
  const auto& s = std::get<Invocation::Skill>(invocation.value);
  if (is_native_skill_path(s.path)) return s.name;
  return "[$" + mentions::escape_link_label(s.name) + "](" + percent_encode_path(s.path) + ")";
}

std::string rewrite_invocation_links(std::string_view prompt) {
  std::string text = attachment_mentions::rewrite_attachment_mentions(prompt);
  // Searched only after the attachment pass, as offsets must fit the text being spliced: "[Image
  // 1](rovedizi-image:1)" shrinks from 27 bytes to 7, moving later links forward by 20.
  auto links = find_invocation_links(text);
  return splice_ranges(
      text, links, [](const InvocationLink& link) { return render_for_agent(link.invocation); });
}

std::expected<void, NativeSkillRefusal> check_native_skills(std::string_view prompt,
                                                            HarnessKind target) {
  for (const auto& link : find_invocation_links(prompt)) {
    const auto* s = std::get_if<Invocation::Skill>(&link.invocation.value);
    if (!s || !s->command) continue;
    if (is_native_skill_path(s->path) && s->command->harness != target) {
      return std::unexpected(NativeSkillRefusal{
          "Skill $" + s->name + " is native to " + std::string(s->command->harness.member_name()) +
          " and cannot be sent to " + std::string(target.member_name())});
    }
  }
  return {};
}

std::optional<LeadingCommand> parse_leading_command(std::string_view prompt) {
  std::size_t i = 0;
  std::size_t line_start = 0;
  while (i < prompt.size() &&
         (prompt[i] == ' ' || prompt[i] == '\t' || prompt[i] == '\r' || prompt[i] == '\n')) {
    // Blank lines are skipped, and indentation counts from the last break: "\n\n   /fix" gives 5 -
    // 2 = 3.
    if (prompt[i] == '\r' || prompt[i] == '\n') line_start = i + 1;
    ++i;
  }
  auto indentation = prompt.substr(line_start, i - line_start);
  if (indentation.find('\t') != std::string_view::npos || indentation.size() > 3) {
    return std::nullopt;
  }
  if (i >= prompt.size() || prompt[i] != '/') return std::nullopt;
  auto rest = prompt.substr(i + 1);
  std::size_t j = 0;
  while (j < rest.size()) {
    // Decoding whole code points lets a two-byte no-break space end the name.
    auto d = unicode::decode_at(rest, j);
    if (unicode::is_whitespace(d.code_point)) {
      if (j == 0) return std::nullopt;
      return LeadingCommand{rest.substr(0, j), unicode::trim(rest.substr(j + d.length))};
    }
    j += d.length;
  }
  if (rest.empty()) return std::nullopt;
  // An empty view at the prompt's end, so args still points into the prompt.
  return LeadingCommand{rest, rest.substr(rest.size())};
}

}  // namespace rovedizi::proto::invocation
