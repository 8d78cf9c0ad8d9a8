/*
 * Turns the stat line of a process into typed fields and reads small /proc files whole.
 * read_proc_stat joins the two halves: the text is complete and the descriptor closed before
 * parsing starts, so the parser needs no live process. Failure to open, read or parse comes out as
 * an empty optional.
 */
#include "process/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "util/decimal.h"

namespace rovedizi::process {
namespace {

// Refuses a value above 32 bits instead of cutting it down: 4294967296 would otherwise become 0.
std::optional<std::uint32_t> number32(std::string_view text) {
  auto value = util::parse_unsigned_decimal(text);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  // After the name: state (field 3), ppid (4), pgrp (5), ..., starttime (22).
  const auto rest = words(text.substr(close + 1));
  // rest[0] is field 3, so field n sits at rest[n - 3]; starttime, field 22, is rest[19] and needs
  // 20 words.
  if (rest.size() < 20) return std::nullopt;
  const auto ppid = number32(rest[1]);
  const auto pgrp = number32(rest[2]);
  const auto ticks = util::parse_unsigned_decimal(rest[19]);
  if (!ppid || !pgrp || !ticks) return std::nullopt;
  // words yields no empty pieces, so the first character of the state exists.
  return ProcStat{std::string(text.substr(open + 1, close - open - 1)), rest[0][0], *ppid, *pgrp,
                  *ticks};
}

std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[1024];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal that arrives before any data is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

}  // namespace rovedizi::process
