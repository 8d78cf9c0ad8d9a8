#include "engine/dispatch/handler_records.h"

#include <array>

#include <boost/json/array.hpp>

#include "util/json_fields.h"
#include "util/overloaded.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
namespace jf = util::json_fields;

namespace {

using util::Overloaded;

json::object tagged(std::string_view outcome) {
  json::object out;
  out["outcome"] = outcome;
  return out;
}

json::array strings(const std::vector<std::string>& texts) {
  json::array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

constexpr std::array<std::string_view, 9> kFileStatusWords = {
    "unchanged", "added",    "modified",  "deleted",    "renamed",
    "copied",    "unmerged", "untracked", "typeChanged"};
constexpr std::array<std::string_view, 4> kViewportWords = {"fit", "desktop", "tablet", "mobile"};
constexpr std::array<std::string_view, 5> kConsoleKeys = {"level", "message", "source", "line",
                                                          "stack"};

constexpr std::size_t kMaxAvatarAuthors = 200;
constexpr std::size_t kMaxAvatarSha = 64;
constexpr std::size_t kMaxAvatarEmail = 512;

std::expected<std::optional<std::string>, util::JsonError> optional_text(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return std::unexpected(util::invalid_type(v, "a string"));
  return std::string(v.get_string());
}

std::expected<HubError, util::JsonError> read_hub_error(const json::value& value) {
  if (value.is_array()) {
    const auto& items = value.get_array();
    if (items.empty() || items.size() > 2) {
      return std::unexpected(util::JsonError{"invalid length " + std::to_string(items.size()) +
                                             ", expected struct HubError with 2 elements"});
    }
    if (!items[0].is_string()) {
      return std::unexpected(util::invalid_type(items[0], "a string"));
    }
    HubError entry{std::string(items[0].get_string()), std::nullopt};
    if (items.size() == 2) {
      auto error = optional_text(items[1]);
      if (!error) return std::unexpected(error.error());
      entry.error = std::move(*error);
    }
    return entry;
  }
  auto object = jf::as_object(value, "struct HubError");
  if (!object) return std::unexpected(object.error());
  auto message = jf::req_string(**object, "message");
  if (!message) return std::unexpected(message.error());
  auto error = jf::opt_string(**object, "error");
  if (!error) return std::unexpected(error.error());
  return HubError{std::move(*message), std::move(*error)};
}

}  // namespace

json::object write_begin_edit(const BeginEditOutcome& outcome) {
  return std::visit(Overloaded{
                        [](const edit::Acquired& a) {
                          auto out = tagged("acquired");
                          out["leaseId"] = a.lease_id;
                          out["text"] = a.text;
                          out["attachments"] = strings(a.attachments);
                          out["baseTextHash"] = a.base_text_hash;
                          out["expiresAtMs"] = a.expires_at_ms;
                          return out;
                        },
                        [](const edit::Locked& l) {
                          auto out = tagged("locked");
                          out["ownerDeviceId"] = l.owner_device_id;
                          out["expiresAtMs"] = l.expires_at_ms;
                          return out;
                        },
                        [](const edit::Missing&) { return tagged("missing"); },
                    },
                    outcome);
}

json::object write_renew_edit(const RenewEditOutcome& outcome) {
  return std::visit(Overloaded{
                        [](const edit::Renewed& r) {
                          auto out = tagged("renewed");
                          out["expiresAtMs"] = r.expires_at_ms;
                          return out;
                        },
                        [](const edit::Lost&) { return tagged("lost"); },
                        [](const edit::Missing&) { return tagged("missing"); },
                    },
                    outcome);
}

json::object write_finish_edit(const FinishEditOutcome& outcome) {
  return std::visit(Overloaded{
                        [](const edit::Committed&) { return tagged("committed"); },
                        [](const edit::Cancelled&) { return tagged("cancelled"); },
                        [](const edit::Discarded&) { return tagged("discarded"); },
                        [](const edit::Released&) { return tagged("released"); },
                        [](const edit::Conflict& c) {
                          auto out = tagged("conflict");
                          out["currentText"] = c.current_text;
                          return out;
                        },
                        [](const edit::Lost&) { return tagged("lost"); },
                        [](const edit::Missing&) { return tagged("missing"); },
                    },
                    outcome);
}

json::object write_github_repos(const std::vector<GithubRepo>& repos) {
  json::array list;
  list.reserve(repos.size());
  for (const auto& repo : repos) {
    json::object entry;
    entry["fullName"] = repo.full_name;
    entry["cloneUrl"] = repo.clone_url;
    entry["defaultBranch"] = repo.default_branch;
    entry["private"] = repo.is_private;
    entry["description"] = repo.description ? json::value(*repo.description) : json::value(nullptr);
    entry["pushedAt"] = repo.pushed_at_ms;
    list.emplace_back(std::move(entry));
  }
  json::object out;
  out["repos"] = std::move(list);
  return out;
}

void append_status_files(json::object& item, const std::vector<GitStatusFile>& files) {
  json::array list;
  list.reserve(files.size());
  for (const auto& file : files) {
    json::object entry;
    entry["path"] = file.path;
    entry["oldPath"] = file.old_path ? json::value(*file.old_path) : json::value(nullptr);
    entry["index"] = kFileStatusWords[static_cast<std::size_t>(file.index)];
    entry["worktree"] = kFileStatusWords[static_cast<std::size_t>(file.worktree)];
    list.emplace_back(std::move(entry));
  }
  item["files"] = std::move(list);
}

void append_viewport(json::object& request, const Viewport& viewport) {
  if (!viewport) {
    request["viewport"] = nullptr;
  } else if (const auto* preset = std::get_if<ViewportPreset>(&*viewport)) {
    request["viewport"] = kViewportWords[static_cast<std::size_t>(*preset)];
  } else {
    request["viewport"] = std::get<std::uint64_t>(*viewport);
  }
}

std::optional<ConsoleReportKey> match_console_report_key(std::string_view key) {
  for (std::size_t i = 0; i < kConsoleKeys.size(); ++i) {
    if (kConsoleKeys[i] == key) return static_cast<ConsoleReportKey>(i);
  }
  return std::nullopt;
}

std::expected<std::vector<HubError>, util::JsonError> read_hub_errors(const json::value& value) {
  if (!value.is_array()) return std::unexpected(util::invalid_type(value, "a sequence"));
  std::vector<HubError> errors;
  for (const auto& entry : value.get_array()) {
    auto read = read_hub_error(entry);
    if (!read) return std::unexpected(read.error());
    errors.push_back(std::move(*read));
  }
  return errors;
}

std::vector<std::string> chat_working_dirs(const std::vector<registry::Chat>& chats) {
  std::vector<std::string> dirs;
  for (const auto& chat : chats) {
    if (chat.cwd) dirs.push_back(*chat.cwd);
  }
  return dirs;
}

std::vector<GitAvatarAuthor> cap_avatar_authors(std::vector<GitAvatarAuthor> authors) {
  if (authors.size() > kMaxAvatarAuthors) authors.resize(kMaxAvatarAuthors);
  std::erase_if(authors, [](const GitAvatarAuthor& a) {
    return a.sha.size() > kMaxAvatarSha || a.email.size() > kMaxAvatarEmail;
  });
  return authors;
}

}  // namespace rovedizi::dispatch
