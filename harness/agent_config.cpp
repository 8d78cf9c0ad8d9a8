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
    const FamilyTraits& family, const ConfigSurroundings& s) {
  const auto& facts = family.config;
  if (!facts.project_files.empty() && !s.current_dir)
    return std::unexpected(HarnessError::io(s.current_dir.error()));
  fs::path home(s.home);
  std::vector<fs::path> files;
  for (const auto& each : facts.folders) {
    fs::path dir = home / each.home_path;
    if (!each.variable.empty()) dir = folder(s, each.variable, dir);
    for (auto file : each.files) files.push_back(dir / file);
  }
  if (!facts.project_files.empty()) {
    for (fs::path dir = *s.current_dir;; dir = dir.parent_path()) {
      for (auto name : facts.project_files) files.push_back(dir / name);
      if (dir == dir.parent_path() || dir.empty()) break;
    }
  }
  if (!facts.file_variable.empty())
    if (auto named = variable(s, facts.file_variable)) files.emplace_back(*named);
  return files;
}

std::span<const std::string_view> provider_prefixes(const FamilyTraits& family) {
  return family.config.provider_prefixes;
}

std::expected<ModelDiscoveryContext, HarnessError> agent_config_paths(
    const FamilyTraits& family, const fs::path& executable,
    const std::vector<fs::path>& extra_files) {
  return agent_config_paths(family, executable, extra_files, ConfigSurroundings::of_process());
}

std::expected<ModelDiscoveryContext, HarnessError> agent_config_paths(
    const FamilyTraits& family, const fs::path& executable,
    const std::vector<fs::path>& extra_files, const ConfigSurroundings& surroundings) {
  auto files = family_config_files(family, surroundings);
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
  auto prefixes = provider_prefixes(family);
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
