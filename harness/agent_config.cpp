#include "harness/agent_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "harness/executable/agent_finders.h"
#include "harness/executable/version_probe.h"
#include "util/hex.h"
#include "util/read_file.h"

extern char** environ;

namespace rovedizi::harness::install {
namespace {

namespace fs = std::filesystem;
using proto::HarnessKind;

// SHA-256 over length-prefixed items and one-byte markers, so that no two sequences of items
// hash the same bytes.
class ItemDigest {
 public:
  ItemDigest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }

  void item(std::string_view bytes) {
    std::array<unsigned char, 8> length{};
    auto size = static_cast<std::uint64_t>(bytes.size());
    for (auto& byte : length) {
      byte = static_cast<unsigned char>(size & 0xff);
      size >>= 8;
    }
    EVP_DigestUpdate(ctx_.get(), length.data(), length.size());
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }

  void marker(unsigned char byte) { EVP_DigestUpdate(ctx_.get(), &byte, 1); }

  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size);
    return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::optional<std::string> variable(const ConfigSurroundings& s, std::string_view name) {
  for (const auto& [key, value] : s.environment)
    if (key == name) return value;
  return std::nullopt;
}

// The override folder when its variable is set and not empty, else the default.
fs::path folder(const ConfigSurroundings& s, std::string_view name, const fs::path& fallback) {
  auto value = variable(s, name);
  if (value && !value->empty()) return fs::path(*value);
  return fallback;
}

std::vector<fs::path> opencode_files(const ConfigSurroundings& s, const fs::path& cwd) {
  fs::path home(s.home);
  auto data = folder(s, "XDG_DATA_HOME", home / ".local/share");
  auto config = folder(s, "XDG_CONFIG_HOME", home / ".config");
  std::vector<fs::path> files{data / "opencode/auth.json", config / "opencode/opencode.json",
                              config / "opencode/opencode.jsonc"};
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    for (const char* name :
         {"opencode.json", "opencode.jsonc", ".opencode/opencode.json", ".opencode/opencode.jsonc"})
      files.push_back(dir / name);
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  if (auto named = variable(s, "OPENCODE_CONFIG")) files.emplace_back(*named);
  return files;
}

// "<seconds>.<nanoseconds>:<size>" of the program file, or none when it cannot be read.
std::optional<std::string> program_stamp(const fs::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_size);
}

bool is_missing(std::error_code error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

}  // namespace

ConfigSurroundings ConfigSurroundings::of_process() {
  ConfigSurroundings s;
  s.home = harness::home_dir();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    s.environment.emplace_back(std::string(text.substr(0, equals)),
                               std::string(text.substr(equals + 1)));
  }
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) {
    s.current_dir = std::unexpected(ec);
  } else {
    s.current_dir = std::move(cwd);
  }
  return s;
}

std::expected<std::vector<fs::path>, HarnessError> family_config_files(
    HarnessKind kind, const ConfigSurroundings& s) {
  fs::path home(s.home);
  switch (kind.value()) {
    case HarnessKind::ClaudeCode: {
      auto c = folder(s, "CLAUDE_CONFIG_DIR", home / ".claude");
      return std::vector<fs::path>{c / "settings.json", c / ".credentials.json"};
    }
    case HarnessKind::Codex:
      return std::vector<fs::path>{folder(s, "CODEX_HOME", home / ".codex") / "auth.json"};
    case HarnessKind::Cursor:
      return std::vector<fs::path>{home / ".cursor/sdk/auth.json"};
    case HarnessKind::Devin: {
      auto d = folder(s, "XDG_DATA_HOME", home / ".local/share");
      return std::vector<fs::path>{d / "devin/credentials.toml",
                                   home / "Library/Application Support/devin/credentials.toml"};
    }
    case HarnessKind::Grok: {
      auto g = folder(s, "GROK_HOME", home / ".grok");
      return std::vector<fs::path>{g / "auth.json", g / "config.toml"};
    }
    case HarnessKind::Hermes: {
      auto h = folder(s, "HERMES_HOME", home / ".hermes");
      return std::vector<fs::path>{h / "auth.json", h / ".env", h / "config.yaml"};
    }
    case HarnessKind::Pi:
      return std::vector<fs::path>{folder(s, "PI_CODING_AGENT_DIR", home / ".pi/agent") /
                                   "auth.json"};
    case HarnessKind::Opencode:
      if (!s.current_dir) return std::unexpected(HarnessError::io(s.current_dir.error()));
      return opencode_files(s, *s.current_dir);
    case HarnessKind::Antigravity:
    case HarnessKind::Mock:
      break;
  }
  return std::vector<fs::path>{};
}

std::span<const std::string_view> provider_prefixes(HarnessKind kind) {
  static constexpr std::array<std::string_view, 3> kClaude{"CLAUDE_", "ANTHROPIC_", "AWS_"};
  static constexpr std::array<std::string_view, 2> kCodex{"CODEX_", "OPENAI_"};
  static constexpr std::array<std::string_view, 1> kCursor{"CURSOR_"};
  static constexpr std::array<std::string_view, 1> kDevin{"DEVIN_"};
  static constexpr std::array<std::string_view, 2> kGrok{"GROK_", "XAI_"};
  static constexpr std::array<std::string_view, 3> kHermes{"HERMES_", "OPENAI_", "ANTHROPIC_"};
  static constexpr std::array<std::string_view, 3> kPi{"PI_", "OPENAI_", "ANTHROPIC_"};
  static constexpr std::array<std::string_view, 4> kOpencode{"OPENCODE_", "OPENAI_", "ANTHROPIC_",
                                                             "GOOGLE_"};
  static constexpr std::array<std::string_view, 2> kAntigravity{"GEMINI_", "GOOGLE_"};
  switch (kind.value()) {
    case HarnessKind::ClaudeCode:
      return kClaude;
    case HarnessKind::Codex:
      return kCodex;
    case HarnessKind::Cursor:
      return kCursor;
    case HarnessKind::Devin:
      return kDevin;
    case HarnessKind::Grok:
      return kGrok;
    case HarnessKind::Hermes:
      return kHermes;
    case HarnessKind::Pi:
      return kPi;
    case HarnessKind::Opencode:
      return kOpencode;
    case HarnessKind::Antigravity:
      return kAntigravity;
    case HarnessKind::Mock:
      break;
  }
  return {};
}

std::expected<ModelDiscoveryContext, HarnessError> agent_config_paths(
    HarnessKind kind, const fs::path& executable, const std::vector<fs::path>& extra_files) {
  return agent_config_paths(kind, executable, extra_files, ConfigSurroundings::of_process());
}

std::expected<ModelDiscoveryContext, HarnessError> agent_config_paths(
    HarnessKind kind, const fs::path& executable, const std::vector<fs::path>& extra_files,
    const ConfigSurroundings& surroundings) {
  auto files = family_config_files(kind, surroundings);
  if (!files) return std::unexpected(std::move(files.error()));
  files->insert(files->end(), extra_files.begin(), extra_files.end());

  std::error_code ec;
  fs::path program = fs::canonical(executable, ec);
  if (ec) program = executable;
  ModelDiscoveryContext context;
  context.binary_path = program.string();
  if (auto version = executable::probe_version(program))
    context.binary_version = version->to_string();

  ItemDigest digest;
  digest.item(context.binary_path);
  digest.item(context.binary_version.value_or("unknown"));
  if (auto stamp = program_stamp(program)) digest.item(*stamp);
  for (const auto& file : *files) {
    digest.item(file.native());
    auto read = util::read_file(file);
    if (read) {
      digest.marker(1);
      digest.item(*read);
    } else if (is_missing(read.error())) {
      digest.marker(0);
    } else {
      return std::unexpected(HarnessError::io(read.error()));
    }
  }
  // Prefixes are ASCII, so matching the raw name equals matching it with invalid UTF-8
  // replaced.
  auto prefixes = provider_prefixes(kind);
  std::vector<std::pair<std::string_view, std::string_view>> provider;
  for (const auto& [name, value] : surroundings.environment) {
    bool matches = std::any_of(prefixes.begin(), prefixes.end(),
                               [&](std::string_view p) { return name.starts_with(p); });
    if (matches) provider.emplace_back(name, value);
  }
  std::sort(provider.begin(), provider.end());
  for (const auto& [name, value] : provider) {
    digest.item(name);
    digest.item(value);
  }
  context.fingerprint = digest.hex();
  return context;
}

}  // namespace rovedizi::harness::install
