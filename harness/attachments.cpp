/*
 * Turns a list of file paths into JSON image blocks, one file at a time and in the order given.
 * Each file passes a size check, a bounded read, a check of its first bytes and a second size
 * check before it is encoded. A file that fails a step is logged and skipped, and the loop goes on
 * with the next one.
 */
#include "harness/attachments.h"

#include <algorithm>
#include <filesystem>

#include <spdlog/spdlog.h>
#include <boost/json/object.hpp>

#include "util/base64.h"
#include "util/blocking.h"
#include "util/read_file.h"

namespace rovedizi::harness {

std::string sniff_image_type(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF8")) return "image/gif";
  // RIFF is a container for other formats as well, so the name at offset 8 decides; the length
  // check keeps substr within the bytes.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
    return "image/webp";
  return "";
}

boost::asio::awaitable<boost::json::array> inline_attachments(std::vector<std::string> paths,
                                                              std::size_t per_image,
                                                              std::size_t total) {
  boost::json::array blocks;
  // Raw bytes taken so far, not their longer Base64 form. It never exceeds `total`, so `total -
  // used` cannot wrap.
  std::size_t used = 0;
  for (const auto& path : paths) {
    auto size_job = [path]() -> std::expected<std::uintmax_t, std::error_code> {
      std::error_code ec;
      auto size = std::filesystem::file_size(path, ec);
      if (ec) return std::unexpected(ec);
      return size;
    };
    auto size = co_await util::run_blocking(size_job);
    if (!size) {
      spdlog::warn("Pi attachment unreadable; path ref only (path={}, error={})", path,
                   size.error().message());
      continue;
    }
    // Compared by subtraction because `used + *size` could overflow when total is SIZE_MAX. With 8
    // MiB in total and two 3 MiB images taken, 2 MiB remain: a third of 3 MiB is skipped, but a
    // later 1 MiB image still fits.
    if (*size > per_image || *size > total - used) {
      spdlog::debug("Pi attachment over inline cap; path ref only (path={})", path);
      continue;
    }
    // Read at most one byte past what may still go in: a file that grew since its size was
    // taken is not read whole.
    const std::size_t room = std::min(per_image, total - used);
    auto read_job = [path, room] { return util::read_file(path, room + 1); };
    auto bytes = co_await util::run_blocking(read_job);
    if (!bytes) {
      spdlog::warn("Pi attachment unreadable; path ref only (path={}, error={})", path,
                   bytes.error().message());
      continue;
    }
    auto type = sniff_image_type(*bytes);
    if (type.empty()) {
      spdlog::debug("Pi attachment is not an inlinable image; path ref only (path={})", path);
      continue;
    }
    // Checked again on the bytes really read: the one byte past `room` shows that the file grew
    // beyond the limit.
    if (bytes->size() > per_image || bytes->size() > total - used) {
      spdlog::debug("Pi attachment over inline cap; path ref only (path={})", path);
      continue;
    }
    used += bytes->size();
    blocks.push_back(boost::json::object{
        {"type", "image"}, {"data", util::base64_encode(*bytes)}, {"mimeType", type}});
  }
  co_return blocks;
}

}  // namespace rovedizi::harness
