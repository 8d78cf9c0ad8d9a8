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

namespace rovedizi::source_control {

using rpc_types::ChangeRequestListItem;
using rpc_types::ChangeRequestPage;

boost::json::object write_item(const ChangeRequestListItem& item);
// Compact text of `write_item`.
std::string item_text(const ChangeRequestListItem& item);
boost::json::object write_page(const ChangeRequestPage& page);

// The error is a short description of the first fault.
std::expected<ChangeRequestListItem, std::string> read_item(const boost::json::value& value);
std::expected<ChangeRequestListItem, std::string> read_item_text(std::string_view text);
std::expected<ChangeRequestPage, std::string> read_page(const boost::json::value& value);

// "2024-05-01T09:30:00.250Z": UTC, fraction digits in threes as needed.
std::string instant_text(std::chrono::system_clock::time_point time);

}  // namespace rovedizi::source_control
