#include "harness/skill_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>
#include <boost/json/object.hpp>

#include "harness/executable/agent_finders.h"
#include "harness/program_home.h"
#include "process/env_value.h"
#include "proto/invocation.h"
#include "util/json_read.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::harness {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEntryBudget = 4096;
constexpr int kMaxDepth = 12;
constexpr std::size_t kMaxFileBytes = 262144;

std::optional<std::string> env_raw(const util::EnvLookup& env, const std::string& name) {
  return env ? env(name) : std::nullopt;
}

// The family's program home as the program resolves it, with `home` as the user's home folder.
std::optional<fs::path> program_home(const ProgramHome& facts, const fs::path& home,
                                     const util::EnvLookup& env) {
  util::EnvLookup with_home = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    return env_raw(env, name);
  };
  auto resolved = resolve_program_home(facts, with_home);
  if (!resolved) return std::nullopt;
  return *resolved;
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

void plugin_roots(const fs::path& claude, const fs::path& project, std::vector<SkillRoot>& out) {
  auto text = util::read_file(claude / "plugins" / "installed_plugins.json");
  if (!text) return;
  util::JsonReadOptions options;
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(*text, options);
  if (!parsed || !parsed->is_object()) return;
  const auto* plugins = parsed->as_object().if_contains("plugins");
  if (plugins == nullptr || !plugins->is_object()) return;
  for (const auto& [key, value] : plugins->as_object()) {
    std::string_view name = key;
    name = name.substr(0, name.find('@'));
    if (!value.is_array()) continue;
    for (const auto& record : value.as_array()) {
      if (!record.is_object()) continue;
      const auto& r = record.as_object();
      if (const auto* scope = r.if_contains("projectPath");
          scope != nullptr && scope->is_string()) {
        if (!path_starts_with(project, fs::path(std::string(scope->as_string())))) continue;
      }
      const auto* install = r.if_contains("installPath");
      if (install == nullptr || !install->is_string()) continue;
      fs::path dir(std::string(install->as_string()));
      out.push_back({dir / "skills", std::string(name) + ":"});
      out.push_back({dir / "commands", std::string(name) + ":"});
    }
  }
}

std::vector<fs::path> ancestors(const fs::path& project, const fs::path& home) {
  std::vector<fs::path> list;
  fs::path at = project;
  for (;;) {
    list.push_back(at);
    std::error_code ec;
    if (fs::exists(at / ".git", ec) || at == home || !at.has_parent_path() ||
        at.parent_path() == at)
      break;
    at = at.parent_path();
  }
  std::reverse(list.begin(), list.end());
  return list;
}

// The family's own configuration roots, after its home folders: its own folders, the plugins
// the first of them lists, and the roots under its program home.
void own_roots(const SkillFacts& facts, const ProgramHome& home_facts, const fs::path& project,
               const fs::path& home, const util::EnvLookup& env, std::vector<SkillRoot>& roots) {
  std::optional<fs::path> first;
  for (const auto& own : facts.own) {
    auto set = env_raw(env, std::string(own.variable));
    fs::path dir = set ? fs::path(*set) : home / own.home_path;
    if (!first) first = dir;
    for (auto root : own.roots) roots.push_back({dir / root, ""});
  }
  if (facts.plugins && first) plugin_roots(*first, project, roots);
  if (facts.home_roots.empty()) return;
  if (auto g = program_home(home_facts, home, env)) {
    for (auto root : facts.home_roots) roots.push_back({*g / root, ""});
  }
}

struct FrontMatter {
  std::optional<std::string> name;
  std::string description;
  bool enabled = true;
};

bool is_plain_string(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  if (node.Tag() == "!") return true;  // quoted
  static const std::set<std::string> special = {"true", "false", "True", "False", "TRUE", "FALSE",
                                                "null", "Null",  "NULL", "~",     ""};
  const auto& text = node.Scalar();
  if (special.contains(text)) return false;
  try {
    (void)node.as<double>();
    return false;
  } catch (const YAML::Exception&) {
    return true;
  }
}

// None: the file is passed over (unclosed or invalid front matter).
std::optional<FrontMatter> read_front_matter(std::string_view text) {
  FrontMatter out;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.empty() || util::trim(lines[0]) != "---") return out;
  std::string block;
  bool closed = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (util::trim(lines[i]) == "---") {
      closed = true;
      break;
    }
    block.append(lines[i]);
    block += '\n';
  }
  if (!closed) return std::nullopt;
  YAML::Node root;
  try {
    root = YAML::Load(block);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  if (!root.IsMap()) return out;
  try {
    if (auto name = root["name"]; name && is_plain_string(name)) out.name = name.Scalar();
    if (auto description = root["description"]; description && is_plain_string(description))
      out.description = std::string(util::trim(description.Scalar()));
    if (auto invocable = root["user-invocable"];
        invocable && invocable.IsScalar() && invocable.Tag() != "!") {
      const auto& v = invocable.Scalar();
      if (v == "false" || v == "False" || v == "FALSE") out.enabled = false;
    }
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  return out;
}

void warn(std::string_view message, const fs::path& path, const std::error_code& error) {
  spdlog::warn("skills: {} path={} error={}", message, path.string(), error.message());
}

struct Scan {
  explicit Scan(bool markdown) : markdown_at_root(markdown) {}
  bool markdown_at_root;
  std::size_t budget = kEntryBudget;
  std::map<std::string, SkillInfo> found;

  void candidate(const SkillRoot& root, const fs::path& file, int depth) {
    auto filename = file.filename().string();
    bool skill_md = filename == "SKILL.md";
    bool command_root = root.path.filename() == "commands";
    if (!skill_md) {
      if (file.extension() != ".md") return;
      bool direct = markdown_at_root && depth == 0;
      if (!command_root && !direct) return;
    }
    std::error_code ec;
    auto status = fs::status(file, ec);
    if (ec) return warn("skipping unreadable skill", file, ec);
    if (!fs::is_regular_file(status)) return;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return warn("skipping unreadable skill", file,
                  std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    std::string bytes(kMaxFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto error = std::error_code(errno, std::generic_category());
        ::close(fd);
        return warn("skipping unreadable skill", file, error);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > kMaxFileBytes) return;
    bytes.resize(got);
    if (!util::is_valid_utf8(bytes)) return;
    auto front = read_front_matter(bytes);
    if (!front) return;
    std::string name;
    if (front->name) {
      name = *front->name;
    } else {
      auto fallback = skill_md ? file.parent_path().filename().string() : file.stem().string();
      if (util::is_valid_utf8(fallback)) name = fallback;
    }
    if (!proto::invocation::is_valid_name(name)) return;
    auto path_text = util::utf8_lossy(file.string());
    if (!proto::invocation::is_valid_path(path_text)) return;
    if (command_root) {
      auto relative = file.lexically_relative(root.path);
      relative.replace_extension();
      name = util::utf8_lossy(relative.string());
      std::replace(name.begin(), name.end(), '/', ':');
      std::replace(name.begin(), name.end(), '\\', ':');
    }
    name = root.prefix + name;
    if (!proto::invocation::is_valid_name(name)) return;
    found[name] = SkillInfo{name, path_text, front->description, front->enabled, std::nullopt};
  }

  void walk(const SkillRoot& root) {
    std::vector<std::pair<fs::path, int>> stack{{root.path, 0}};
    std::set<fs::path> visited;
    while (!stack.empty()) {
      if (budget == 0) return;
      auto [folder, depth] = stack.back();
      stack.pop_back();
      if (depth > kMaxDepth) continue;
      std::error_code ec;
      auto canonical = fs::canonical(folder, ec);
      if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
          warn("skipping inaccessible skill directory", folder, ec);
        continue;
      }
      if (!visited.insert(canonical).second) continue;
      fs::directory_iterator it(folder, ec);
      if (ec) {
        warn("skipping unreadable skill directory", folder, ec);
        continue;
      }
      std::vector<fs::path> entries;
      for (; it != fs::directory_iterator() && budget > 0;) {
        --budget;
        entries.push_back(it->path());
        it.increment(ec);
        if (ec) {
          warn("skipping unreadable skill directory entry", folder, ec);
          break;
        }
      }
      std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
      });
      for (const auto& entry : entries) {
        std::error_code kind_error;
        if (fs::is_directory(entry, kind_error)) {
          stack.emplace_back(entry, depth + 1);
        } else {
          candidate(root, entry, depth);
        }
      }
    }
  }
};

}  // namespace

std::vector<SkillRoot> skill_roots(const FamilyTraits& family, const fs::path& project,
                                   const fs::path& home, const util::EnvLookup& env) {
  const auto& facts = family.skills;
  std::vector<SkillRoot> roots;
  for (auto r : facts.folders) roots.push_back({home / r, ""});
  own_roots(facts, family.home, project, home, env, roots);
  if (facts.folders.empty()) return roots;
  for (const auto& folder : ancestors(project, home)) {
    for (auto r : facts.folders) roots.push_back({folder / r, ""});
  }
  return roots;
}

std::vector<SkillInfo> scan_skill_dirs(const FamilyTraits& family, const fs::path& project,
                                       const fs::path& home, const util::EnvLookup& env) {
  Scan scan(family.skills.markdown_at_root);
  for (const auto& root : skill_roots(family, project, home, env)) {
    if (scan.budget == 0) break;
    scan.walk(root);
  }
  std::vector<SkillInfo> out;
  for (auto& [name, info] : scan.found) out.push_back(std::move(info));
  return out;
}

std::optional<std::vector<SkillInfo>> scan_skill_folders(const fs::path& cwd,
                                                         const FamilyTraits& family) {
  if (family.skills.folders.empty()) return std::nullopt;
  return scan_skill_dirs(family, cwd, fs::path(home_dir()));
}

}  // namespace rovedizi::harness
