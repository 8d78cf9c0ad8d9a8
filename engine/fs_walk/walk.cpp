/*
 * Walks a folder tree depth first, in name order, and leaves out what git-style ignore rules
 * exclude. Walker lists a folder, drops hidden and ignored entries, hands the rest to the visitor
 * and descends as its answer allows. The rules live in IgnoreMatcher::Impl, which reads each rule
 * file on first need and keeps the result, so later edits to those files are not seen by the same
 * matcher. Walker asks only about the entry itself, because it never enters an ignored folder;
 * IgnoreMatcher::ignored takes single paths and must check the folders above as well.
 */
#include "engine/fs_walk/walk.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "engine/fs_walk/ignore_rules.h"

namespace rovedizi::fs_walk {

namespace fs = std::filesystem;

namespace {

// Looks at the link itself, so a symlink whose target is gone still counts as existing.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string trim(std::string text) {
  // Taking unsigned char matters: std::isspace is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  return text;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

fs::path expand_home(const std::string& value) {
  const char* home = std::getenv("HOME");
  // The slash is cut off with the tilde because joining an absolute path would replace the home
  // folder. With HOME=/home/u, "~/x" becomes "/home/u/x"; "~name/x" is returned as it stands.
  if (value.starts_with("~/") && home) return fs::path(home) / value.substr(2);
  return value;
}

// core.excludesFile from a git config file's text, when it sets one.
std::optional<std::string> excludes_file_setting(const std::string& text) {
  std::optional<std::string> found;
  bool in_core = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      // For "[core]" the bracket is at 5, so substr(1, 4) gives "core". A subsection such as [core
      // "x"] compares unequal, and its keys are passed over.
      in_core =
          lower(trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1))) ==
          "core";
      continue;
    }
    if (!in_core) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (lower(trim(line.substr(0, eq))) != "excludesfile") continue;
    std::string value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // No early return: a later setting in the same text replaces an earlier one.
    found = value;
  }
  return found;
}

// The user's global excludes file: core.excludesFile from the global config files, else
// $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore).
fs::path global_excludes_path() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME is treated as unset. With HOME missing too, the path stays empty and
  // the XDG file is not tried.
  fs::path config_home = xdg && *xdg ? fs::path(xdg) : home ? fs::path(home) / ".config" : "";
  std::optional<std::string> setting;
  // ~/.gitconfig is read after the XDG file, so its setting wins.
  if (!config_home.empty())
    if (auto s = excludes_file_setting(read_text(config_home / "git" / "config"))) setting = s;
  if (home)
    if (auto s = excludes_file_setting(read_text(fs::path(home) / ".gitconfig"))) setting = s;
  if (setting) return expand_home(*setting);
  if (config_home.empty()) return {};
  return config_home / "git" / "ignore";
}

// The info/exclude file of the repository whose top holds `dot_git`.
fs::path exclude_path(const fs::path& dot_git) {
  std::error_code ec;
  if (fs::is_directory(dot_git, ec)) return dot_git / "info" / "exclude";
  // A worktree's ".git" file: "gitdir: <dir>"; its common folder holds info/exclude.
  std::string text = read_text(dot_git);
  if (!text.starts_with("gitdir:")) return {};
  // 7 is the length of "gitdir:"; trim removes the space after it and the line's end.
  fs::path git_dir = trim(text.substr(7));
  // A relative gitdir is taken from the folder that holds the .git file, not from the process's
  // working folder.
  if (git_dir.is_relative()) git_dir = dot_git.parent_path() / git_dir;
  std::string common = trim(read_text(git_dir / "commondir"));
  if (!common.empty()) {
    fs::path common_dir = common;
    // For a git_dir of /r/.git/worktrees/w and a commondir of "../..", the result is
    // /r/.git/worktrees/w/../../info/exclude, which is the main repository's file.
    if (common_dir.is_relative()) common_dir = git_dir / common_dir;
    return common_dir / "info" / "exclude";
  }
  return git_dir / "info" / "exclude";
}

// `path` relative to `base`, "/"-separated; `path` must lie below `base`.
std::string relative_text(const fs::path& path, const fs::path& base) {
  // Skips as many components as the base has, without comparing them, hence the precondition. For
  // /r/a/b below /r, the components "/" and "r" are passed and "a/b" remains.
  std::string out;
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end() && p != path.end(); ++b) ++p;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->string();
  }
  return out;
}

// Compares whole components, so /r/ab is not below /r/a. A path counts as below itself, which
// base_of relies on for entries directly in the start folder.
bool below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

// The rule lookup and its caches, shared by IgnoreMatcher and Walker. The start folder and the
// .ignore switch must be set before the first question, since cached answers depend on them.
struct IgnoreMatcher::Impl {
  struct DirRules {
    std::vector<IgnorePattern> gitignore;
    std::vector<IgnorePattern> ignore;
  };
  struct RepoRules {
    std::vector<IgnorePattern> exclude;
  };

  fs::path start;
  bool dot_ignore_files = true;
  std::map<fs::path, DirRules> dirs;
  // An empty value is an answer too: the folder was looked at and no repository holds it.
  std::map<fs::path, std::optional<fs::path>> tops;
  std::map<fs::path, RepoRules> repos;
  // Unset until first needed; an empty list means it was looked up and there are no patterns.
  std::optional<std::vector<IgnorePattern>> global;

  // The reference stays valid while more folders are cached, as std::map does not move its
  // elements on insertion.
  const DirRules& rules(const fs::path& dir) {
    auto it = dirs.find(dir);
    if (it != dirs.end()) return it->second;
    DirRules made{read_ignore_file(dir / ".gitignore"), dot_ignore_files
                                                            ? read_ignore_file(dir / ".ignore")
                                                            : std::vector<IgnorePattern>{}};
    return dirs.emplace(dir, std::move(made)).first->second;
  }

  // The nearest folder at or above `dir` that holds .git or .jj.
  std::optional<fs::path> top_of(const fs::path& dir) {
    auto it = tops.find(dir);
    if (it != tops.end()) return it->second;
    std::optional<fs::path> top;
    if (exists_no_follow(dir / ".git") || exists_no_follow(dir / ".jj")) {
      top = dir;
    } else if (dir.has_parent_path() && dir.parent_path() != dir) {
      top = top_of(dir.parent_path());
    }
    // The recursion stores an answer for every folder on the way up, so siblings deeper in the
    // tree stop at the first known ancestor.
    tops[dir] = top;
    return top;
  }

  const std::vector<IgnorePattern>& exclude(const fs::path& top) {
    auto it = repos.find(top);
    if (it != repos.end()) return it->second.exclude;
    // A top found through .jj alone has no .git; exclude_path then returns an empty path and the
    // list is empty.
    fs::path file = exclude_path(top / ".git");
    RepoRules made{file.empty() ? std::vector<IgnorePattern>{} : read_ignore_file(file)};
    return repos.emplace(top, std::move(made)).first->second.exclude;
  }

  const std::vector<IgnorePattern>& global_rules() {
    if (!global) {
      fs::path file = global_excludes_path();
      global = file.empty() ? std::vector<IgnorePattern>{} : read_ignore_file(file);
    }
    return *global;
  }

  // The folder ignore rules are read from: the repository's top, else the walk's start.
  fs::path base_of(const fs::path& parent, const std::optional<fs::path>& top) {
    if (top) return *top;
    // Without a repository, rules are read no higher than the start. A parent outside the start,
    // as when the start itself is judged, is its own base.
    return below(parent, start) ? start : parent;
  }

  // Judges one path by its own match, not by its folders. The first source with a verdict decides:
  // .ignore files, .gitignore files, info/exclude, then the global file. A verdict other than
  // Ignore also ends the search, so a nearer re-include beats a farther exclude.
  Verdict decide(const fs::path& path, bool is_dir) {
    fs::path parent = path.parent_path();
    auto top = top_of(parent);
    fs::path base = base_of(parent, top);
    std::vector<fs::path> chain;  // parent up to base
    // For /r/a/b/f in a repository at /r this gives /r/a/b, /r/a, /r, nearest first; the extra
    // tests end the loop at the filesystem root.
    for (fs::path d = parent;; d = d.parent_path()) {
      chain.push_back(d);
      if (d == base || !d.has_parent_path() || d.parent_path() == d) break;
    }
    // All .ignore files go before any .gitignore, so one at the top outranks a .gitignore beside
    // the entry.
    for (const auto& dir : chain) {
      auto verdict = match_patterns(rules(dir).ignore, relative_text(path, dir), is_dir);
      if (verdict != Verdict::None) return verdict;
    }
    // Outside a repository only .ignore files count.
    if (!top) return Verdict::None;
    for (const auto& dir : chain) {
      auto verdict = match_patterns(rules(dir).gitignore, relative_text(path, dir), is_dir);
      if (verdict != Verdict::None) return verdict;
    }
    // Patterns from these last two sources are matched from the repository's top, not from the
    // folder of a rule file.
    std::string rel = relative_text(path, *top);
    auto verdict = match_patterns(exclude(*top), rel, is_dir);
    if (verdict != Verdict::None) return verdict;
    return match_patterns(global_rules(), rel, is_dir);
  }

  // True when a folder between the base and `path` (both excluded) is ignored.
  bool parent_ignored(const fs::path& path) {
    auto top = top_of(path.parent_path());
    fs::path base = base_of(path.parent_path(), top);
    for (fs::path d = path.parent_path(); d != base && below(d, base); d = d.parent_path()) {
      if (decide(d, true) == Verdict::Ignore) return true;
      if (!d.has_parent_path() || d.parent_path() == d) break;
    }
    return false;
  }
};

IgnoreMatcher::IgnoreMatcher(const fs::path& start) : impl_(std::make_unique<Impl>()) {
  impl_->start = start;
}
// The destructor and moves are defaulted here, where Impl is complete, because unique_ptr needs
// the full type to delete it.
IgnoreMatcher::~IgnoreMatcher() = default;
IgnoreMatcher::IgnoreMatcher(IgnoreMatcher&&) noexcept = default;
IgnoreMatcher& IgnoreMatcher::operator=(IgnoreMatcher&&) noexcept = default;

bool IgnoreMatcher::ignored(const fs::path& path, bool is_dir) {
  fs::path full = path.is_absolute() ? path : impl_->start / path;
  if (impl_->decide(full, is_dir) == Verdict::Ignore) return true;
  // Asked even when the path itself is re-included: as in git, nothing below an ignored folder can
  // be brought back.
  return impl_->parent_ignored(full);
}

namespace {

EntryType type_of(const fs::file_status& status) {
  switch (status.type()) {
    case fs::file_type::directory:
      return EntryType::Directory;
    case fs::file_type::symlink:
      return EntryType::Symlink;
    case fs::file_type::regular:
      return EntryType::File;
    default:
      return EntryType::Other;
  }
}

struct Walker {
  const WalkOptions& options;
  const Visitor& visit;
  std::optional<IgnoreMatcher::Impl> rules;

  // False when the walk is to stop.
  bool dir(const fs::path& folder, std::size_t depth) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened is reported to the visitor, and the walk goes on with its
    // siblings unless told to stop.
    if (ec) {
      return visit(std::unexpected(WalkError{folder, ec.message()})) != Visit::Stop;
    }
    std::vector<fs::directory_entry> children;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      children.push_back(*it);
    }
    // A listing that breaks off midway is reported, and the children read until then are still
    // visited.
    if (ec) {
      if (visit(std::unexpected(WalkError{folder, ec.message()})) == Visit::Stop) return false;
    }
    // Directory order is unspecified, so sorting by the native name makes the walk repeatable.
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& child : children) {
      std::string name = child.path().filename().string();
      if (!options.include_hidden && name.starts_with(".")) continue;
      std::error_code type_ec;
      // Links are not followed: a link to a folder is a Symlink here, so the walk does not enter
      // it and cannot loop through it.
      auto status = child.symlink_status(type_ec);
      if (type_ec) continue;  // vanished meanwhile
      EntryType type = type_of(status);
      bool is_dir = type == EntryType::Directory;
      // Folders above were checked on the way down; only the entry's own rules remain.
      if (rules && rules->decide(child.path(), is_dir) == Verdict::Ignore) continue;
      WalkEntry entry{child.path(), name, depth, type};
      Visit next = visit(entry);
      if (next == Visit::Stop) return false;
      // Children of the root have depth 1. With max_depth 2, a folder at depth 1 is entered and
      // one at depth 2 is visited but not entered.
      if (is_dir && next != Visit::SkipChildren &&
          (!options.max_depth || depth < *options.max_depth)) {
        if (!this->dir(child.path(), depth + 1)) return false;
      }
    }
    return true;
  }
};

}  // namespace

void walk(const fs::path& root, const WalkOptions& options, const Visitor& visit) {
  Walker walker{options, visit, std::nullopt};
  if (options.standard_filters) {
    walker.rules.emplace();
    walker.rules->start = root;
    walker.rules->dot_ignore_files = options.dot_ignore_files;
    // A walk that starts inside an ignored folder yields nothing, as git lists nothing there.
    if (walker.rules->decide(root, true) == Verdict::Ignore || walker.rules->parent_ignored(root))
      return;
  }
  // Depth 0 would be the root itself, which is not passed to the visitor, so nothing is left to
  // do.
  if (options.max_depth && *options.max_depth == 0) return;
  walker.dir(root, 1);
}

}  // namespace rovedizi::fs_walk
