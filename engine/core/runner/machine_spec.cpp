/*
 * Reads the same JSON description, but reports a failure as finished text instead of a typed case.
 * The reader checks the file, the syntax, the object and then the fields in turn, returning at the
 * first failure. Field errors come back from the helper without a path, and the reader adds the
 * path in one place.
 */
#include "engine/core/runner/machine_spec.h"

#include <boost/json.hpp>

#include "util/json_read.h"
#include "util/read_file.h"

namespace rovedizi::runner {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// A text field: absent or null is nothing, an empty text counts as absent too.
std::expected<std::optional<std::string>, std::string> optional_text(const json::object& object,
                                                                     const char* key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  // Names only the field; the caller puts the file's path in front through `invalid`.
  if (!v->is_string()) {
    return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
  }
  if (v->as_string().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(v->as_string()));
}

}  // namespace

std::expected<std::optional<CloudMachineSpec>, std::string> read_cloud_machine_spec(
    const fs::path& data_dir) {
  const fs::path path = data_dir / "cloud-machine.json";
  auto text = util::read_file(path);
  if (!text) {
    // Only "no such file" means that there is no machine. A file that exists but cannot be read
    // must stay an error, or a broken machine would look like an ordinary one.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::optional<CloudMachineSpec>();
    }
    return std::unexpected("cannot read the cloud machine description " + path.string() + ": " +
                           text.error().message());
  }
  // Defined after the read check because an unreadable file has a different opening phrase; every
  // later failure goes through here.
  auto invalid = [&](const std::string& why) {
    return std::unexpected("invalid cloud machine description " + path.string() + ": " + why);
  };
  auto parsed = util::json_parse(*text);
  if (!parsed) return invalid(parsed.error().message);
  if (!parsed->is_object()) return invalid("expected a JSON object");
  const json::object& object = parsed->as_object();
  CloudMachineSpec spec;
  const json::value* chat = object.if_contains("chatId");
  if (chat == nullptr) return invalid("missing field `chatId`");
  // Null ends here too, unlike in the optional fields, where it means absent.
  if (!chat->is_string()) return invalid("invalid type for `chatId`: expected a string");
  spec.chat_id = std::string(chat->as_string());
  auto repository = optional_text(object, "repositoryUrl");
  if (!repository) return invalid(repository.error());
  spec.repository = std::move(*repository);
  auto checkout = optional_text(object, "checkoutPath");
  if (!checkout) return invalid(checkout.error());
  // `*checkout` is the inner optional: without a value, checkout_path stays unset and is not
  // turned into an empty path.
  if (*checkout) spec.checkout_path = fs::path(**checkout);
  auto base = optional_text(object, "baseBranch");
  if (!base) return invalid(base.error());
  spec.base_branch = std::move(*base);
  return std::optional<CloudMachineSpec>(std::move(spec));
}

// Keeps letter case and drops everything outside the three ASCII ranges, so "Ab-9_z" gives
// "rovedizi/cloud-Ab9z". A shorter id is used in full, without padding.
std::string session_branch(std::string_view chat_id) {
  std::string branch = "rovedizi/cloud-";
  std::size_t taken = 0;
  for (char c : chat_id) {
    if (taken == 12) break;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) continue;
    branch.push_back(c);
    ++taken;
  }
  return branch;
}

}  // namespace rovedizi::runner
