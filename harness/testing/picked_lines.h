#pragma once

// Lines read through a peer's picks and whole, for the tables that prove a fold of the picked
// members gives what the fold of the whole line gives.

#include <optional>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include "harness/jsonrpc/peer.h"
#include "util/json_read.h"

namespace rovedizi::harness::testing {

struct PickCase {
  const char* line;
  bool picked;  // read through the picks; otherwise left to the whole read
};

struct PickedLine {
  jsonrpc::PeerMessage message;  // as the picks read it
  boost::json::object whole;     // as the peer's whole read reads it
};

// The line both ways when the picks read it (checking that they do exactly when the case says
// so, and that the whole read takes it then too).
inline std::optional<PickedLine> read_both_ways(const jsonrpc::PeerPicks& picks,
                                                const PickCase& c) {
  auto picked = picks.read(c.line);
  EXPECT_EQ(picked.has_value(), c.picked) << c.line;
  if (!picked) return std::nullopt;
  auto whole = util::json_parse(c.line, jsonrpc::kLineReadOptions);
  EXPECT_TRUE(whole && whole->is_object()) << c.line;
  if (!whole || !whole->is_object()) return std::nullopt;
  EXPECT_EQ(picked->kind, jsonrpc::PeerMessage::Kind::Notification) << c.line;
  EXPECT_EQ(picked->method, whole->as_object().at("method").as_string()) << c.line;
  EXPECT_TRUE(picked->params.is_null()) << c.line;
  return PickedLine{std::move(*picked), std::move(whole->as_object())};
}

}  // namespace rovedizi::harness::testing
