#include "engine/accounts/agent_accounts/stores/files.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/json_read.h"
#include "util/private_files.h"

namespace rovedizi::agent_accounts {

namespace fs = std::filesystem;
namespace json = boost::json;

std::expected<void, std::error_code> create_private_dir(const fs::path& path) {
  if (auto made = util::create_private_dirs(path); !made) return made;
  if (::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

std::optional<std::string> json_string_field(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (!member || !member->is_string() || member->get_string().empty()) return std::nullopt;
  return std::string(member->get_string());
}

std::optional<std::int64_t> json_int_field(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (!member) return std::nullopt;
  if (member->is_int64()) return member->get_int64();
  if (member->is_uint64() && member->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(member->get_uint64());
  return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string error_text(const std::error_code& error) {
  return error.message();
}

}  // namespace rovedizi::agent_accounts

namespace rovedizi::agent_accounts::stores {

std::expected<std::optional<std::string>, std::error_code> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::optional<std::string>();
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::permission_denied));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return std::optional<std::string>(text.str());
}

std::optional<json::object> read_json_object(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes || !*bytes) return std::nullopt;
  return parse_json_object(**bytes);
}

std::optional<json::object> parse_json_object(std::string_view bytes) {
  util::JsonReadOptions options;
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(bytes, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                       bool is_private) {
  mode_t mode = 0600;
  if (!is_private) {
    struct stat st {};
    mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  }
  return util::write_file_atomic(path, bytes, mode);
}

}  // namespace rovedizi::agent_accounts::stores
