#pragma once

// The names of a chat's files in the journals folder. Every file of a chat is named from its
// journal stem: ASCII letters, digits and "-" stay, every other byte becomes "_" and its two
// lower-case hex digits. The stem is one-to-one ("a.b" is "a_2eb", "a_b" is "a_5fb"), so two
// chats never share a file and the chat id can be read back from a file name; an id made only
// of letters, digits and "-" (a UUID) is its own stem. Pure and thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::run_journal {

std::string journal_stem(std::string_view chat_id);
// The chat id a stem was made from; none when `stem` is not a stem this function makes.
std::optional<std::string> chat_id_from_stem(std::string_view stem);

std::filesystem::path journal_path(const std::filesystem::path& folder, std::string_view chat_id);
std::filesystem::path shutdown_marker_path(const std::filesystem::path& folder,
                                           std::string_view chat_id);
std::filesystem::path stopped_marker_path(const std::filesystem::path& folder,
                                          std::string_view chat_id);
std::filesystem::path resume_marker_path(const std::filesystem::path& folder,
                                         std::string_view chat_id);

}  // namespace rovedizi::run_journal
