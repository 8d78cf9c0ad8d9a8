/*
 * Keeps a list of named commands per space in memory and in one JSON store file, and offers beside
 * it the drafts found in a project's own rovedizi.json. A change works on a copy of the projects
 * under store_lock_, is written to disk, and replaces the copy in memory only once the write has
 * succeeded. The project file is read after that lock is released; a fault in it becomes an issue
 * in the returned list, so the stored actions still reach the caller. Setup outcomes live apart
 * from this, in memory only, under pending_lock_, until they are taken once or grow too old.
 */
#include "engine/checkouts/project_actions/project_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <utf8proc.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>

#include "util/atomic_file.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/lower_case.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::project_actions {

namespace fs = std::filesystem;
namespace json = boost::json;
using engine::EngineError;

namespace {

// A word's index is the numeric value of its ProjectActionIcon: icon_word indexes with the enum
// and icon_from_word casts the index back. The order must follow the enum, and the words are also
// spelled out in parse_project_file's icon fault.
constexpr std::array<std::string_view, 6> kIcons = {"play",      "test",  "lint",
                                                    "configure", "build", "debug"};
// Counted in Unicode scalars, so 80 letters of two bytes each still fit.
// to_string(ProjectActionError) spells this limit, the command limit and the action limit as
// literals, so they change together.
constexpr std::size_t kMaxName = 80;
// Counted in bytes, unlike the name, and measured after trimming.
constexpr std::size_t kMaxCommand = 16384;
// Bounds both the stored list of one project and the number of actions its rovedizi.json may hold.
constexpr std::size_t kMaxActions = 50;
constexpr std::size_t kMaxProjectFile = 262144;

EngineError refusal(ProjectActionError error) {
  return EngineError::from(error);
}

// The form in which a root is stored and compared. The comparison is by text alone: the same
// folder reached by another spelling of its path counts as a different identity.
std::string root_text(const fs::path& root) {
  return util::utf8_lossy(root.string());
}

// Letters, numbers and the combining marks that belong to letters. The marks of the combining
// diacritical blocks (accents written apart from their letter) are no letters: U+0345, which
// stands for a Greek iota, is the one alphabetic mark among them.
bool is_alnum(char32_t c) {
  // These blocks are ruled out before the category test, which would otherwise accept them as
  // nonspacing marks.
  if ((c >= 0x300 && c <= 0x36F && c != 0x345) || (c >= 0x20D0 && c <= 0x20FF) ||
      (c >= 0xFE20 && c <= 0xFE2F))
    return false;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // The range tests lean on the order of utf8proc's category constants: LU to LO are the letters,
  // ND to NO the numbers. Enclosing marks (ME) fall between the two ranges and are not accepted.
  return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
         (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO) ||
         category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC;
}

// Serves both the store file and list_json, so renaming a key here changes the reply and also the
// format parse_store must read back.
json::object action_json(const ProjectAction& a) {
  json::object o;
  o["id"] = a.id;
  o["name"] = a.name;
  o["command"] = a.command;
  o["icon"] = icon_word(a.icon);
  o["runOnWorktreeCreate"] = a.run_on_worktree_create;
  return o;
}

// A draft carries no id; one is made only when upsert_action stores it as a new action.
json::object draft_json(const ActionDraft& a) {
  json::object o;
  o["name"] = a.name;
  o["command"] = a.command;
  o["icon"] = icon_word(a.icon);
  o["runOnWorktreeCreate"] = a.run_on_worktree_create;
  return o;
}

// Where the parts of a project file end, so that its faults name their line and column. Read
// from text the JSON reader has already accepted: every offset is just after the part (a value,
// or a key's closing quote).
struct ObjectMarks {
  std::size_t end = 0;
  // Keys are kept as written in the text, escapes included. The transparent comparison lets a
  // string_view be looked up without building a string.
  std::map<std::string, std::size_t, std::less<>> keys;
};
struct FileMarks {
  ObjectMarks top;
  std::vector<ObjectMarks> actions;  // the items of the top-level "actions" array
};

// Walks the text once with a single cursor, at_, which each helper leaves just after the part it
// read. It reports no errors and relies on the parser having accepted the text; the end-of-text
// checks only keep its loops finite.
class MarkScanner {
 public:
  explicit MarkScanner(std::string_view text) : text_(text) {}

  FileMarks scan() {
    FileMarks marks;
    skip_space();
    if (peek() != '{') {
      marks.top.end = skip_value();
      return marks;
    }
    marks.top = scan_object([&](std::string_view key) {
      skip_space();
      // Only an array under the top-level actions key has its items recorded; other values are
      // stepped over whole.
      if (key != "actions" || peek() != '[') return skip_value();
      ++at_;
      for (;;) {
        skip_space();
        if (peek() == ']') return ++at_;
        if (at_ >= text_.size()) return at_;
        if (peek() == '{') {
          marks.actions.push_back(scan_object([&](std::string_view) { return skip_value(); }));
        } else {
          // An item that is no object still gets an entry, so that the marks stay in step with the
          // indexes of the parsed array.
          marks.actions.push_back(ObjectMarks{skip_value(), {}});
        }
        skip_space();
        if (peek() == ',') ++at_;
      }
    });
    return marks;
  }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void skip_space() {
    while (at_ < text_.size() &&
           (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++at_;
  }
  // The string's raw text, its escapes left as written; `at_` just after its closing quote.
  std::string_view skip_string() {
    // Steps over the opening quote. A backslash then skips two bytes, so an escaped quote does not
    // end the string.
    const std::size_t from = ++at_;
    while (at_ < text_.size() && peek() != '"') at_ += peek() == '\\' ? 2 : 1;
    // A trailing backslash can carry at_ past the end, hence the clamp before the length is
    // computed.
    const std::string_view raw = text_.substr(from, std::min(at_, text_.size()) - from);
    ++at_;
    return raw;
  }
  // The object at `at_`; `member` reads each member's value and returns the offset after it.
  template <class Member>
  ObjectMarks scan_object(Member member) {
    ObjectMarks marks;
    ++at_;
    for (;;) {
      skip_space();
      if (peek() != '"') break;
      const std::string_view key = skip_string();
      // emplace keeps the first position when a key stands twice.
      marks.keys.emplace(std::string(key), at_);
      skip_space();
      ++at_;  // the colon
      // The returned offset is not used here; the loop relies on member having moved at_ past the
      // value.
      member(key);
      skip_space();
      if (peek() == ',') ++at_;
    }
    if (at_ < text_.size()) ++at_;  // the closing brace
    marks.end = at_;
    return marks;
  }
  std::size_t skip_value() {
    skip_space();
    const char c = peek();
    if (c == '"') {
      skip_string();
    } else if (c == '{' || c == '[') {
      // Braces and brackets share one counter, which suffices because accepted text is balanced.
      // For [{"a":1}] it runs 1, 2, 1, 0 and stops at the last bracket. Strings are skipped whole,
      // so a bracket inside one is not counted.
      int depth = 0;
      while (at_ < text_.size()) {
        const char d = peek();
        if (d == '"') {
          skip_string();
          continue;
        }
        ++at_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) break;
      }
    } else {
      // A number, true, false or null has no closing mark of its own; it runs up to the next
      // separator, closing bracket or white space.
      while (at_ < text_.size() &&
             std::string_view(",]} \t\r\n").find(peek()) == std::string_view::npos)
        ++at_;
    }
    return at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Line (1-based) and column (bytes from the line's start) of `offset`.
TextPosition position_at(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return TextPosition{line, column};
}

std::string expected_list(std::initializer_list<std::string_view> keys) {
  std::string out;
  for (auto key : keys) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(key) + "`";
  }
  return out;
}

using FileCase = ProjectFileError::Case;

std::unexpected<ProjectFileError> file_fault(FileCase what, std::string_view subject = {},
                                             std::string expected = {}, TextPosition at = {}) {
  return std::unexpected(ProjectFileError::of(what, std::string(subject), std::move(expected), at));
}

// The strict project file: its first fault, or the actions.
std::expected<std::vector<ActionDraft>, ProjectFileError> parse_project_file(
    std::string_view text) {
  auto value = util::json_parse(text, util::kStoredJsonRead);
  if (!value) {
    ProjectFileError error = ProjectFileError::of(FileCase::Syntax);
    error.syntax = std::move(value.error());
    return std::unexpected(std::move(error));
  }
  // Where each part stands in the text, scanned only once a fault needs a position.
  std::optional<FileMarks> scanned;
  // The reference stays valid for the whole parse, since the scan is stored once and not replaced.
  auto marks = [&]() -> const FileMarks& {
    if (!scanned) scanned = MarkScanner(text).scan();
    return *scanned;
  };
  auto at = [&](std::size_t offset) { return position_at(text, offset); };
  auto key_at = [&](const ObjectMarks& object, std::string_view key) {
    auto it = object.keys.find(key);
    return it == object.keys.end() ? TextPosition{} : at(it->second);
  };
  if (!value->is_object())
    return file_fault(FileCase::NotRecord, "struct ProjectFile", {}, at(marks().top.end));
  const auto& top = value->get_object();
  // Unknown keys are looked for first, so a file holding only "action" is told of the unknown
  // field and not of the missing actions.
  for (const auto& [key, v] : top) {
    if (key != "actions")
      return file_fault(FileCase::UnknownField, key, "`actions`", key_at(marks().top, key));
  }
  const json::value* actions = top.if_contains("actions");
  if (!actions) return file_fault(FileCase::MissingField, "actions", {}, at(marks().top.end));
  if (!actions->is_array())
    return file_fault(FileCase::NotSequence, "actions", {}, key_at(marks().top, "actions"));
  std::vector<ActionDraft> out;
  std::size_t index = 0;
  for (const auto& item : actions->get_array()) {
    // index is captured by value because it is incremented before the lambda runs; by reference,
    // each fault would point at the following item. The marks of the top object stand in if an
    // item has none.
    auto item_marks = [&, index]() -> const ObjectMarks& {
      const FileMarks& all = marks();
      return index < all.actions.size() ? all.actions[index] : all.top;
    };
    ++index;
    if (!item.is_object())
      return file_fault(FileCase::NotRecord, "struct ProjectFileAction", {}, at(item_marks().end));
    ActionDraft draft;
    const auto& o = item.get_object();
    for (const auto& [key, v] : o) {
      if (key == "name" || key == "command") {
        if (!v.is_string())
          return file_fault(FileCase::WrongType, key, "a string", key_at(item_marks(), key));
        (key == "name" ? draft.name : draft.command) = std::string(v.get_string());
      } else if (key == "icon") {
        // An icon that is no string ends in the same fault as an unknown word.
        auto icon = v.is_string() ? icon_from_word(v.get_string()) : std::nullopt;
        if (!icon)
          return file_fault(
              FileCase::UnknownIcon, key,
              "one of " + expected_list({"play", "test", "lint", "configure", "build", "debug"}),
              key_at(item_marks(), key));
        draft.icon = *icon;
      } else if (key == "runOnWorktreeCreate") {
        if (!v.is_bool())
          return file_fault(FileCase::WrongType, key, "a boolean", key_at(item_marks(), key));
        draft.run_on_worktree_create = v.get_bool();
      } else {
        return file_fault(
            FileCase::UnknownField, key,
            "one of " + expected_list({"name", "command", "icon", "runOnWorktreeCreate"}),
            key_at(item_marks(), key));
      }
    }
    // Runs after the members have been checked, so a wrong or unknown field is reported before a
    // missing one. runOnWorktreeCreate may be left out; the draft then keeps its initial value.
    for (std::string_view required : {"name", "command", "icon"}) {
      if (!o.contains(required))
        return file_fault(FileCase::MissingField, required, {}, at(item_marks().end));
    }
    out.push_back(std::move(draft));
  }
  return out;
}

using StoreCase = StoreFileError::Case;

std::unexpected<StoreFileError> store_fault(StoreCase what, std::string subject = {}) {
  return std::unexpected(StoreFileError::of(what, std::move(subject)));
}

// The store file's projects, or why it was not used.
std::expected<Projects, StoreFileError> parse_store(std::string_view text) {
  // Unlike the project file, the store is read leniently: members it does not know are passed over
  // without a fault.
  auto value =
      util::json_parse(text, {.max_depth = util::kStoredJsonDepth, .reject_duplicate_keys = false});
  if (!value) {
    StoreFileError error = StoreFileError::of(StoreCase::Syntax);
    error.syntax = std::move(value.error());
    return std::unexpected(std::move(error));
  }
  if (!value->is_object()) return store_fault(StoreCase::NotRecord, "struct ProjectActionsFile");
  const auto& top = value->get_object();
  // 4294967296 or 1.0 is a wrong type and fails at once, while 2 passes this check and is refused
  // only after the whole file has been read.
  const json::value* version = top.if_contains("version");
  if (!version) return store_fault(StoreCase::MissingField, "version");
  // An unsigned 32-bit number; whether it is one this engine reads is asked only of a file that
  // reads as a whole.
  const bool version_fits =
      (version->is_uint64() && version->get_uint64() <= UINT32_MAX) ||
      (version->is_int64() && version->get_int64() >= 0 && version->get_int64() <= UINT32_MAX);
  if (!version_fits) return store_fault(StoreCase::WrongType, "version");
  Projects projects;
  // A store without projects is valid and reads as empty.
  const json::value* list = top.if_contains("projects");
  if (list && !list->is_object()) return store_fault(StoreCase::WrongType, "projects");
  // A named object makes both arms of the conditional below lvalues, so the parsed projects are
  // iterated in place and not copied.
  const json::object none;
  for (const auto& [space_id, entry] : list ? list->get_object() : none) {
    if (!entry.is_object()) return store_fault(StoreCase::NotRecord, "StoredProjectActions");
    const auto& e = entry.get_object();
    const json::value* root = e.if_contains("projectRoot");
    if (!root || !root->is_string()) return store_fault(StoreCase::MissingField, "projectRoot");
    StoredProjectActions stored;
    stored.project_root = std::string(root->get_string());
    // An entry without actions keeps its root with an empty list.
    if (const json::value* actions = e.if_contains("actions")) {
      if (!actions->is_array()) return store_fault(StoreCase::WrongType, "actions");
      for (const auto& a : actions->get_array()) {
        const auto* o = a.if_object();
        if (!o) return store_fault(StoreCase::NotRecord, "struct ProjectAction");
        const auto* id = o->if_contains("id");
        const auto* name = o->if_contains("name");
        const auto* command = o->if_contains("command");
        const auto* icon = o->if_contains("icon");
        const auto* setup = o->if_contains("runOnWorktreeCreate");
        // All five members are required here, runOnWorktreeCreate included, because action_json
        // writes each of them.
        if (!id || !id->is_string() || !name || !name->is_string() || !command ||
            !command->is_string() || !icon || !icon->is_string() || !setup || !setup->is_bool())
          return store_fault(StoreCase::InvalidAction);
        auto word = icon_from_word(icon->get_string());
        if (!word) return store_fault(StoreCase::UnknownIcon);
        stored.actions.push_back(
            ProjectAction{std::string(id->get_string()), std::string(name->get_string()),
                          std::string(command->get_string()), *word, setup->get_bool()});
      }
    }
    projects[std::string(space_id)] = std::move(stored);
  }
  // Asked last, so that a damaged file is reported by its damage and only a file that reads whole
  // as unsupported. The version's own text goes into subject for the log.
  if (!(version->is_int64() && version->get_int64() == 1))
    return store_fault(StoreCase::UnsupportedVersion, util::json_compact(*version));
  return projects;
}

ProjectFileError unreadable(std::error_code error) {
  ProjectFileError made = ProjectFileError::of(FileCase::Unreadable);
  made.error = error;
  return made;
}

// A draft that shares either its command or its name with a stored action is left out. Commands
// are compared exactly, names without regard to case: with "Test" running "npm test" stored,
// neither "TEST" with another command nor "Unit" with "npm test" is offered.
bool is_importable(const ActionDraft& draft, const std::vector<ProjectAction>& stored) {
  const std::string lower = util::unicode_lower_full(draft.name);
  for (const auto& action : stored) {
    if (action.command == draft.command || util::unicode_lower_full(action.name) == lower)
      return false;
  }
  return true;
}

}  // namespace

std::string to_string(ProjectActionError error) {
  // There is no default, so a compiler that checks enum switches can point out a new case.
  // NotFound leaves the switch and takes the text at the end.
  switch (error) {
    case ProjectActionError::NameRequired:
      return "Action name is required";
    case ProjectActionError::NameTooLong:
      return "Action name must not exceed 80 characters";
    case ProjectActionError::CommandRequired:
      return "Action command is required";
    case ProjectActionError::CommandTooLong:
      return "Action command must not exceed 16384 bytes";
    case ProjectActionError::StoreHasNoParent:
      return "Project Actions store has no parent";
    case ProjectActionError::IdentityChanged:
      return "Project identity no longer matches its stored action configuration";
    case ProjectActionError::TooManyActions:
      return "A project can have at most 50 actions";
    case ProjectActionError::NotFound:
      break;
  }
  return "Project action not found";
}

std::string_view icon_word(ProjectActionIcon icon) {
  return kIcons[static_cast<std::size_t>(icon)];
}

// The match is exact and case-sensitive: "Play" gives nullopt.
std::optional<ProjectActionIcon> icon_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kIcons.size(); ++i) {
    if (kIcons[i] == word) return static_cast<ProjectActionIcon>(i);
  }
  return std::nullopt;
}

json::object list_json(const ProjectActionList& list) {
  json::object o;
  o["spaceId"] = list.space_id;
  json::array actions;
  for (const auto& a : list.actions) actions.push_back(action_json(a));
  o["actions"] = std::move(actions);
  json::array importable;
  for (const auto& a : list.importable) importable.push_back(draft_json(a));
  o["importableActions"] = std::move(importable);
  // The key is written in both cases, with null for no issue, so a reader need not tell absent
  // from empty.
  if (list.project_file_issue) {
    o["projectFileIssue"] = to_string(*list.project_file_issue);
  } else {
    o["projectFileIssue"] = nullptr;
  }
  return o;
}

// Returns the trimmed draft, so callers must go on with the result and not with what they passed
// in. Limits apply after trimming and are inclusive: a command of exactly 16384 bytes passes. Name
// faults come before command faults.
std::expected<ActionDraft, EngineError> validate_action(ActionDraft action) {
  action.name = std::string(util::trim(action.name));
  if (action.name.empty()) return std::unexpected(refusal(ProjectActionError::NameRequired));
  if (util::scalar_count(action.name) > kMaxName)
    return std::unexpected(refusal(ProjectActionError::NameTooLong));
  action.command = std::string(util::trim(action.command));
  if (action.command.empty()) return std::unexpected(refusal(ProjectActionError::CommandRequired));
  if (action.command.size() > kMaxCommand)
    return std::unexpected(refusal(ProjectActionError::CommandTooLong));
  return action;
}

// Lowercases the name and joins its runs of letters and numbers with single hyphens: "Run  Tests!"
// gives run-tests, then run-tests-2 if that is taken. The result differs from the ids in taken and
// stays within kMaxActionId bytes.
std::string make_action_id(std::string_view name, const std::vector<ProjectAction>& taken) {
  std::string base;
  bool pending_hyphen = false;
  const std::string lower = util::unicode_lower_full(util::trim(name));
  for (std::size_t i = 0; i < lower.size();) {
    auto decoded = util::decode_at(lower, i);
    if (is_alnum(decoded.code_point)) {
      // A hyphen is written only when another letter or number follows, so the base neither starts
      // nor ends with one and a run of separators yields just one.
      if (pending_hyphen && !base.empty()) base.push_back('-');
      pending_hyphen = false;
      base.append(lower, i, decoded.length);
    } else {
      pending_hyphen = true;
    }
    i += decoded.length;
  }
  // A name with no letter or number at all, such as "!!!", would otherwise give an empty id.
  if (base.empty()) base = "action";
  // The views point into the ids of taken, which must not change while the set is in use.
  std::set<std::string_view> ids;
  for (const auto& a : taken) ids.insert(a.id);
  std::string first = truncate_id(base, kMaxActionId);
  if (!ids.contains(first)) return first;
  for (std::size_t n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    // The base is cut to leave room for the suffix, so the number survives whole and a growing n
    // still gives new candidates for a long name.
    std::string candidate = truncate_id(base, kMaxActionId - suffix.size()) + suffix;
    if (!ids.contains(candidate)) return candidate;
  }
}

// Cuts to at most limit bytes without splitting a UTF-8 character, then drops hyphens left at the
// cut so that a suffix adds no second one. Text within the limit comes back unchanged.
std::string truncate_id(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Steps back while the first byte left out is a continuation byte. With limit 4, "abcé" takes 5
  // bytes and byte 4 is the second half of é, so end becomes 3 and the result is "abc".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Writes all projects each time, not just the changed one. Callers hold store_lock_ across it, so
// saves reach the disk in the order of the changes.
std::expected<void, EngineError> save_store(const fs::path& path, const Projects& projects) {
  json::object top;
  top["version"] = 1;
  json::object list;
  for (const auto& [space_id, stored] : projects) {
    json::object entry;
    entry["projectRoot"] = stored.project_root;
    json::array actions;
    for (const auto& a : stored.actions) actions.push_back(action_json(a));
    entry["actions"] = std::move(actions);
    list[space_id] = std::move(entry);
  }
  top["projects"] = std::move(list);
  const std::string text = util::json_pretty(top) + "\n";

  if (!path.has_parent_path())
    return std::unexpected(refusal(ProjectActionError::StoreHasNoParent));
  // The folder may have gone since the store was opened.
  std::error_code made;
  util::create_private_dirs(path.parent_path(), made);
  if (made) return std::unexpected(EngineError::io(made));
  if (auto saved = util::write_file_atomic(path, text, util::kPrivateFileMode); !saved)
    return std::unexpected(EngineError::io(saved.error()));
  return {};
}

std::expected<std::shared_ptr<ProjectActionsService>, EngineError>
ProjectActionsService::open_store(const fs::path& folder) {
  std::error_code ec;
  util::create_private_dirs(folder, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  const fs::path path = folder / "project-actions.json";
  Projects projects;
  auto text = util::read_file(path);
  if (!text) {
    // A missing file is a first start with no projects. Other read errors fail the opening, so
    // that a store which exists but could not be read is not taken for an empty one.
    if (text.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(EngineError::io(text.error()));
  } else {
    // A store that cannot be used is logged and the service starts empty. The file is left as it
    // stands here; the next successful save replaces it.
    auto parsed = parse_store(*text);
    if (parsed) {
      projects = std::move(*parsed);
    } else if (parsed.error().what == StoreCase::UnsupportedVersion) {
      spdlog::warn("unsupported project Actions store version; starting empty path={} version={}",
                   path.string(), parsed.error().subject);
    } else {
      spdlog::warn("invalid project Actions store; starting empty path={} error={}", path.string(),
                   to_string(parsed.error()));
    }
  }
  return std::make_shared<ProjectActionsService>(path, std::move(projects));
}

std::expected<std::vector<ProjectAction>, EngineError> ProjectActionsService::stored_actions(
    const std::string& space_id, const fs::path& project_root) {
  std::lock_guard lock(store_lock_);
  auto it = projects_.find(space_id);
  // A space with no entry has no actions and no root to compare yet; asking does not create an
  // entry.
  if (it == projects_.end()) return std::vector<ProjectAction>{};
  if (it->second.project_root != root_text(project_root))
    return std::unexpected(refusal(ProjectActionError::IdentityChanged));
  return it->second.actions;
}

std::expected<ProjectActionList, EngineError> ProjectActionsService::list_actions(
    const std::string& space_id, const fs::path& project_root) {
  auto stored = stored_actions(space_id, project_root);
  if (!stored) return std::unexpected(stored.error());
  return read_project_file(space_id, project_root, std::move(*stored));
}

// Without action_id it adds an action, with one it replaces the action of that id. A refusal or a
// failed save leaves both memory and the list of projects as they were.
std::expected<ProjectActionList, EngineError> ProjectActionsService::upsert_action(
    const std::string& space_id, const fs::path& project_root,
    const std::optional<std::string>& action_id, ActionDraft draft) {
  auto valid = validate_action(std::move(draft));
  if (!valid) return std::unexpected(valid.error());
  std::vector<ProjectAction> result;
  {
    std::lock_guard lock(store_lock_);
    // Edits go to a copy, so each early return below simply drops them.
    Projects copy = projects_;
    // A space's first action binds it to this root. For an existing entry try_emplace changes
    // nothing, and the comparison below decides whether the root still fits.
    auto [it, inserted] =
        copy.try_emplace(space_id, StoredProjectActions{root_text(project_root), {}});
    auto& entry = it->second;
    if (entry.project_root != root_text(project_root))
      return std::unexpected(refusal(ProjectActionError::IdentityChanged));
    auto& actions = entry.actions;
    auto target = actions.end();
    if (!action_id) {
      // The limit holds for additions only; a project with 50 actions can still have one replaced.
      if (actions.size() >= kMaxActions)
        return std::unexpected(refusal(ProjectActionError::TooManyActions));
    } else {
      target = std::find_if(actions.begin(), actions.end(),
                            [&](const ProjectAction& a) { return a.id == *action_id; });
      if (target == actions.end()) return std::unexpected(refusal(ProjectActionError::NotFound));
    }
    // At most one action per project runs on worktree creation: saving one with the flag set takes
    // it from the others. Saving one without it leaves the others alone.
    if (valid->run_on_worktree_create) {
      for (auto& a : actions) a.run_on_worktree_create = false;
    }
    ProjectAction action{"", valid->name, valid->command, valid->icon,
                         valid->run_on_worktree_create};
    if (!action_id) {
      // The id is made before the action joins the list, so it is compared only with the ids
      // already there.
      action.id = make_action_id(action.name, actions);
      actions.push_back(std::move(action));
    } else {
      // The id outlives a change of name, so references to it keep working. target is still valid
      // because nothing was added to or removed from the list since the search.
      action.id = target->id;
      *target = std::move(action);
    }
    // Taken before copy is moved into projects_, and used after the lock is gone.
    result = actions;
    if (auto saved = save_store(path_, copy); !saved) return std::unexpected(saved.error());
    projects_ = std::move(copy);
  }
  return read_project_file(space_id, project_root, std::move(result));
}

std::expected<ProjectActionList, EngineError> ProjectActionsService::delete_action(
    const std::string& space_id, const fs::path& project_root, const std::string& action_id) {
  std::vector<ProjectAction> result;
  {
    std::lock_guard lock(store_lock_);
    Projects copy = projects_;
    auto it = copy.find(space_id);
    if (it == copy.end()) return std::unexpected(refusal(ProjectActionError::NotFound));
    if (it->second.project_root != root_text(project_root))
      return std::unexpected(refusal(ProjectActionError::IdentityChanged));
    if (std::erase_if(it->second.actions,
                      [&](const ProjectAction& a) { return a.id == action_id; }) == 0)
      return std::unexpected(refusal(ProjectActionError::NotFound));
    // The entry stays even when its last action is deleted, so the space remains bound to its
    // root.
    result = it->second.actions;
    if (auto saved = save_store(path_, copy); !saved) return std::unexpected(saved.error());
    projects_ = std::move(copy);
  }
  return read_project_file(space_id, project_root, std::move(result));
}

// Touches pending_ without locking; the caller must hold pending_lock_. An entry whose age equals
// kPendingSetupLife is already dropped.
void ProjectActionsService::prune_setups(std::chrono::steady_clock::time_point now) {
  std::erase_if(pending_, [&](const auto& entry) {
    return now - entry.second.recorded_at >= kPendingSetupLife;
  });
}

void ProjectActionsService::record_setup(const std::string& command_id, SetupOutcome outcome) {
  const auto now = clock_();
  std::lock_guard lock(pending_lock_);
  prune_setups(now);
  // A second outcome for the same command replaces the first and starts its age anew.
  pending_.insert_or_assign(command_id, PendingSetup{std::move(outcome), now});
}

std::optional<SetupOutcome> ProjectActionsService::take_setup(const std::string& chat_id,
                                                              const std::string& command_id) {
  const auto now = clock_();
  std::lock_guard lock(pending_lock_);
  prune_setups(now);
  auto it = pending_.find(command_id);
  // A request from another chat gets nothing and leaves the outcome in place for the chat it
  // belongs to.
  if (it == pending_.end() || it->second.outcome.chat_id != chat_id) return std::nullopt;
  // Moved out before the erase destroys the entry; a second call for the same command then finds
  // nothing.
  SetupOutcome out = std::move(it->second.outcome);
  pending_.erase(it);
  return out;
}

// Counts without pruning, so outcomes past their life are included until the next record or take.
std::size_t ProjectActionsService::pending_setups() {
  std::lock_guard lock(pending_lock_);
  return pending_.size();
}

// Uses no service state and takes no lock. No file means no drafts and no issue; a fault fills
// project_file_issue and leaves importable empty, while the stored actions are returned either
// way.
ProjectActionList read_project_file(const std::string& space_id, const fs::path& project_root,
                                    std::vector<ProjectAction> stored) {
  ProjectActionList list;
  list.space_id = space_id;
  list.actions = std::move(stored);
  auto issue = [&](ProjectFileError detail) {
    list.project_file_issue = std::move(detail);
    list.importable.clear();
    return list;
  };
  const fs::path path = project_root / "rovedizi.json";
  struct stat info {};
  // The type is checked before opening, because merely opening a pipe or a device can have
  // effects.
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return list;
    return issue(unreadable(std::error_code(errno, std::system_category())));
  }
  if (!S_ISREG(info.st_mode)) return issue(ProjectFileError::of(FileCase::NotRegular));
  // The path may have changed since the stat: O_NONBLOCK keeps the open from waiting on a pipe
  // with no writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return list;
    return issue(unreadable(std::error_code(errno, std::system_category())));
  }
  std::string text;
  // Asked of the descriptor itself, so the answer is about the file that will be read and not
  // about whatever the path names by now.
  bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  std::error_code read_error;
  if (regular) {
    std::array<char, 65536> buffer;
    // Reads at most one byte beyond the limit, which is enough to tell a file that fits from one
    // that does not, even if it grows meanwhile. At 262144 bytes the loop asks for one more: end
    // of file means it fits, a byte means it is too large. The requested count is therefore at
    // least 1, and a result of 0 means end of file.
    while (text.size() <= kMaxProjectFile) {
      ssize_t n =
          ::read(fd, buffer.data(), std::min(buffer.size(), kMaxProjectFile + 1 - text.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        read_error = std::error_code(errno, std::system_category());
        break;
      }
      if (n == 0) break;
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // The outcome is judged only after the descriptor is closed, so these returns need no cleanup.
  if (!regular) return issue(ProjectFileError::of(FileCase::NotRegular));
  if (read_error) return issue(unreadable(read_error));
  if (text.size() > kMaxProjectFile) return issue(ProjectFileError::of(FileCase::TooLarge));
  auto parsed = parse_project_file(text);
  if (!parsed) return issue(std::move(parsed.error()));
  if (parsed->size() > kMaxActions) return issue(ProjectFileError::of(FileCase::TooManyActions));
  // All or nothing: one refused draft makes the whole file an issue, so importable is filled only
  // after every draft has passed.
  std::vector<ActionDraft> valid;
  for (auto& draft : *parsed) {
    auto checked = validate_action(std::move(draft));
    if (!checked) {
      ProjectFileError refused = ProjectFileError::of(FileCase::InvalidAction);
      refused.refusal = std::move(checked.error());
      return issue(std::move(refused));
    }
    valid.push_back(std::move(*checked));
  }
  for (auto& draft : valid) {
    // Compared after validation, so the trimmed name and command are matched against the stored
    // ones, which were trimmed the same way when saved through upsert_action.
    if (is_importable(draft, list.actions)) list.importable.push_back(std::move(draft));
  }
  return list;
}

}  // namespace rovedizi::project_actions
