#pragma once

// Test kit: the names an attacker hands in where a branch, base, ref or commit is asked for,
// with how each is judged. Text only, for the tests of any layer; hostile_repo.h has the
// repository they are tried against.

#include <ostream>
#include <string>
#include <vector>

namespace rovedizi::repos::testing {

using namespace std::string_literals;

// How a name is judged before git runs.
enum class Judged {
  Dash,      // begins with "-": refused, "... a ref name cannot begin with \"-\""
  Nul,       // holds a NUL byte: refused, "... a ref name cannot contain a NUL byte"
  Revision,  // a revision git reads without harm: names a commit ("@{-1}")
  Invalid,   // handed to git as a revision only; git names no commit for it
};

struct HostileName {
  std::string label;  // for test names: letters, digits and underscores
  std::string value;
  Judged judged;
};

// gtest shows a name by its label.
inline void PrintTo(const HostileName& name, std::ostream* out) {
  *out << name.label;
}

inline std::vector<HostileName> hostile_names() {
  return {
      {"rename", "-m", Judged::Dash},
      {"force_rename", "-M", Judged::Dash},
      {"copy", "-c", Judged::Dash},
      {"force_copy", "-C", Judged::Dash},
      {"force_delete", "-D", Judged::Dash},
      {"output_file", "--output=x", Judged::Dash},
      {"orphan", "--orphan=x", Judged::Dash},
      {"lone_dash", "-", Judged::Dash},
      {"end_of_options", "--end-of-options", Judged::Dash},
      {"previous_branch", "@{-1}", Judged::Revision},
      {"with_spaces", "a b", Judged::Invalid},
      {"with_nul", "main\0-m"s, Judged::Nul},
      {"dot_dot", "..", Judged::Invalid},
      {"range", "a..b", Judged::Invalid},
      {"range_of_branches", "main..other", Judged::Invalid},
  };
}

// The refusal text util::refuse_git_name gives `name` for `action`.
inline std::string refusal(const std::string& action, const HostileName& name) {
  std::string shown;
  for (char c : name.value) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  std::string why = name.judged == Judged::Nul ? "a ref name cannot contain a NUL byte"
                                               : "a ref name cannot begin with \"-\"";
  return "Refusing to " + action + " \"" + shown + "\": " + why;
}

}  // namespace rovedizi::repos::testing
