#include "engine/chats/journal/journal_paths.h"

#include "util/ascii.h"
#include "util/hex.h"

namespace rovedizi::run_journal {
namespace {

bool kept(unsigned char c) {
  return util::is_ascii_alnum(c) || c == '-';
}

std::filesystem::path named(const std::filesystem::path& folder, std::string_view chat_id,
                            std::string_view extension) {
  return folder / (journal_stem(chat_id) + std::string(extension));
}

}  // namespace

std::string journal_stem(std::string_view chat_id) {
  std::string stem;
  stem.reserve(chat_id.size());
  for (char ch : chat_id) {
    if (kept(static_cast<unsigned char>(ch))) {
      stem += ch;
    } else {
      stem += '_';
      stem += util::to_hex(std::string_view(&ch, 1));
    }
  }
  return stem;
}

std::optional<std::string> chat_id_from_stem(std::string_view stem) {
  std::string id;
  id.reserve(stem.size());
  std::size_t i = 0;
  while (i < stem.size()) {
    if (kept(static_cast<unsigned char>(stem[i]))) {
      id += stem[i++];
      continue;
    }
    if (stem[i] != '_' || stem.size() - i < 3) return std::nullopt;
    std::string_view digits = stem.substr(i + 1, 2);
    auto byte = util::from_hex(digits);
    // Upper-case digits and escaped bytes that would have been kept are never written, so
    // such a name is not one of ours.
    if (!byte || util::to_hex(*byte) != digits || kept(static_cast<unsigned char>((*byte)[0]))) {
      return std::nullopt;
    }
    id += *byte;
    i += 3;
  }
  return id;
}

std::filesystem::path journal_path(const std::filesystem::path& folder, std::string_view chat_id) {
  return named(folder, chat_id, ".jsonl");
}
std::filesystem::path shutdown_marker_path(const std::filesystem::path& folder,
                                           std::string_view chat_id) {
  return named(folder, chat_id, ".shutdown");
}
std::filesystem::path stopped_marker_path(const std::filesystem::path& folder,
                                          std::string_view chat_id) {
  return named(folder, chat_id, ".stopped");
}
std::filesystem::path resume_marker_path(const std::filesystem::path& folder,
                                         std::string_view chat_id) {
  return named(folder, chat_id, ".resume");
}

}  // namespace rovedizi::run_journal
