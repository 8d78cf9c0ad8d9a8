#include "engine/checkouts/source_control/board_records.h"

#include <cstdint>
#include <optional>

#include "util/json_read.h"
#include "util/json_write.h"
#include "util/time.h"

namespace rovedizi::source_control {

namespace json = boost::json;
using namespace rpc_types;

namespace {

template <class E>
std::string_view word(E value) {
  return word_of(value);
}

json::value or_null(const std::optional<bool>& flag) {
  if (!flag) return nullptr;
  return *flag;
}

using Case = BoardRecordError::Case;

std::unexpected<BoardRecordError> fault(Case what, std::string_view key) {
  return std::unexpected(BoardRecordError{what, std::string(key), {}});
}

std::expected<std::string, BoardRecordError> req_string(const json::object& o,
                                                        std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return fault(Case::Missing, key);
  if (!v->is_string()) return fault(Case::NotString, key);
  return std::string(v->as_string());
}

std::expected<std::string, BoardRecordError> opt_string(const json::object& o,
                                                        std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::string();
  if (!v->is_string()) return fault(Case::NotString, key);
  return std::string(v->as_string());
}

std::expected<std::uint64_t, BoardRecordError> number_of(const json::value& v,
                                                         std::string_view key) {
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
  return fault(Case::NotUnsigned, key);
}

std::expected<std::uint64_t, BoardRecordError> req_number(const json::object& o,
                                                          std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return fault(Case::Missing, key);
  return number_of(*v, key);
}

std::expected<OrNull<bool>, BoardRecordError> viewer_flag(const json::object& o,
                                                          std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return OrNull<bool>();
  if (!v->is_bool()) return fault(Case::NotBoolean, key);
  return OrNull<bool>(v->as_bool());
}

template <class E>
std::expected<E, BoardRecordError> enum_word(const std::string& text, std::string_view key) {
  auto value = from_word<E>(text);
  if (!value) return fault(Case::UnknownWord, key);
  return *value;
}

std::expected<std::chrono::system_clock::time_point, BoardRecordError> req_instant(
    const json::object& o, std::string_view key) {
  auto text = req_string(o, key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto time = util::parse_rfc3339(*text);
  if (!time) return fault(Case::NotInstant, key);
  return *time;
}

}  // namespace

std::string to_string(const BoardRecordError& error) {
  switch (error.what) {
    case Case::Syntax:
      return error.syntax.message;
    case Case::NotObject:
      return error.key + " is not an object";
    case Case::NotArray:
      return error.key + " is not an array";
    case Case::Missing:
      return error.key + " is missing";
    case Case::NotString:
      return error.key + " is not a string";
    case Case::NotUnsigned:
      return error.key + " is not an unsigned integer";
    case Case::NotBoolean:
      return error.key + " is not a boolean";
    case Case::UnknownWord:
      return error.key + " has an unknown word";
    case Case::NotInstant:
      break;
  }
  return error.key + " is not an RFC 3339 instant";
}

std::string instant_text(std::chrono::system_clock::time_point time) {
  return util::format_rfc3339_utc(time, util::FractionDigits::InThrees);
}

json::object write_item(const ChangeRequestListItem& item) {
  json::object out;
  out["provider"] = item.provider;
  out["author"] = json::object{{"login", item.author.login}};
  out["repository"] = item.repository;
  out["headRefOid"] = item.headRefOid;
  json::object ci;
  ci["state"] = word(item.ci.state);
  ci["totalCount"] = item.ci.totalCount;
  out["ci"] = std::move(ci);
  out["viewerDidAuthor"] = or_null(item.viewerDidAuthor);
  out["viewerReviewRequested"] = or_null(item.viewerReviewRequested);
  out["number"] = item.number;
  out["title"] = item.title;
  out["url"] = item.url;
  out["state"] = word(item.state);
  out["isDraft"] = item.isDraft;
  out["reviewDecision"] = word(item.reviewDecision);
  out["additions"] = item.additions;
  out["deletions"] = item.deletions;
  out["mergeability"] = word(item.mergeability);
  out["createdAt"] = instant_text(item.createdAt);
  out["updatedAt"] = instant_text(item.updatedAt);
  return out;
}

std::string item_text(const ChangeRequestListItem& item) {
  return util::json_compact(write_item(item));
}

json::object write_page(const ChangeRequestPage& page) {
  json::object out;
  json::array items;
  items.reserve(page.items.size());
  for (const auto& item : page.items) items.push_back(write_item(item));
  out["items"] = std::move(items);
  out["nextCursor"] = page.nextCursor ? json::value(*page.nextCursor) : json::value(nullptr);
  out["totalCount"] = page.totalCount ? json::value(*page.totalCount) : json::value(nullptr);
  if (page.fetchedAt) out["fetchedAt"] = instant_text(*page.fetchedAt);
  return out;
}

std::expected<ChangeRequestListItem, BoardRecordError> read_item(const json::value& value) {
  const auto* o = value.if_object();
  if (!o) return fault(Case::NotObject, "item");
  ChangeRequestListItem item;
#define ROVEDIZI_TAKE(target, expr)                           \
  {                                                           \
    auto got = (expr);                                        \
    if (!got) return std::unexpected(std::move(got.error())); \
    target = std::move(*got);                                 \
  }
  ROVEDIZI_TAKE(item.provider, req_string(*o, "provider"));
  if (const auto* author = o->if_contains("author")) {
    const auto* a = author->if_object();
    if (!a) return fault(Case::NotObject, "author");
    ROVEDIZI_TAKE(item.author.login, opt_string(*a, "login"));
  }
  ROVEDIZI_TAKE(item.repository, req_string(*o, "repository"));
  ROVEDIZI_TAKE(item.headRefOid, opt_string(*o, "headRefOid"));
  // An item without checks reads as not known, whatever the record's own default.
  item.ci.state = CiState::unknown;
  if (const auto* ci = o->if_contains("ci")) {
    const auto* c = ci->if_object();
    if (!c) return fault(Case::NotObject, "ci");
    if (const auto* state = c->if_contains("state")) {
      if (!state->is_string()) return fault(Case::NotString, "ci state");
      item.ci.state =
          from_word<CiState>(std::string(state->as_string())).value_or(CiState::unknown);
    }
    if (const auto* total = c->if_contains("totalCount"))
      ROVEDIZI_TAKE(item.ci.totalCount, number_of(*total, "totalCount"));
  }
  ROVEDIZI_TAKE(item.viewerDidAuthor, viewer_flag(*o, "viewerDidAuthor"));
  ROVEDIZI_TAKE(item.viewerReviewRequested, viewer_flag(*o, "viewerReviewRequested"));
  ROVEDIZI_TAKE(item.number, req_number(*o, "number"));
  ROVEDIZI_TAKE(item.title, req_string(*o, "title"));
  ROVEDIZI_TAKE(item.url, req_string(*o, "url"));
  {
    auto text = req_string(*o, "state");
    if (!text) return std::unexpected(std::move(text.error()));
    ROVEDIZI_TAKE(item.state, enum_word<ChangeRequestState>(*text, "state"));
  }
  {
    const auto* draft = o->if_contains("isDraft");
    if (!draft) return fault(Case::Missing, "isDraft");
    if (!draft->is_bool()) return fault(Case::NotBoolean, "isDraft");
    item.isDraft = draft->as_bool();
  }
  if (o->if_contains("reviewDecision")) {
    auto text = req_string(*o, "reviewDecision");
    if (!text) return std::unexpected(std::move(text.error()));
    ROVEDIZI_TAKE(item.reviewDecision, enum_word<ReviewDecision>(*text, "reviewDecision"));
  }
  ROVEDIZI_TAKE(item.additions, req_number(*o, "additions"));
  ROVEDIZI_TAKE(item.deletions, req_number(*o, "deletions"));
  {
    auto text = req_string(*o, "mergeability");
    if (!text) return std::unexpected(std::move(text.error()));
    ROVEDIZI_TAKE(item.mergeability, enum_word<Mergeability>(*text, "mergeability"));
  }
  ROVEDIZI_TAKE(item.createdAt, req_instant(*o, "createdAt"));
  ROVEDIZI_TAKE(item.updatedAt, req_instant(*o, "updatedAt"));
#undef ROVEDIZI_TAKE
  return item;
}

std::expected<ChangeRequestListItem, BoardRecordError> read_item_text(std::string_view text) {
  auto value = util::json_parse(text);
  if (!value) return std::unexpected(BoardRecordError{Case::Syntax, {}, std::move(value.error())});
  return read_item(*value);
}

std::expected<ChangeRequestPage, BoardRecordError> read_page(const json::value& value) {
  const auto* o = value.if_object();
  if (!o) return fault(Case::NotObject, "page");
  ChangeRequestPage page;
  if (const auto* items = o->if_contains("items")) {
    const auto* list = items->if_array();
    if (!list) return fault(Case::NotArray, "items");
    for (const auto& element : *list) {
      auto item = read_item(element);
      if (!item) return std::unexpected(std::move(item.error()));
      page.items.push_back(std::move(*item));
    }
  }
  if (const auto* cursor = o->if_contains("nextCursor"); cursor && !cursor->is_null()) {
    if (!cursor->is_string()) return fault(Case::NotString, "nextCursor");
    page.nextCursor = std::string(cursor->as_string());
  }
  if (const auto* total = o->if_contains("totalCount"); total && !total->is_null()) {
    auto count = number_of(*total, "totalCount");
    if (!count) return std::unexpected(std::move(count.error()));
    page.totalCount = *count;
  }
  if (o->if_contains("fetchedAt")) {
    auto time = req_instant(*o, "fetchedAt");
    if (!time) return std::unexpected(std::move(time.error()));
    page.fetchedAt = *time;
  }
  return page;
}

}  // namespace rovedizi::source_control
