#include "process/own_executable.h"

#include <string>
#include <string_view>
#include <system_error>

namespace rovedizi::process {

std::optional<std::filesystem::path> executable_behind(const std::filesystem::path& link) {
  constexpr std::string_view kReplaced = " (deleted)";
  std::error_code error;
  std::string target = std::filesystem::read_symlink(link, error).string();
  if (error || target.empty()) return std::nullopt;
  if (target.ends_with(kReplaced)) target.resize(target.size() - kReplaced.size());
  return std::filesystem::path(std::move(target));
}

std::optional<std::filesystem::path> own_executable() {
  return executable_behind("/proc/self/exe");
}

}  // namespace rovedizi::process
