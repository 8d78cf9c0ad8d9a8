#include "util/git_name.h"

#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::util {

std::optional<GitNameFault> git_name_fault(std::string_view name) {
  if (name.starts_with('-')) return GitNameFault::LeadingDash;
  if (name.find('\0') != std::string_view::npos) return GitNameFault::NulByte;
  return std::nullopt;
}

std::string git_name_refusal(std::string_view action, std::string_view name, GitNameFault fault) {
  std::string shown;
  for (char c : utf8_lossy(name)) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  std::string text = "Refusing to " + std::string(action) + " \"" + shown + "\": ";
  switch (fault) {
    case GitNameFault::LeadingDash:
      return text + "a ref name cannot begin with \"-\"";
    case GitNameFault::NulByte:
      return text + "a ref name cannot contain a NUL byte";
  }
  return text + "a ref name cannot be used";
}

std::optional<std::string> refuse_git_name(std::string_view action, std::string_view name) {
  auto fault = git_name_fault(name);
  if (!fault) return std::nullopt;
  return git_name_refusal(action, name, *fault);
}

bool is_git_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    bool hex = is_ascii_hex_digit(c);
    if (!hex) return false;
  }
  return true;
}

}  // namespace rovedizi::util
