/*
 * Turns a requested path into classified text content, or into a read-only description of an entry
 * that is not read as text. An absolute path is first resolved and split into a root and
 * components, so that workspace and host files go through the same checked read. That read
 * compares the file's state before and after taking the bytes, and only a matching pair reaches
 * classification, which derives hash, encoding, line ending and edit permission from those bytes.
 * Failures travel back as path errors. No state outlives a call; the caller's cancel flag is only
 * read.
 */
#include "engine/checkouts/workspace/reads.h"

#include <system_error>

#include "util/utf8.h"

namespace rovedizi::workspace {

namespace fs = std::filesystem;
using rpc_types::LineEnding;
using rpc_types::ReadOnlyReason;
using rpc_types::TextEncoding;

namespace {

using Case = WorkspacePathError::Case;

// Shared by all spelling checks of `resolve_absolute_path`, so a control character or an overlong
// path gets the same answer as a ".." component.
WorkspacePathError not_relative() {
  return WorkspacePathError::of(Case::NotRelative);
}

// A content for an entry that cannot be shown as text: no text, no hash.
WorkspaceFileContent unreadable(const std::string& path, const FileState& state,
                                ReadOnlyReason reason, bool truncated) {
  WorkspaceFileContent content;
  content.path = path;
  content.size = state.size;
  if (auto t = to_time(state.modified)) content.modifiedAt = *t;
  content.encoding = TextEncoding::unsupported;
  content.readOnlyReason = reason;
  content.truncated = truncated;
  return content;
}

// Size and hash cover the bytes as stored, with the byte order mark and every CR, while `text` may
// lack both. The order decides the outcome: a NUL byte means binary even in valid UTF-8, and both
// early returns leave text and line ending unset.
void classify(WorkspaceFileContent& content, std::string bytes) {
  content.size = bytes.size();
  content.contentHash = content_hash(bytes);
  content.truncated = false;
  if (bytes.find('\0') != std::string::npos) {
    content.encoding = TextEncoding::binary;
    content.readOnlyReason = ReadOnlyReason::binary;
    return;
  }
  std::string_view text = bytes;
  content.encoding = TextEncoding::utf8;
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
    content.encoding = TextEncoding::utf8Bom;
  }
  if (!util::is_valid_utf8(text)) {
    content.encoding = TextEncoding::unsupported;
    content.readOnlyReason = ReadOnlyReason::unsupportedEncoding;
    return;
  }
  LineEnding ending = detect_line_ending(text);
  content.lineEnding = ending;
  std::string out;
  if (ending == LineEnding::crlf) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Drops only the CR of a pair, so "a\r\nb" becomes "a\nb". Mixed text takes the other branch
      // and keeps its bytes, since folding it would hide which lines had a CR.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += text[i];
    }
  } else {
    out.assign(text);
  }
  content.text = std::move(out);
  // The limit is tested first, so a file that is both too large and mixed reports `tooLarge`. Its
  // text is still returned in full.
  if (bytes.size() > kEditableLimit)
    content.readOnlyReason = ReadOnlyReason::tooLarge;
  else if (ending == LineEnding::mixed)
    content.readOnlyReason = ReadOnlyReason::mixedLineEndings;
}

}  // namespace

LineEnding detect_line_ending(std::string_view text) {
  if (text.empty()) return LineEnding::none;
  std::size_t crlf = 0, lone_lf = 0, lone_cr = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++crlf;
        // Steps over the LF of the pair; counted again as a lone LF, it would make every CR LF
        // file mixed.
        ++i;
      } else {
        ++lone_cr;
      }
    } else if (text[i] == '\n') {
      ++lone_lf;
    }
  }
  if (crlf) return lone_lf == 0 && lone_cr == 0 ? LineEnding::crlf : LineEnding::mixed;
  if (lone_cr) return LineEnding::mixed;
  return lone_lf ? LineEnding::lf : LineEnding::none;
}

PathResult<ResolvedAbsolutePath> resolve_absolute_path(const fs::path& root,
                                                       std::string_view path) {
  if (path.size() < 2 || path.size() > 16384) return std::unexpected(not_relative());
  if (path.starts_with("//") || path.ends_with("/")) return std::unexpected(not_relative());
  if (path.find_first_of("\\?") != std::string_view::npos) return std::unexpected(not_relative());
  for (std::size_t i = 0; i < path.size();) {
    auto decoded = util::decode_at(path, i);
    char32_t c = decoded.code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::unexpected(not_relative());
    i += decoded.length;
  }
  std::size_t start = 0;
  // Runs before `canonical`, which would resolve dot components away. "/a/b" yields "", "a" and
  // "b"; empty pieces pass.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto piece = path.substr(start, end - start);
    if (piece == "." || piece == "..") return std::unexpected(not_relative());
    start = end + 1;
  }
  std::error_code ec;
  // Follows links, so the real location decides: a link in the workspace that points out of it
  // resolves as outside.
  fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return std::unexpected(WorkspacePathError::of(Case::FileNotFound));
    return std::unexpected(WorkspacePathError::os(ec));
  }
  fs::path real_root = fs::canonical(root, ec);
  if (ec) real_root = root;
  if (path_within(real, real_root)) {
    auto names = normalize_relative_path(real.lexically_relative(real_root));
    if (!names) return std::unexpected(names.error());
    return InsideWorkspace{std::move(*names)};
  }
  fs::path host_root = real.root_path();
  if (host_root.empty()) return std::unexpected(WorkspacePathError::no_host_root(real.string()));
  auto names = normalize_relative_path(real.lexically_relative(host_root));
  if (!names) return std::unexpected(names.error());
  return OutsideWorkspace{host_root, std::move(*names)};
}

PathResult<WorkspaceFileContent> read_file(const fs::path& root, std::string_view path,
                                           const std::atomic<bool>& cancel) {
  const fs::path full = root / fs::path(path);
  const std::string shown = canonical_spelling(path);
  auto first = open_file_checked(root, path);
  if (!first) {
    const auto& error = first.error();
    bool link = error.what == Case::Symlink;
    bool special = error.what == Case::NotRegularFile;
    if (!link && !special) return std::unexpected(error);
    // Describes the link itself, not its target, so size and time are the link's own. A link in a
    // parent folder is a different case and was returned as an error above.
    auto own = stat_no_follow(full);
    if (!own) return std::unexpected(WorkspacePathError::os(own.error()));
    return unreadable(shown, *own, link ? ReadOnlyReason::symlink : ReadOnlyReason::notRegularFile,
                      false);
  }
  // Answered from the state alone, without reading; a file of exactly 8 MiB is still read.
  if (first->size > kReadLimit) return unreadable(shown, *first, ReadOnlyReason::tooLarge, true);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Checked once per attempt; a read already under way is not interrupted.
    if (cancel.load(std::memory_order_acquire))
      return std::unexpected(WorkspacePathError::of(Case::ReadCancelled));
    auto before = open_file_checked(root, path);
    if (!before) return std::unexpected(before.error());
    auto bytes = read_whole_file(full);
    if (!bytes) return std::unexpected(WorkspacePathError::os(bytes.error()));
    auto after = open_file_checked(root, path);
    if (!after) return std::unexpected(after.error());
    // The length check catches what equal states cannot: 80 bytes read from a file that measured
    // 100 both times starts the second attempt.
    if (same_file_state(*before, *after) && bytes->size() == after->size) {
      WorkspaceFileContent content;
      content.path = shown;
      if (auto t = to_time(after->modified)) content.modifiedAt = *t;
      classify(content, std::move(*bytes));
      return content;
    }
  }
  return std::unexpected(WorkspacePathError::of(Case::ChangedWhileReading));
}

PathResult<WorkspaceFileContent> read_requested_text(const std::string& checkout_id,
                                                     const fs::path& root,
                                                     std::string_view requested, bool absolute,
                                                     const std::atomic<bool>& cancel) {
  if (!absolute) {
    auto valid = validate_relative_path(requested, false);
    if (!valid) return std::unexpected(valid.error());
    auto content = read_file(root, requested, cancel);
    if (content) content->checkoutId = checkout_id;
    return content;
  }
  auto resolved = resolve_absolute_path(root, requested);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto* inside = std::get_if<InsideWorkspace>(&*resolved)) {
    auto content = read_file(root, join_components(inside->components), cancel);
    if (content) content->checkoutId = checkout_id;
    return content;
  }
  auto& outside = std::get<OutsideWorkspace>(*resolved);
  auto content = read_file(outside.host_root, join_components(outside.components), cancel);
  if (!content) return content;
  // A reason found by the read stays, so a binary file outside the workspace still reports
  // `binary`.
  if (!content->readOnlyReason) content->readOnlyReason = ReadOnlyReason::outsideWorkspace;
  content->checkoutId.clear();
  // `read_file` set the path relative to the host root, for example "etc/hosts" for "/etc/hosts".
  content->path = std::string(requested);
  return content;
}

}  // namespace rovedizi::workspace
