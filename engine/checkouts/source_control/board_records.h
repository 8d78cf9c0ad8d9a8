#pragma once

// The JSON form of the pull-request board's records: one item (`ChangeRequestListItem`) and one
// page (`ChangeRequestPage`). One form serves the RPC answer, the board fetch's answer through
// the lookup cache and the item texts of the board's cache database. Writing keeps the fixed
// member order; reading accepts any order, skips unknown keys and fails on the first fault (a
// missing required member, a wrong type, an unknown word). Pure.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/wire/rpc_types/change_request_results.h"
#include "util/json_read.h"

namespace rovedizi::source_control {

using rpc_types::ChangeRequestListItem;
using rpc_types::ChangeRequestPage;

boost::json::object write_item(const ChangeRequestListItem& item);
// Compact text of `write_item`.
std::string item_text(const ChangeRequestListItem& item);
boost::json::object write_page(const ChangeRequestPage& page);

// The first fault of a record that does not read; `key` names the member (or the record: "item",
// "page") the case is about.
struct BoardRecordError {
  enum class Case {
    Syntax,       // the text is no JSON: the parser's own reason
    NotObject,    // "<key> is not an object"
    NotArray,     // "<key> is not an array"
    Missing,      // "<key> is missing"
    NotString,    // "<key> is not a string"
    NotUnsigned,  // "<key> is not an unsigned integer"
    NotBoolean,   // "<key> is not a boolean"
    UnknownWord,  // "<key> has an unknown word"
    NotInstant,   // "<key> is not an RFC 3339 instant"
  };
  Case what = Case::Missing;
  std::string key;
  util::JsonReadError syntax;  // Syntax
};

std::string to_string(const BoardRecordError& error);

std::expected<ChangeRequestListItem, BoardRecordError> read_item(const boost::json::value& value);
std::expected<ChangeRequestListItem, BoardRecordError> read_item_text(std::string_view text);
std::expected<ChangeRequestPage, BoardRecordError> read_page(const boost::json::value& value);

// "2024-05-01T09:30:00.250Z": UTC, fraction digits in threes as needed.
std::string instant_text(std::chrono::system_clock::time_point time);

}  // namespace rovedizi::source_control
