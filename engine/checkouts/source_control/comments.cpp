/*
 * Reads pull-request comments and review threads from JSON and writes them back as objects. Each
 * record may arrive as an object or as an array of values in a fixed order; both are brought to
 * object form first, so the field readers deal with names alone. Threads read their comments
 * through the comment reader, which in turn reads the author. Missing and null members fall back
 * to defaults, while a wrong type anywhere inside rejects the whole record or list.
 */
#include "engine/checkouts/source_control/comments.h"

#include <array>

#include <boost/json/array.hpp>

#include "util/json_fields.h"

namespace rovedizi::source_control {

namespace json = boost::json;

namespace {

// The object form of a record: an object as it is, an array mapped onto `names` in order.
std::optional<json::object> as_record(const json::value& value,
                                      std::initializer_list<std::string_view> names) {
  if (const auto* object = value.if_object()) return *object;
  const auto* array = value.if_array();
  // A shorter array leaves its trailing fields missing; a longer one is refused, as its extra
  // values have no name.
  if (!array || array->size() > names.size()) return std::nullopt;
  json::object out;
  std::size_t i = 0;
  for (auto name : names) {
    if (i >= array->size()) break;
    // Nulls are left out, so they read as missing, but the index still advances to keep later
    // values under their own names. For a comment, ["c1", null, ["c0"]] gives id "c1", no url, and
    // a replyTo that is itself read by position as id "c0".
    if (!(*array)[i].is_null()) out[name] = (*array)[i];
    ++i;
  }
  return out;
}

// False means a wrong type and nothing else. Missing or null succeeds and leaves `out` as the
// caller set it, so pass a variable that already holds the default.
bool take_nullable_string(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}

bool take_bool(const json::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_bool()) return false;
  out = it->value().as_bool();
  return true;
}

// Keeps "no line" as an unset optional, distinct from a line number of 0.
bool take_line(const json::object& o, std::string_view key, std::optional<std::uint64_t>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  auto n = util::json_fields::as_u64(it->value());
  if (!n) return false;
  out = *n;
  return true;
}

// Unset becomes an explicit null, so the written thread has the key in either case.
json::value line_value(const std::optional<std::uint64_t>& line) {
  if (!line) return nullptr;
  return *line;
}

}  // namespace

// An actor without a login gives an empty string, which is success; none means that the value has
// the wrong shape.
std::optional<std::string> read_actor(const json::value& value) {
  auto record = as_record(value, {"login"});
  if (!record) return std::nullopt;
  std::string login;
  if (!take_nullable_string(*record, "login", login)) return std::nullopt;
  return login;
}

std::optional<ChangeRequestComment> read_comment(const json::value& value) {
  // The order of these names is the array layout. Inserting or moving one shifts the meaning of
  // array input, while object input would not show the change.
  auto o = as_record(value, {"id", "url", "replyTo", "viewerDidAuthor", "author", "body", "state",
                             "createdAt", "submittedAt"});
  if (!o) return std::nullopt;
  ChangeRequestComment c;
  if (!take_nullable_string(*o, "id", c.id) || !take_nullable_string(*o, "url", c.url) ||
      !take_bool(*o, "viewerDidAuthor", c.viewerDidAuthor) ||
      !take_nullable_string(*o, "body", c.body) || !take_nullable_string(*o, "state", c.state) ||
      !take_nullable_string(*o, "createdAt", c.createdAt) ||
      !take_nullable_string(*o, "submittedAt", c.submittedAt))
    return std::nullopt;
  // A reference without an id still marks the comment as a reply, with an empty id; only a missing
  // or null reference leaves replyTo unset.
  if (auto it = o->find("replyTo"); it != o->end() && !it->value().is_null()) {
    auto reference = as_record(it->value(), {"id"});
    if (!reference) return std::nullopt;
    std::string id;
    if (!take_nullable_string(*reference, "id", id)) return std::nullopt;
    c.replyTo = std::move(id);
  }
  // Without an author the login stays empty, the same result as an author object that has no
  // login.
  if (auto it = o->find("author"); it != o->end() && !it->value().is_null()) {
    auto login = read_actor(it->value());
    if (!login) return std::nullopt;
    c.author = std::move(*login);
  }
  return c;
}

std::optional<std::vector<ChangeRequestComment>> read_comment_list(const json::value& value) {
  const auto* array = value.if_array();
  if (!array) return std::nullopt;
  std::vector<ChangeRequestComment> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    // One unreadable element, a null included, rejects the whole list, so a caller does not get a
    // list with silent gaps.
    auto comment = read_comment(element);
    if (!comment) return std::nullopt;
    out.push_back(std::move(*comment));
  }
  return out;
}

std::optional<ChangeRequestReviewThread> read_thread(const json::value& value) {
  // These names also fix the array layout, and `comments` in the last place may hold comments in
  // either form.
  auto o = as_record(value,
                     {"id", "isResolved", "isOutdated", "path", "line", "startLine", "originalLine",
                      "originalStartLine", "diffSide", "startDiffSide", "comments"});
  if (!o) return std::nullopt;
  ChangeRequestReviewThread t;
  if (!take_nullable_string(*o, "id", t.id) || !take_bool(*o, "isResolved", t.isResolved) ||
      !take_bool(*o, "isOutdated", t.isOutdated) || !take_nullable_string(*o, "path", t.path) ||
      !take_line(*o, "line", t.line) || !take_line(*o, "startLine", t.startLine) ||
      !take_line(*o, "originalLine", t.originalLine) ||
      !take_line(*o, "originalStartLine", t.originalStartLine) ||
      !take_nullable_string(*o, "diffSide", t.diffSide))
    return std::nullopt;
  // Kept optional, unlike diffSide, where a missing value and an empty string end up the same.
  if (auto it = o->find("startDiffSide"); it != o->end() && !it->value().is_null()) {
    if (!it->value().is_string()) return std::nullopt;
    t.startDiffSide = std::string(it->value().as_string());
  }
  // A thread without comments is valid and has an empty list.
  if (auto it = o->find("comments"); it != o->end() && !it->value().is_null()) {
    auto comments = read_comment_list(it->value());
    if (!comments) return std::nullopt;
    t.comments = std::move(*comments);
  }
  return t;
}

// Produces the object form whatever form was read, with every member present. read_comment accepts
// the result and gives back equal fields.
json::object write_comment(const ChangeRequestComment& c) {
  json::object out;
  out["id"] = c.id;
  out["url"] = c.url;
  // Both branches are spelled out as json::value because the conditional operator needs one common
  // type.
  out["replyTo"] = c.replyTo ? json::value(json::object{{"id", *c.replyTo}}) : json::value(nullptr);
  out["viewerDidAuthor"] = c.viewerDidAuthor;
  out["author"] = json::object{{"login", c.author}};
  out["body"] = c.body;
  out["state"] = c.state;
  out["createdAt"] = c.createdAt;
  out["submittedAt"] = c.submittedAt;
  return out;
}

json::object write_thread(const ChangeRequestReviewThread& t) {
  json::object out;
  out["id"] = t.id;
  out["isResolved"] = t.isResolved;
  out["isOutdated"] = t.isOutdated;
  out["path"] = t.path;
  out["line"] = line_value(t.line);
  out["startLine"] = line_value(t.startLine);
  out["originalLine"] = line_value(t.originalLine);
  out["originalStartLine"] = line_value(t.originalStartLine);
  out["diffSide"] = t.diffSide;
  out["startDiffSide"] = t.startDiffSide ? json::value(*t.startDiffSide) : json::value(nullptr);
  // A thread without comments is written with an empty array and not null.
  json::array comments;
  for (const auto& c : t.comments) comments.push_back(write_comment(c));
  out["comments"] = std::move(comments);
  return out;
}

}  // namespace rovedizi::source_control
