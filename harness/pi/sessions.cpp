#include "harness/pi/sessions.h"

#include <openssl/evp.h>

#include <fstream>

#include <boost/json.hpp>

#include "harness/executable/agent_finders.h"
#include "harness/pi/normalize.h"
#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"

namespace rovedizi::harness::pi::sessions {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::optional<json::value> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

std::expected<void, HarnessError> store(const fs::path& records, const std::string& session_id,
                                        const json::value& value) {
  auto path = record_path(records, session_id);
  if (auto old = read_json(path); old && *old == value) return {};
  std::error_code ec;
  util::create_private_dirs(records, ec);
  if (ec) return std::unexpected(HarnessError::io(ec));
  auto written = util::write_file_atomic(path, util::json_compact(value), 0600);
  if (!written) return std::unexpected(HarnessError::io(written.error()));
  return {};
}

std::optional<std::string> canonical_text(const fs::path& path, std::error_code& ec) {
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

}  // namespace

Folders folders(const std::optional<fs::path>& agent_dir, const std::optional<fs::path>& record_dir,
                const util::EnvLookup& env) {
  Folders f;
  f.home = harness::home_dir();
  if (agent_dir) {
    f.agent = *agent_dir;
  } else if (auto set = env("PI_CODING_AGENT_DIR"); set && !set->empty()) {
    f.agent = *set;
  } else {
    f.agent = f.home / ".pi" / "agent";
  }
  f.records = record_dir ? *record_dir : f.agent / "rovedizi-sessions";
  return f;
}

fs::path record_path(const fs::path& records, const std::string& session_id) {
  return records / (sha256_hex(session_id) + ".json");
}

std::expected<void, HarnessError> record_session_file(const fs::path& records,
                                                      const std::string& session_id,
                                                      const std::string& session_file) {
  if (session_file.empty() || session_file.front() != '/')
    return std::unexpected(HarnessError::protocol("Pi returned a non-absolute session file"));
  json::object record{{"sessionId", session_id}, {"sessionFile", session_file}};
  return store(records, session_id, record);
}

std::expected<void, HarnessError> record_empty_state(const fs::path& records,
                                                     const json::value& state,
                                                     const std::string& cwd) {
  auto id = string_if_present(state, "sessionId");
  if (!id) return std::unexpected(HarnessError::protocol("Pi omitted sessionId"));
  auto old = read_json(record_path(records, *id));
  if (!old || !old->is_object()) return {};
  std::error_code ec;
  auto canonical = canonical_text(cwd, ec);
  if (!canonical) return std::unexpected(HarnessError::io(ec));
  auto record = old->as_object();
  record["emptyState"] = state;
  record["cwd"] = *canonical;
  return store(records, *id, record);
}

std::expected<void, HarnessError> clear_empty_state(const fs::path& records,
                                                    const std::string& session_id) {
  if (session_id.empty()) return {};
  auto old = read_json(record_path(records, session_id));
  if (!old || !old->is_object() || !old->as_object().contains("emptyState")) return {};
  auto record = old->as_object();
  record.erase("emptyState");
  return store(records, session_id, record);
}

bool file_missing(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return ec == std::errc::no_such_file_or_directory;
}

bool read_session_header(const fs::path& path, const std::string& session_id) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  char buffer[8192];
  while (line.size() < 65536) {
    in.read(buffer, sizeof buffer);
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    std::string_view chunk(buffer, n);
    auto newline = chunk.find('\n');
    line.append(chunk.substr(0, newline));
    if (newline != std::string_view::npos) break;
  }
  if (line.size() > 65536) line.resize(65536);
  boost::system::error_code ec;
  auto value = json::parse(line, ec);
  if (ec || !value.is_object()) return false;
  return string_if_present(value, "type") == "session" &&
         string_if_present(value, "id") == session_id;
}

namespace {

std::optional<fs::path> session_dir_setting(const fs::path& settings, const Folders& f,
                                            const std::string& cwd) {
  auto value = read_json(settings);
  if (!value) return std::nullopt;
  auto dir = string_if_present(*value, "sessionDir");
  if (!dir) return std::nullopt;
  if (dir->starts_with("~/")) return f.home / dir->substr(2);
  fs::path p(*dir);
  if (p.is_absolute()) return p;
  return fs::path(cwd) / p;
}

// The first session file under `root` (two levels down) whose header names the id.
std::expected<std::optional<fs::path>, ResumeError> search_root(const fs::path& root,
                                                                const std::string& session_id) {
  struct Level {
    fs::path dir;
    int depth;
  };
  std::vector<Level> stack{{root, 0}};
  std::size_t listed = 0;
  while (!stack.empty()) {
    auto [dir, depth] = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (++listed > 20000)
        return std::unexpected(ResumeError{ResumeError::Case::TooManyEntries, {}, {}});
      const auto& entry = *it;
      std::error_code type_ec;
      auto status = entry.symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status)) {
        if (depth < 2) stack.push_back({entry.path(), depth + 1});
      } else if (fs::is_regular_file(status) && entry.path().extension() == ".jsonl" &&
                 read_session_header(entry.path(), session_id)) {
        return entry.path();
      }
    }
  }
  return std::optional<fs::path>();
}

std::expected<std::vector<std::string>, ResumeError> found_args(const fs::path& file) {
  std::error_code ec;
  auto canonical = canonical_text(file, ec);
  if (!canonical) return std::unexpected(ResumeError{ResumeError::Case::Io, {}, ec});
  return std::vector<std::string>{"--session", *canonical};
}

std::expected<std::vector<std::string>, ResumeError> locate(
    const Folders& f, const std::string& session_id, const std::string& cwd,
    const std::optional<json::value>& record) {
  std::vector<fs::path> candidates;
  if (record) {
    if (auto file = string_if_present(*record, "sessionFile")) candidates.emplace_back(*file);
  }
  if (auto map = read_json(f.home / ".pi" / "pi-acp" / "session-map.json")) {
    boost::system::error_code ec;
    if (const auto* entry = map->find_pointer("/sessions", ec); entry && entry->is_object()) {
      if (const auto* s = entry->as_object().if_contains(session_id)) {
        if (auto file = string_if_present(*s, "sessionFile")) candidates.emplace_back(*file);
      }
    }
  }
  for (const auto& c : candidates) {
    if (read_session_header(c, session_id)) return found_args(c);
  }
  std::vector<fs::path> roots{f.agent / "sessions"};
  if (auto d = session_dir_setting(f.agent / "settings.json", f, cwd)) roots.push_back(*d);
  if (auto d = session_dir_setting(fs::path(cwd) / ".pi" / "settings.json", f, cwd))
    roots.push_back(*d);
  for (const auto& root : roots) {
    auto found = search_root(root, session_id);
    if (!found) return std::unexpected(found.error());
    if (*found) return found_args(**found);
  }
  return std::unexpected(ResumeError{ResumeError::Case::NotFound, session_id, {}});
}

}  // namespace

std::string to_string(const ResumeError& error) {
  switch (error.which) {
    case ResumeError::Case::NotFound:
      return "native session file for " + error.session_id + " was not found";
    case ResumeError::Case::TooManyEntries:
      return "Pi session search exceeded 20000 entries";
    case ResumeError::Case::Io:
      return "io: " + error.code.message();
  }
  return "io: " + error.code.message();
}

std::expected<std::vector<std::string>, ResumeError> resume_args(const Folders& f,
                                                                 const std::string& session_id,
                                                                 const std::string& cwd) {
  auto record = read_json(record_path(f.records, session_id));
  if (record && !record->is_object()) record.reset();
  auto located = locate(f, session_id, cwd, record);
  if (located) return located;
  if (!record) return located;
  const auto& o = record->as_object();
  const auto* empty = o.if_contains("emptyState");
  if (!empty || empty->is_null()) return located;
  std::error_code ec;
  auto canonical = canonical_text(cwd, ec);
  if (!canonical) return std::unexpected(ResumeError{ResumeError::Case::Io, {}, ec});
  auto recorded_cwd = string_if_present(*record, "cwd");
  auto file = string_if_present(*record, "sessionFile");
  if (recorded_cwd != canonical || !file || !file->starts_with("/") || !file_missing(*file))
    return located;
  std::vector<std::string> args{"--session-id", session_id, "--session-dir",
                                fs::path(*file).parent_path().string()};
  boost::system::error_code jec;
  if (const auto* p = empty->find_pointer("/model/provider", jec); p && p->is_string()) {
    args.push_back("--provider");
    args.emplace_back(p->get_string());
  }
  if (const auto* p = empty->find_pointer("/model/id", jec); p && p->is_string()) {
    args.push_back("--model");
    args.emplace_back(p->get_string());
  }
  if (auto level = string_if_present(*empty, "thinkingLevel")) {
    args.push_back("--thinking");
    args.push_back(*level);
  }
  return args;
}

}  // namespace rovedizi::harness::pi::sessions
