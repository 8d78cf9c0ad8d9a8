#include "rpc/watch_rows.h"

#include <array>
#include <limits>

#include "util/json_fields.h"
#include "util/time.h"

namespace rovedizi::rpc::watch_rows {
namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 4> kSessionStatusWords = {"idle", "working", "awaitingInput",
                                                                 "errored"};

}  // namespace

std::optional<util::JsonError> check_member(const json::object& row, const Field& field) {
  const auto* found = row.if_contains(field.key);
  const bool required = field.member == Member::Text || field.member == Member::Time ||
                        field.member == Member::SessionStatus;
  if (!found) {
    if (required) return util::missing_field(field.key);
    return std::nullopt;
  }
  const bool optional = field.member == Member::OptText || field.member == Member::OptTime ||
                        field.member == Member::OptObject || field.member == Member::OptCount;
  if (found->is_null() && optional) return std::nullopt;
  auto wrong = [&](std::string_view expected) {
    return util::in_field(field.key, util::invalid_type(*found, expected));
  };
  switch (field.member) {
    case Member::Text:
    case Member::OptText:
      if (!found->is_string()) return wrong("a string");
      break;
    case Member::Time:
    case Member::OptTime:
      if (!found->is_string()) return wrong("a string");
      if (!util::parse_rfc3339(found->as_string()))
        return util::in_field(field.key, util::invalid_value(*found, "an RFC 3339 date-time"));
      break;
    case Member::Flag:
      if (!found->is_bool()) return wrong("a boolean");
      break;
    case Member::OptObject:
      if (!found->is_object()) return wrong("a map");
      break;
    case Member::OptCount:
    case Member::Count: {
      const auto count = util::json_fields::as_u64(*found);
      if (!count) return wrong("u32");
      if (*count > std::numeric_limits<std::uint32_t>::max())
        return util::in_field(field.key, util::invalid_value(*found, "u32"));
      break;
    }
    case Member::TextList:
      if (!found->is_array()) return wrong("a sequence");
      for (const auto& item : found->as_array()) {
        if (!item.is_string())
          return util::in_field(field.key, util::invalid_type(item, "a string"));
      }
      break;
    case Member::SessionStatus: {
      auto word = util::json_fields::read_word(*found, kSessionStatusWords);
      if (!word) return util::in_field(field.key, word.error());
      break;
    }
  }
  return std::nullopt;
}

std::expected<std::vector<json::object>, util::JsonError> read_rows(const json::value& item,
                                                                    std::span<const Field> fields,
                                                                    std::string_view record) {
  if (!item.is_array()) return std::unexpected(util::invalid_type(item, "a sequence"));
  std::vector<json::object> out;
  for (const auto& element : item.as_array()) {
    auto row = util::json_fields::as_object(element, record);
    if (!row) return std::unexpected(row.error());
    for (const auto& field : fields) {
      if (auto error = check_member(**row, field)) return std::unexpected(*error);
    }
    out.push_back(**row);
  }
  return out;
}

}  // namespace rovedizi::rpc::watch_rows
