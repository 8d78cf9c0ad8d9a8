#pragma once

// Expansion of a prompt's private links into text an agent can act on: chat mentions become
// a sentence naming the chat, image and attachment links their labels, file links ordinary
// relative links, and invocation links the wording that suits the target agent family.

#include <string>
#include <string_view>
#include <vector>

#include "proto/byte_range.h"
#include "proto/harness_kind.h"

namespace rovedizi::proto::chat_mentions {

inline constexpr std::string_view kScheme = "rovedizi-chat:";

struct ChatMention {
  std::string title;  // in normal form
  std::string chat_id;
  ByteRange range;
  friend bool operator==(const ChatMention&, const ChatMention&) = default;
};

// Whitespace runs collapsed to one space, ends trimmed; "Untitled chat" when nothing is left.
std::string normalize_chat_title(std::string_view title);

// 1 to 128 ASCII letters, digits, "-" and "_".
bool is_valid_chat_id(std::string_view id);

// "[<escaped title>](rovedizi-chat:<id>)" for a title in normal form.
std::string chat_link(std::string_view title, std::string_view chat_id);

// Every chat mention of `prompt`, in text order.
std::vector<ChatMention> find_chat_mentions(std::string_view prompt);

// The prompt as the agent of family `target` receives it. Never fails.
std::string expand_chat_mentions(std::string_view prompt, HarnessKind target);

}  // namespace rovedizi::proto::chat_mentions
