#include "engine/checkouts/fs_walk/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "engine/checkouts/fs_walk/ignore_rules.h"
#include "util/ascii.h"
#include "util/named_thread.h"
#include "util/utf8.h"

namespace rovedizi::fs_walk {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path expand_home(const std::string& value) {
  const char* home = std::getenv("HOME");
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
    std::string line = std::string(util::trim_ascii(text.substr(start, end - start)));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      in_core = util::ascii_lower(util::trim_ascii(line.substr(
                    1, close == std::string::npos ? std::string::npos : close - 1))) == "core";
      continue;
    }
    if (!in_core) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (util::ascii_lower(util::trim_ascii(line.substr(0, eq))) != "excludesfile") continue;
    std::string value = std::string(util::trim_ascii(line.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    found = value;
  }
  return found;
}

// The user's global excludes file: core.excludesFile from the global config files, else
// $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore).
fs::path global_excludes_path() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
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
  fs::path git_dir = std::string(util::trim_ascii(text.substr(7)));
  if (git_dir.is_relative()) git_dir = dot_git.parent_path() / git_dir;
  std::string common = std::string(util::trim_ascii(read_text(git_dir / "commondir")));
  if (!common.empty()) {
    fs::path common_dir = common;
    if (common_dir.is_relative()) common_dir = git_dir / common_dir;
    return common_dir / "info" / "exclude";
  }
  return git_dir / "info" / "exclude";
}

// `path` relative to `base`, "/"-separated; `path` must lie below `base`.
std::string relative_text(const fs::path& path, const fs::path& base) {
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

bool below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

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
  bool parent_rules = true;  // WalkOptions::parent_rules
  // Keyed by the folder's path text; the nodes stay put, so the rules handed out by
  // folder_rules stay valid while others are added.
  std::unordered_map<std::string, DirRules> dirs;
  std::unordered_map<std::string, std::optional<fs::path>> tops;
  std::map<fs::path, RepoRules> repos;
  std::optional<std::vector<IgnorePattern>> global;

  const DirRules& rules(const fs::path& dir) {
    auto it = dirs.find(dir.native());
    if (it != dirs.end()) return it->second;
    DirRules made{read_ignore_file(dir / ".gitignore"), dot_ignore_files
                                                            ? read_ignore_file(dir / ".ignore")
                                                            : std::vector<IgnorePattern>{}};
    return dirs.emplace(dir.native(), std::move(made)).first->second;
  }

  // The nearest folder at or above `dir` that holds .git or .jj.
  std::optional<fs::path> top_of(const fs::path& dir) {
    auto it = tops.find(dir.native());
    if (it != tops.end()) return it->second;
    std::optional<fs::path> top;
    if (exists_no_follow(dir / ".git") || exists_no_follow(dir / ".jj")) {
      top = dir;
    } else if (dir.has_parent_path() && dir.parent_path() != dir) {
      top = top_of(dir.parent_path());
    }
    tops[dir.native()] = top;
    return top;
  }

  // What a folder's own listing says about its rules: which of the names that matter it holds.
  struct Present {
    bool repository = false;  // .git or .jj
    bool gitignore = false;
    bool ignore = false;
  };
  // The folder's rule files that its listing holds, read without the caches (walkers on
  // several threads read them at once).
  DirRules read_rules(const fs::path& dir, Present present) const {
    DirRules made;
    if (present.gitignore) made.gitignore = read_ignore_file(dir / ".gitignore");
    if (present.ignore && dot_ignore_files) made.ignore = read_ignore_file(dir / ".ignore");
    return made;
  }

  const std::vector<IgnorePattern>& exclude(const fs::path& top) {
    auto it = repos.find(top);
    if (it != repos.end()) return it->second.exclude;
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
    return below(parent, start) ? start : parent;
  }

  Verdict decide(const fs::path& path, bool is_dir) {
    fs::path parent = path.parent_path();
    auto top = top_of(parent);
    fs::path base = base_of(parent, top);
    std::vector<fs::path> chain;  // parent up to base
    for (fs::path d = parent;; d = d.parent_path()) {
      chain.push_back(d);
      if (d == base || !d.has_parent_path() || d.parent_path() == d) break;
    }
    for (const auto& dir : chain) {
      auto verdict = match_patterns(rules(dir).ignore, relative_text(path, dir), is_dir);
      if (verdict != Verdict::None) return verdict;
    }
    if (!top) return Verdict::None;
    for (const auto& dir : chain) {
      auto verdict = match_patterns(rules(dir).gitignore, relative_text(path, dir), is_dir);
      if (verdict != Verdict::None) return verdict;
    }
    std::string rel = relative_text(path, *top);
    auto verdict = match_patterns(exclude(*top), rel, is_dir);
    if (verdict != Verdict::None) return verdict;
    return match_patterns(global_rules(), rel, is_dir);
  }

  // The rules that decide for every entry of one folder, gathered once per folder: each level of
  // the chain (the folder up to the base) with the entry's path relative to it less the name.
  struct Level {
    const std::vector<IgnorePattern>* ignore;
    const std::vector<IgnorePattern>* gitignore;
    std::string prefix;  // "" or "a/b/"
  };
  struct FolderRules {
    std::vector<Level> chain;
    bool in_repo = false;
    const std::vector<IgnorePattern>* exclude = nullptr;
    const std::vector<IgnorePattern>* global = nullptr;
    std::string top_prefix;
    bool none = true;  // no pattern anywhere: every entry is kept
    // The rules the pointers above lead into when they were read outside the caches.
    std::vector<std::shared_ptr<const void>> owned;
  };

  // The rules of `dir`, the child `name` of the folder `parent` decides for, from the parent's
  // rules and `dir`'s own listing, without the caches: walkers on several threads call this at
  // once. The same rules as folder_rules(dir) for any folder below the walk's start.
  FolderRules child_rules(const FolderRules& parent, std::string_view name,
                          std::string_view dir_text, Present present) const {
    // A path object costs allocations: only a folder with rule files or a repository needs one.
    const fs::path dir =
        present.repository || present.gitignore || present.ignore ? fs::path(dir_text) : fs::path();
    auto own = std::make_shared<const DirRules>(read_rules(dir, present));
    FolderRules out;
    out.chain.push_back(Level{&own->ignore, &own->gitignore, ""});
    if (present.repository) {
      // A repository's top: its rules start here.
      fs::path file = exclude_path(dir / ".git");
      auto exclude = std::make_shared<const std::vector<IgnorePattern>>(
          file.empty() ? std::vector<IgnorePattern>{} : read_ignore_file(file));
      out.in_repo = true;
      out.exclude = exclude.get();
      out.global = &*global;
      out.owned.push_back(std::move(exclude));
    } else {
      for (const auto& level : parent.chain) {
        std::string prefix = level.prefix;
        prefix.append(name);
        prefix += '/';
        out.chain.push_back(Level{level.ignore, level.gitignore, std::move(prefix)});
      }
      out.in_repo = parent.in_repo;
      out.exclude = parent.exclude;
      out.global = parent.global;
      if (parent.in_repo) {
        out.top_prefix = parent.top_prefix;
        out.top_prefix.append(name);
        out.top_prefix += '/';
      }
      out.owned = parent.owned;
    }
    out.owned.push_back(std::move(own));
    out.none = std::ranges::all_of(out.chain, [&](const Level& level) {
      return level.ignore->empty() && (!out.in_repo || level.gitignore->empty());
    });
    if (out.in_repo) out.none = out.none && out.exclude->empty() && out.global->empty();
    return out;
  }

  FolderRules folder_rules(const fs::path& folder) {
    FolderRules out;
    auto top = top_of(folder);
    if (!parent_rules && top && *top != folder) top.reset();
    fs::path base = base_of(folder, top);
    auto prefix_of = [&](const fs::path& dir) {
      std::string rel = relative_text(folder, dir);
      if (!rel.empty()) rel += '/';
      return rel;
    };
    for (fs::path d = folder;; d = d.parent_path()) {
      const DirRules& r = rules(d);
      out.chain.push_back(Level{&r.ignore, &r.gitignore, prefix_of(d)});
      out.none = out.none && r.ignore.empty() && (!top || r.gitignore.empty());
      if (d == base || !d.has_parent_path() || d.parent_path() == d) break;
    }
    if (top) {
      out.in_repo = true;
      out.exclude = &exclude(*top);
      out.global = &global_rules();
      out.top_prefix = prefix_of(*top);
      out.none = out.none && out.exclude->empty() && out.global->empty();
    }
    return out;
  }

  // decide() for the entry `name` of the folder `f` was gathered for; `scratch` is reused.
  static Verdict decide_in(const FolderRules& f, std::string_view name, bool is_dir,
                           std::string& scratch) {
    if (f.none) return Verdict::None;
    auto relative = [&](const std::string& prefix) -> std::string_view {
      scratch.assign(prefix);
      scratch.append(name);
      return scratch;
    };
    for (const auto& level : f.chain) {
      if (level.ignore->empty()) continue;
      auto verdict = match_patterns(*level.ignore, relative(level.prefix), is_dir);
      if (verdict != Verdict::None) return verdict;
    }
    if (!f.in_repo) return Verdict::None;
    for (const auto& level : f.chain) {
      if (level.gitignore->empty()) continue;
      auto verdict = match_patterns(*level.gitignore, relative(level.prefix), is_dir);
      if (verdict != Verdict::None) return verdict;
    }
    if (f.exclude->empty() && f.global->empty()) return Verdict::None;
    std::string_view rel = relative(f.top_prefix);
    auto verdict = match_patterns(*f.exclude, rel, is_dir);
    if (verdict != Verdict::None) return verdict;
    return match_patterns(*f.global, rel, is_dir);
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
IgnoreMatcher::~IgnoreMatcher() = default;
IgnoreMatcher::IgnoreMatcher(IgnoreMatcher&&) noexcept = default;
IgnoreMatcher& IgnoreMatcher::operator=(IgnoreMatcher&&) noexcept = default;

bool IgnoreMatcher::ignored(const fs::path& path, bool is_dir) {
  fs::path full = path.is_absolute() ? path : impl_->start / path;
  if (impl_->decide(full, is_dir) == Verdict::Ignore) return true;
  return impl_->parent_ignored(full);
}

namespace {

EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::Directory;
    case DT_LNK:
      return EntryType::Symlink;
    case DT_REG:
      return EntryType::File;
    default:
      return EntryType::Other;
  }
}

EntryType type_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  if (S_ISREG(mode)) return EntryType::File;
  return EntryType::Other;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Child {
  std::string_view name;  // into its listing's `names`
  EntryType type;
};

// `folder` / `name` as text, as the path operator joins them.
std::string joined(const fs::path& folder, std::string_view name) {
  std::string text = folder.native();
  if (!text.empty() && text.back() != '/') text += '/';
  text.append(name);
  return text;
}

IgnoreMatcher::Impl::Present present_in(const std::vector<Child>& children) {
  IgnoreMatcher::Impl::Present present;
  for (const auto& child : children) {
    if (!child.name.starts_with(".")) continue;
    if (child.name == ".git" || child.name == ".jj") present.repository = true;
    if (child.name == ".gitignore") present.gitignore = true;
    if (child.name == ".ignore") present.ignore = true;
  }
  return present;
}

// Drops the listed children the walk does not visit: hidden names unless asked for, and those
// the folder's own ignore rules (`here`, when the walk honours rules) ignore. Folders above
// were checked on the way down.
void keep_walked(std::vector<Child>& children, const WalkOptions& options,
                 const IgnoreMatcher::Impl::FolderRules* here, std::string& scratch) {
  std::erase_if(children, [&](const Child& child) {
    if (!options.include_hidden && child.name.starts_with(".")) return true;
    return here &&
           IgnoreMatcher::Impl::decide_in(*here, child.name, child.type == EntryType::Directory,
                                          scratch) == Verdict::Ignore;
  });
}

struct Walker {
  const WalkOptions& options;
  const Visitor& visit;
  std::optional<IgnoreMatcher::Impl> rules;
  std::string scratch;

  // The folder's entries (never "." or ".."), by byte order of their names. The type comes
  // from the listing itself; only a file system that leaves it out costs an lstat per entry.
  // A folder that cannot be opened has `error` set and no children; one whose listing fails
  // part way has `error` set and the children read before it.
  struct Listing {
    std::vector<char> names;  // the children's names one after another, not a string each
    std::vector<Child> children;
    std::error_code error;
    bool opened = false;
  };
  static Listing list(const char* folder) {
    Listing out;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder));
    if (!dir) {
      out.error = std::error_code(errno, std::generic_category());
      return out;
    }
    out.opened = true;
    auto& children = out.children;
    std::vector<std::size_t> ends;  // per child: where its name ends in `names`
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno != 0) out.error = std::error_code(errno, std::generic_category());
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      EntryType type;
      if (e->d_type != DT_UNKNOWN) {
        type = type_of(e->d_type);
      } else {
        struct stat st;
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;  // vanished meanwhile
        type = type_of(st.st_mode);
      }
      out.names.insert(out.names.end(), name.begin(), name.end());
      ends.push_back(out.names.size());
      children.push_back(Child{{}, type});
    }
    // The views are taken once every name is in, as `names` may move while it grows.
    std::size_t start = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      children[i].name = std::string_view(out.names.data() + start, ends[i] - start);
      start = ends[i];
    }
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    return out;
  }

  // False when the walk is to stop. `parent` is the rules of the folder above (none for the
  // walk's start) and `name` this folder's name in it.
  bool dir(const fs::path& folder, std::size_t depth,
           const IgnoreMatcher::Impl::FolderRules* parent = nullptr, std::string_view name = {}) {
    Listing listing = list(folder.c_str());
    if (listing.error) {
      const bool go_on = visit(std::unexpected(WalkError{folder, listing.error})) != Visit::Stop;
      if (!listing.opened || !go_on) return go_on;
    }
    // The start's rules come from the caches (they may reach above it, to a repository's top);
    // every folder below derives its own from its parent's, as the threaded walk does.
    std::optional<IgnoreMatcher::Impl::FolderRules> here;
    if (rules && parent) {
      here = rules->child_rules(*parent, name, folder.native(), present_in(listing.children));
    } else if (rules) {
      rules->global_rules();
      here = rules->folder_rules(folder);
    }
    keep_walked(listing.children, options, here ? &*here : nullptr, scratch);
    for (auto& child : listing.children) {
      const bool is_dir = child.type == EntryType::Directory;
      WalkEntry entry;
      entry.text = joined(folder, child.name);
      if (options.paths) entry.path = entry.text;
      entry.name = child.name;
      entry.depth = depth;
      entry.type = child.type;
      Visit next = visit(entry);
      if (next == Visit::Stop) return false;
      if (is_dir && next != Visit::SkipChildren &&
          (!options.max_depth || depth < *options.max_depth)) {
        if (!this->dir(fs::path(std::move(entry.text)), depth + 1, here ? &*here : nullptr,
                       entry.name))
          return false;
      }
    }
    return true;
  }
};

}  // namespace

// The walk with folders listed ahead on worker threads. The worker that lists a folder keeps
// the folders found in it and lists them next, depth first in the walk's own order, handing
// the following ones to idle workers through a shared queue (the folder the visitor reaches
// first, first); the visitor still runs on the calling thread, in exactly the order of the
// one-thread walk. A folder the visitor skips is dropped, with whatever was found below it.
class AheadWalk {
 public:
  AheadWalk(const WalkOptions& options, const Visitor& visit,
            std::optional<IgnoreMatcher::Impl>& rules)
      : options_(options), visit_(visit), rules_(rules) {}

  void run(const fs::path& root) {
    auto top = std::make_shared<Folder>();
    top->path = root.native();
    top->depth = 1;
    if (rules_) {
      // The start's rules come from the caches (they may reach above it, to a repository's
      // top); every folder below derives its own from its parent's on a worker.
      rules_->global_rules();
      top->rules =
          std::make_shared<const IgnoreMatcher::Impl::FolderRules>(rules_->folder_rules(root));
    }
    enqueue(top);
    std::vector<util::NamedThread> workers;
    const std::size_t count = std::max<std::size_t>(1, options_.threads);
    for (std::size_t i = 0; i < count; ++i) {
      try {
        workers.push_back(util::start_named_thread("fs-walk", 0, [this] { work(); }));
      } catch (const std::system_error&) {
        if (workers.empty()) throw;
        break;
      }
    }
    consume(*top);
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    queued_.notify_all();
    for (auto& w : workers) w.join();
  }

 private:
  struct Folder {
    std::string path;  // as text: a path object costs allocations per folder
    std::string name;
    // The parent's rules, then (once listed) the rules that decide for this folder's entries.
    std::shared_ptr<const IgnoreMatcher::Impl::FolderRules> parent_rules;
    std::shared_ptr<const IgnoreMatcher::Impl::FolderRules> rules;
    std::size_t depth = 0;
    std::vector<std::uint32_t> order;  // the child indexes leading here: the walk's order
    bool listed = false;
    bool dropped = false;
    std::error_code error;
    bool opened = false;
    // The kept children: their paths as text one after another in `texts` (one buffer rather
    // than a string per child), and per child where its text ends and its name begins, its
    // type, its path (when asked for) and its listing (for folders walked).
    struct Kept {
      std::size_t end = 0;
      std::size_t name_size = 0;
      EntryType type = EntryType::File;
    };
    std::vector<Kept> kept;
    std::string texts;
    std::vector<fs::path> paths;
    std::vector<std::shared_ptr<Folder>> folders;
  };
  struct Later {
    bool operator()(const std::shared_ptr<Folder>& a, const std::shared_ptr<Folder>& b) const {
      return a->order > b->order;
    }
  };

  void enqueue(std::shared_ptr<Folder> folder) {
    std::lock_guard lock(mutex_);
    queue_.push(std::move(folder));
    queued_.notify_one();
  }

  void work() {
    std::string scratch;
    // The folders this worker found and keeps for itself, the next in the walk's order last:
    // listing them depth first lists them in the order the visitor asks for them, and they
    // cost the shared queue nothing until idle workers can take some.
    std::vector<std::shared_ptr<Folder>> mine;
    std::unique_lock lock(mutex_);
    for (;;) {
      std::shared_ptr<Folder> folder;
      if (!mine.empty()) {
        folder = std::move(mine.back());
        mine.pop_back();
      } else {
        ++idle_;
        queued_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        --idle_;
        if (!stopped_) {
          folder = queue_.top();
          queue_.pop();
        }
      }
      if (stopped_) return;
      if (folder->dropped) continue;
      lock.unlock();
      list(*folder, scratch);
      lock.lock();
      folder->listed = true;
      const bool awaited = awaited_ == folder.get();
      for (auto f = folder->folders.rbegin(); f != folder->folders.rend(); ++f) {
        if (!*f) continue;
        if (folder->dropped)
          (*f)->dropped = true;  // dropped while it was being listed
        else
          mine.push_back(*f);
      }
      // Idle workers take the folders that follow the one this worker lists next, one each.
      const std::size_t shared = mine.empty() ? 0 : std::min(idle_, mine.size() - 1);
      if (shared > 0) {
        for (std::size_t i = 0; i < shared; ++i) queue_.push(std::move(mine[mine.size() - 2 - i]));
        mine.erase(mine.end() - 1 - static_cast<std::ptrdiff_t>(shared), mine.end() - 1);
      }
      // Wake only whom there is work for: the visitor when it waits for this folder, and one
      // idle worker per folder shared. Waking every thread per listing costs more than the
      // listing on a large tree.
      if (awaited || shared > 0) {
        lock.unlock();
        if (awaited) listed_.notify_one();
        for (std::size_t i = 0; i < shared; ++i) queued_.notify_one();
        lock.lock();
      }
    }
  }

  void list(Folder& folder, std::string& scratch) {
    Walker::Listing listing = Walker::list(folder.path.c_str());
    folder.error = listing.error;
    folder.opened = listing.opened;
    if (rules_ && !folder.rules) {
      const auto present = present_in(listing.children);
      if (folder.parent_rules->none && !present.repository && !present.gitignore &&
          !present.ignore) {
        // Rules that ignore nothing, and no rule files here: this folder's rules ignore nothing
        // either, and those of folders below only add levels of their own (whose prefixes start
        // there), so the parent's serve unchanged and cost nothing to make or free.
        folder.rules = folder.parent_rules;
      } else {
        folder.rules = std::make_shared<const IgnoreMatcher::Impl::FolderRules>(
            rules_->child_rules(*folder.parent_rules, folder.name, folder.path, present));
      }
    }
    keep_walked(listing.children, options_, folder.rules.get(), scratch);
    const bool deeper = !options_.max_depth || folder.depth < *options_.max_depth;
    // The entries' paths are made here, on the worker, so the visitor's thread only copies
    // their text into its one entry (and moves the path objects, when asked for).
    const std::string& base = folder.path;
    const bool slash = !base.empty() && base.back() != '/';  // as the path operator joins
    std::size_t bytes = 0;
    for (const auto& child : listing.children) bytes += base.size() + slash + child.name.size();
    folder.texts.reserve(bytes);
    folder.kept.reserve(listing.children.size());
    folder.folders.reserve(listing.children.size());
    if (options_.paths) folder.paths.reserve(listing.children.size());
    for (const auto& child : listing.children) {
      const std::size_t start = folder.texts.size();
      folder.texts += base;
      if (slash) folder.texts += '/';
      folder.texts += child.name;
      const std::string_view text = std::string_view(folder.texts).substr(start);
      if (options_.paths) folder.paths.emplace_back(text);
      std::shared_ptr<Folder> below;
      if (child.type == EntryType::Directory && deeper) {
        below = std::make_shared<Folder>();
        below->path = text;
        below->name = child.name;
        below->parent_rules = folder.rules;
        below->depth = folder.depth + 1;
        below->order = folder.order;
        below->order.push_back(static_cast<std::uint32_t>(folder.folders.size()));
      }
      folder.kept.push_back(Folder::Kept{folder.texts.size(), child.name.size(), child.type});
      folder.folders.push_back(std::move(below));
    }
  }

  // Drops `folder` and everything queued below it: the workers skip what they pop.
  void drop(Folder& folder) {
    std::lock_guard lock(mutex_);
    drop_locked(folder);
  }
  // A folder still being listed is left to its worker, which drops what it found below.
  static void drop_locked(Folder& folder) {
    folder.dropped = true;
    if (!folder.listed) return;
    for (const auto& f : folder.folders)
      if (f) drop_locked(*f);
  }

  // False when the walk is to stop.
  bool consume(Folder& folder) {
    {
      std::unique_lock lock(mutex_);
      awaited_ = &folder;
      listed_.wait(lock, [&] { return folder.listed; });
      awaited_ = nullptr;
    }
    if (folder.error) {
      const bool go_on =
          visit_(std::unexpected(WalkError{folder.path, folder.error})) != Visit::Stop;
      if (!folder.opened || !go_on) return go_on;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < folder.kept.size(); ++i) {
      const Folder::Kept& child = folder.kept[i];
      std::shared_ptr<Folder> below = std::move(folder.folders[i]);
      // One entry for the whole walk: its strings keep their capacity from entry to entry.
      WalkEntry& entry = *entry_;
      if (options_.paths) entry.path = std::move(folder.paths[i]);
      entry.text.assign(folder.texts, start, child.end - start);
      entry.name.assign(folder.texts, child.end - child.name_size, child.name_size);
      entry.depth = folder.depth;
      entry.type = child.type;
      start = child.end;
      Visit next = visit_(entry_);
      if (next == Visit::Stop) return false;
      if (!below) continue;
      if (next == Visit::SkipChildren) {
        drop(*below);
        continue;
      }
      if (!consume(*below)) return false;
    }
    return true;
  }

  const WalkOptions& options_;
  const Visitor& visit_;
  std::optional<IgnoreMatcher::Impl>& rules_;
  std::expected<WalkEntry, WalkError> entry_;  // the entry handed to the visitor, reused
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable listed_;
  const Folder* awaited_ = nullptr;  // the folder the visitor waits for
  std::size_t idle_ = 0;             // workers waiting for a folder to list
  std::priority_queue<std::shared_ptr<Folder>, std::vector<std::shared_ptr<Folder>>, Later> queue_;
  bool stopped_ = false;
};

std::string to_string(const WalkError& error) {
  return error.error.message();
}

void walk(const fs::path& root, const WalkOptions& options, const Visitor& visit) {
  Walker walker{options, visit, std::nullopt, {}};
  if (options.standard_filters) {
    walker.rules.emplace();
    walker.rules->start = root;
    walker.rules->dot_ignore_files = options.dot_ignore_files;
    walker.rules->parent_rules = options.parent_rules;
    // A walk that starts inside an ignored folder yields nothing, as git lists nothing there.
    if (options.parent_rules &&
        (walker.rules->decide(root, true) == Verdict::Ignore || walker.rules->parent_ignored(root)))
      return;
  }
  if (options.max_depth && *options.max_depth == 0) return;
  if (options.threads > 1) {
    AheadWalk(options, visit, walker.rules).run(root);
    return;
  }
  walker.dir(root, 1);
}

}  // namespace rovedizi::fs_walk
