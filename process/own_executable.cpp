#include "process/own_executable.h"

#include <unistd.h>

#include <cerrno>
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

std::error_code restart_own_image(char** argv) {
  // The file itself, not /proc/self/exe, so the process keeps its name.
  const auto self = own_executable();
  std::error_code error;
  if (!self || !std::filesystem::is_regular_file(*self, error))
    return error ? error : std::make_error_code(std::errc::no_such_file_or_directory);
  ::execv(self->c_str(), argv);
  return std::error_code(errno, std::generic_category());
}

}  // namespace rovedizi::process
