/*
 * Converts user-input questions and answers to Boost.JSON values and back. The writers build plain
 * objects and have no error path, while the readers return a JsonError for the first field or
 * element that does not fit and give back no partial result. The list functions apply the
 * single-item functions element by element, with read_list as the shared loop for reading. The
 * functions keep no state between calls, and the key strings must stay the same in a writer and
 * its reader.
 */
#include "chat_doc/user_input.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/json_fields.h"

namespace rovedizi::chat_doc {
namespace {

namespace jf = util::json_fields;

std::expected<UserInputOptionDetail, util::JsonError> read_detail(const boost::json::value& v) {
  auto o = jf::as_object(v, "struct UserInputOptionDetail");
  if (!o) return std::unexpected(o.error());
  auto description = jf::opt_string(**o, "description");
  if (!description) return std::unexpected(description.error());
  auto preview = jf::opt_string(**o, "preview");
  if (!preview) return std::unexpected(preview.error());
  return UserInputOptionDetail{std::move(*description), std::move(*preview)};
}

// T has to be named by the caller, because it cannot be deduced from the reader passed in. The
// loop stops at the first element that fails and drops those already read; an empty array gives an
// empty vector.
template <class T, class Read>
std::expected<std::vector<T>, util::JsonError> read_list(const boost::json::value& v, Read read) {
  if (!v.is_array()) return std::unexpected(util::invalid_type(v, "a sequence"));
  std::vector<T> out;
  for (const auto& e : v.get_array()) {
    auto item = read(e);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

boost::json::value write_question(const UserInputQuestion& q) {
  boost::json::object o;
  o["id"] = q.id;
  o["header"] = q.header;
  o["question"] = q.question;
  o["options"] = jf::string_array(q.options);
  o["multiSelect"] = q.multi_select;
  // An unset prefill leaves the key out instead of writing null.
  if (q.prefill) o["prefill"] = *q.prefill;
  o["multiline"] = q.multiline;
  // An empty list is not written, and read_question leaves the vector empty when the key is
  // missing, so the round trip still gives an empty list.
  if (!q.option_details.empty()) {
    boost::json::array details;
    for (const auto& d : q.option_details) {
      // A detail with neither field still adds an empty object, which keeps the later ones at
      // their positions: three details with a blank second one become three array entries, the
      // middle one {}.
      boost::json::object od;
      if (d.description) od["description"] = *d.description;
      if (d.preview) od["preview"] = *d.preview;
      details.push_back(std::move(od));
    }
    o["optionDetails"] = std::move(details);
  }
  return o;
}

// Fields are checked from id down to optionDetails, so when several are bad the error names the
// earliest in that order.
std::expected<UserInputQuestion, util::JsonError> read_question(const boost::json::value& v) {
  auto o = jf::as_object(v, "struct UserInputQuestion");
  if (!o) return std::unexpected(o.error());
  const auto& obj = **o;
  UserInputQuestion q;
  auto id = jf::req_string(obj, "id");
  if (!id) return std::unexpected(id.error());
  auto header = jf::req_string(obj, "header");
  if (!header) return std::unexpected(header.error());
  auto question = jf::req_string(obj, "question");
  if (!question) return std::unexpected(question.error());
  auto options = jf::string_list(obj, "options", true);
  if (!options) return std::unexpected(options.error());
  auto multi = jf::bool_or(obj, "multiSelect", false);
  if (!multi) return std::unexpected(multi.error());
  auto prefill = jf::opt_string(obj, "prefill");
  if (!prefill) return std::unexpected(prefill.error());
  auto multiline = jf::bool_or(obj, "multiline", false);
  if (!multiline) return std::unexpected(multiline.error());
  q.id = std::move(*id);
  q.header = std::move(*header);
  q.question = std::move(*question);
  q.options = std::move(*options);
  q.multi_select = *multi;
  q.prefill = std::move(*prefill);
  q.multiline = *multiline;
  // A missing key is accepted, but a value that is present must be an array; an explicit JSON null
  // is an error here.
  if (const boost::json::value* details = obj.if_contains("optionDetails")) {
    if (!details->is_array()) return std::unexpected(util::invalid_type(*details, "a sequence"));
    for (const auto& e : details->get_array()) {
      auto d = read_detail(e);
      if (!d) return std::unexpected(d.error());
      q.option_details.push_back(std::move(*d));
    }
  }
  return q;
}

boost::json::value write_answer(const UserInputAnswer& a) {
  boost::json::object o;
  o["questionId"] = a.question_id;
  o["labels"] = jf::string_array(a.labels);
  return o;
}

// The id is checked before the labels, and the answer is built once both have been read.
std::expected<UserInputAnswer, util::JsonError> read_answer(const boost::json::value& v) {
  auto o = jf::as_object(v, "struct UserInputAnswer");
  if (!o) return std::unexpected(o.error());
  auto id = jf::req_string(**o, "questionId");
  if (!id) return std::unexpected(id.error());
  auto labels = jf::string_list(**o, "labels", true);
  if (!labels) return std::unexpected(labels.error());
  return UserInputAnswer{std::move(*id), std::move(*labels)};
}

boost::json::value write_questions(std::span<const UserInputQuestion> questions) {
  boost::json::array a;
  for (const auto& q : questions) a.push_back(write_question(q));
  return a;
}

std::expected<std::vector<UserInputQuestion>, util::JsonError> read_questions(
    const boost::json::value& v) {
  return read_list<UserInputQuestion>(v, read_question);
}

boost::json::value write_answers(std::span<const UserInputAnswer> answers) {
  boost::json::array a;
  for (const auto& x : answers) a.push_back(write_answer(x));
  return a;
}

std::expected<std::vector<UserInputAnswer>, util::JsonError> read_answers(
    const boost::json::value& v) {
  return read_list<UserInputAnswer>(v, read_answer);
}

}  // namespace rovedizi::chat_doc
