/*
 * Makes one pass over the NUL-separated status listing: untracked paths are picked out and sorted,
 * then each is inspected, read, split into lines and formatted as a patch. The two limits act
 * differently: running out of read budget ends the pass and leaves the remaining paths unlisted,
 * while reaching the patch bound leaves out a patch but keeps its file entry. The outputs are only
 * added to, and `truncated` is only ever set to true, so the caller must initialise it.
 */
#include "engine/checkouts/diffs/untracked.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "engine/checkouts/diffs/capture.h"
#include "util/json_write.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::diff_sync {

namespace {

constexpr std::size_t kBudget = 3 * 1024 * 1024;
constexpr std::size_t kFileBound = 3 * 1024 * 1024;
constexpr std::size_t kPatchBound = 3 * 1024 * 1024;

// Reads at most `limit` bytes of a regular file; none when it cannot be opened or read.
std::optional<std::string> read_at_most(const std::string& path, std::size_t limit) {
  // The path may have changed since the lstat: O_NOFOLLOW refuses a link put in its place, and
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto out = util::read_fd(fd, limit);
  ::close(fd);
  if (!out) return std::nullopt;
  return std::move(*out);
}

DiffFile added(std::string path, std::uint32_t additions, bool binary) {
  DiffFile file;
  file.path = std::move(path);
  file.status = rpc_types::DiffFileStatus::added;
  file.additions = additions;
  file.binary = binary;
  return file;
}

}  // namespace

std::string quote_diff_path(std::string_view text) {
  bool quote = false;
  for (std::size_t i = 0; i < text.size() && !quote;) {
    // Decoding by code point lets white space outside ASCII trigger quoting too.
    auto d = util::decode_at(text, i);
    if (util::is_whitespace(d.code_point) || d.code_point == '"' || d.code_point == '\\')
      quote = true;
    i += d.length;
  }
  if (!quote) return std::string(text);
  std::string out;
  util::json_append_string(out, text);
  return out;
}

void add_untracked_files(const std::filesystem::path& checkout, std::string_view status_output,
                         std::vector<DiffFile>& files, std::string& patch, bool& truncated) {
  auto pieces = split_nul(status_output, false);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& piece = pieces[i];
    if (piece.size() >= 3 && (piece[0] == 'R' || piece[0] == 'C')) {
      ++i;
      continue;
    }
    if (piece.size() >= 3 && piece[0] == '?' && piece[1] == '?') paths.push_back(piece.substr(3));
  }
  // The order decides which files get the budget, so sorting makes the result independent of the
  // listing's order.
  std::sort(paths.begin(), paths.end());
  std::size_t budget = kBudget;
  for (auto& path : paths) {
    if (budget == 0) {
      truncated = true;
      return;
    }
    const std::string full = (checkout / path).string();
    struct stat st {};
    // A file that vanished after the listing is passed over without marking the result truncated.
    if (::lstat(full.c_str(), &st) != 0) continue;
    const bool link = S_ISLNK(st.st_mode);
    if (!link && !S_ISREG(st.st_mode)) {
      // A nested repository (a directory) or a pipe, socket or device: never opened.
      files.push_back(added(std::move(path), 0, true));
      continue;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kFileBound) {
      truncated = true;
      files.push_back(added(std::move(path), 0, true));
      continue;
    }
    std::string content;
    if (link) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(full, ec);
      if (ec) continue;
      content = util::utf8_lossy(target.string());
    } else {
      // The extra byte reveals a file that does not fit: with 10 bytes left, a 25-byte file yields
      // 11, and 11 > 10 ends the pass.
      auto read = read_at_most(full, budget + 1);
      if (!read) continue;
      content = std::move(*read);
    }
    if (content.size() > budget) {
      truncated = true;
      return;
    }
    budget -= content.size();
    // Empty files cost one byte, so a huge number of them still uses up the budget.
    if (content.empty() && budget > 0) budget -= 1;
    if (content.find('\0') != std::string::npos) {
      files.push_back(added(std::move(path), 0, true));
      continue;
    }
    std::string text = util::utf8_lossy(content);
    std::vector<std::string_view> lines;
    // A final newline adds no line: "a\nb\n" and "a\nb" both give 2. The views point into `text`,
    // which must stay unchanged until `body` is built.
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) {
        lines.emplace_back(text.data() + start, text.size() - start);
        break;
      }
      lines.emplace_back(text.data() + start, end - start);
      start = end + 1;
    }
    const auto additions = static_cast<std::uint32_t>(lines.size());
    std::string body;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) body += '\n';
      body += '+';
      body += lines[i];
    }
    const std::string a = quote_diff_path("a/" + path);
    const std::string b = quote_diff_path("b/" + path);
    std::string synthetic = fmt::format(
        "diff --git {} {}\nnew file mode 100644\n--- /dev/null\n+++ {}\n@@ -0,0 +1,{} @@\n{}\n", a,
        b, b, lines.size(), body);
    // A later, smaller patch may still fit, so the loop goes on.
    if (patch.size() + synthetic.size() > kPatchBound) {
      truncated = true;
    } else {
      if (!patch.empty() && patch.back() != '\n') patch += '\n';
      patch += synthetic;
    }
    files.push_back(added(std::move(path), additions, false));
  }
}

}  // namespace rovedizi::diff_sync
