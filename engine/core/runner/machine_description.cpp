/*
 * Turns `cloud-machine.json` into a spec, and each way that can fail into a typed error whose text
 * is built only on request. Reading goes from file to JSON to object to fields and stops at the
 * first problem, so one error is reported even when several fields are bad. The branch name is
 * derived separately, from the chat id alone.
 */
#include "engine/core/runner/machine_description.h"

#include <boost/json.hpp>

#include "util/ascii.h"
#include "util/json_read.h"
#include "util/read_file.h"

namespace rovedizi::runner {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using Case = MachineSpecError::Case;

// A text field of the file at `path`: absent or null is nothing, an empty text counts as absent
// too; NotText when it holds something else.
std::expected<std::optional<std::string>, MachineSpecError> optional_text(
    const json::object& object, const char* key, const fs::path& path) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  // `key` becomes the error's subject, from which `to_string` names the field.
  if (!v->is_string()) return std::unexpected(MachineSpecError{Case::NotText, path, key, {}});
  if (v->as_string().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(v->as_string()));
}

}  // namespace

std::string to_string(const MachineSpecError& error) {
  const std::string path = error.path.string();
  std::string why;
  switch (error.what) {
    // Returns at once because its opening words differ; the other cases only set `why` and share
    // the last line.
    case Case::Unreadable:
      return "cannot read the cloud machine description " + path + ": " + error.error.message();
    case Case::Syntax:
      why = error.subject;
      break;
    case Case::NotObject:
      why = "expected a JSON object";
      break;
    case Case::MissingChatId:
      why = "missing field `chatId`";
      break;
    case Case::NotText:
      why = "invalid type for `" + error.subject + "`: expected a string";
      break;
  }
  return "invalid cloud machine description " + path + ": " + why;
}

std::expected<std::optional<CloudMachineSpec>, MachineSpecError> read_cloud_machine_spec(
    const fs::path& data_dir) {
  const fs::path path = data_dir / "cloud-machine.json";
  auto invalid = [&](Case what, std::string subject = {}, std::error_code error = {}) {
    return std::unexpected(MachineSpecError{what, path, std::move(subject), error});
  };
  auto text = util::read_file(path);
  if (!text) {
    // A missing file is the normal state of an engine that is not on such a machine, so it is an
    // empty success. Any other read error is reported.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::optional<CloudMachineSpec>();
    }
    return invalid(Case::Unreadable, {}, text.error());
  }
  auto parsed = util::json_parse(*text);
  if (!parsed) return invalid(Case::Syntax, parsed.error().message);
  if (!parsed->is_object()) return invalid(Case::NotObject);
  const json::object& object = parsed->as_object();
  CloudMachineSpec spec;
  const json::value* chat = object.if_contains("chatId");
  // Required, so it does not go through `optional_text`: a null chatId is NotText here, while a
  // null in the other fields counts as absent.
  if (chat == nullptr) return invalid(Case::MissingChatId);
  if (!chat->is_string()) return invalid(Case::NotText, "chatId");
  spec.chat_id = std::string(chat->as_string());
  auto repository = optional_text(object, "repositoryUrl", path);
  if (!repository) return std::unexpected(std::move(repository.error()));
  spec.repository = std::move(*repository);
  auto checkout = optional_text(object, "checkoutPath", path);
  if (!checkout) return std::unexpected(std::move(checkout.error()));
  // Two layers are opened here: the outer one held an error, checked above, and the inner one is
  // empty when the field is absent. The path stays unset then, instead of becoming an empty path.
  if (*checkout) spec.checkout_path = fs::path(**checkout);
  auto base = optional_text(object, "baseBranch", path);
  if (!base) return std::unexpected(std::move(base.error()));
  spec.base_branch = std::move(*base);
  return std::optional<CloudMachineSpec>(std::move(spec));
}

// Skipped characters do not count towards the 12: "a1b2-c3d4-e5f6-7890" gives
// "rovedizi/cloud-a1b2c3d4e5f6". Ids that share their first 12 letters and digits get the same
// branch, and an id without any gives the bare prefix.
std::string session_branch(std::string_view chat_id) {
  std::string branch = "rovedizi/cloud-";
  std::size_t taken = 0;
  for (char c : chat_id) {
    if (taken == 12) break;
    const bool alnum = util::is_ascii_alnum(c);
    if (!alnum) continue;
    branch.push_back(c);
    ++taken;
  }
  return branch;
}

}  // namespace rovedizi::runner
