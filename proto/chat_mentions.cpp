/*
 * Rewrites a prompt in four passes, each taking the text left by the one before: chats,
 * attachments, files, then invocations. A pass finds its links, then splices replacements over
 * their byte ranges, so ranges are valid only for the text of that pass and must be found anew
 * each time. Chat links count only when they pass the id check and match the canonical spelling
 * that chat_link builds; other text stays as it was.
 */
#include "proto/chat_mentions.h"

#include "proto/attachment_mentions.h"
#include "proto/file_mentions.h"
#include "proto/invocation.h"
#include "proto/invocation_text.h"
#include "proto/markdown_links.h"
#include "proto/mentions.h"
#include "proto/splice.h"
#include "proto/unicode.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::proto::chat_mentions {
namespace {

std::string expand_chats(std::string_view prompt) {
  if (prompt.find(kScheme) == std::string_view::npos) return std::string(prompt);
  auto mentions = find_chat_mentions(prompt);
  return splice_ranges(prompt, mentions, [](const ChatMention& m) {
    return "the Rovedizi chat \"" + m.title + "\" (chat id " + m.chat_id +
           "; read it with the Rovedizi read_chat tool)";
  });
}

std::string expand_files(std::string_view text) {
  if (text.find(file_mentions::kScheme) == std::string_view::npos) return std::string(text);
  auto mentions = file_mentions::find_file_mentions(text);
  return splice_ranges(text, mentions, [](const file_mentions::FileMention& m) {
    std::string link =
        "[" + mentions::escape_link_label(m.name) + "](" + mentions::percent_encode_path(m.path);
    // The slash keeps a directory recognizable once is_dir is gone: app/src becomes app/src/.
    if (m.is_dir) link += '/';
    link += ')';
    return link;
  });
}

// Codex keeps its invocation links as written. For other targets the wording depends on the kind
// of invocation, the harness of the skill's command and where the link stands.
std::string expand_invocations(std::string_view text, HarnessKind target) {
  if (target == HarnessKind::Codex) return std::string(text);
  auto links = invocation::find_invocation_links(text);
  return splice_ranges(text, links, [&](const invocation::InvocationLink& link) -> std::string {
    const auto& inv = link.invocation;
    if (std::holds_alternative<Invocation::Command>(inv.value)) {
      return invocation::render_for_agent(inv);
    }
    const auto& skill = std::get<Invocation::Skill>(inv.value);
    if (skill.command && skill.command->harness == target) {
      // The slash form is used only when nothing but blanks and line breaks precede the link. The
      // prefix is cut from the input text, where link.range applies, not from the partly spliced
      // result.
      if (util::is_blank(text.substr(0, link.range.start), util::WhiteSpace::BlanksAndLineBreaks))
        return "/" + skill.command->name;
      if (invocation::is_native_skill_path(skill.path)) {
        return "Use the skill /" + skill.command->name;
      }
    }
    // Reached when the skill has no command for this target, or has one but stands mid-text with a
    // path that is not native.
    return "Use the skill " + invocation::render_for_agent(inv);
  });
}

}  // namespace

std::string normalize_chat_title(std::string_view title) {
  std::string out;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < title.size()) {
    auto d = unicode::decode_at(title, i);
    if (unicode::is_whitespace(d.code_point)) {
      // A space is only noted here and written before the next visible character, so leading
      // whitespace is dropped and trailing whitespace is never emitted.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(title.substr(i, d.length));
    }
    i += d.length;
  }
  if (out.empty()) return "Untitled chat";
  return out;
}

bool is_valid_chat_id(std::string_view id) {
  // The limit counts bytes, which equals characters here because only ASCII passes the loop.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = util::is_ascii_alnum(c) || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string chat_link(std::string_view title, std::string_view chat_id) {
  std::string out = "[";
  out += mentions::escape_link_label(title);
  out += "](";
  out += kScheme;
  out += chat_id;
  out += ')';
  return out;
}

std::vector<ChatMention> find_chat_mentions(std::string_view prompt) {
  std::vector<ChatMention> found;
  if (prompt.find(kScheme) == std::string_view::npos) return found;
  for (const auto& link : markdown::scan_links(prompt)) {
    if (!link.destination.starts_with(kScheme)) continue;
    auto id = link.destination.substr(kScheme.size());
    if (!is_valid_chat_id(id) || link.label_has_replaced_text) continue;
    auto title = normalize_chat_title(link.label_text);
    // Rebuilds the link from the normalized title and asks for the range of that spelling. "[a
    // b](rovedizi-chat:abc)" normalizes to "a b", does not match its source and is left alone.
    auto range = markdown::canonical_range(prompt, link, chat_link(title, id));
    if (!range) continue;
    found.push_back({std::move(title), std::string(id), *range});
  }
  return found;
}

std::string expand_chat_mentions(std::string_view prompt, HarnessKind target) {
  auto text = expand_chats(prompt);
  text = attachment_mentions::rewrite_attachment_mentions(text);
  text = expand_files(text);
  return expand_invocations(text, target);
}

}  // namespace rovedizi::proto::chat_mentions
