#pragma once

// The replicated row and the queued write records of the registry, with their JSON forms.

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/json/value.hpp>

#include "util/json_error.h"

namespace rovedizi::registry {

// A field's stamp as rows and ops hold it: the stamp's text, shared by the fields that one write
// stamped, so that a row keeps one copy of each stamp instead of one per field, and a copy of
// the row copies none. Compared by text, like the stamp itself.
class SharedStamp {
 public:
  // Implicit both ways: a stamp's text is a stamp, and a stamp reads as its text.
  SharedStamp() = default;
  SharedStamp(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  const std::string& str() const noexcept { return text_ ? *text_ : empty(); }
  operator const std::string&() const noexcept { return str(); }
  operator std::string_view() const noexcept { return str(); }

  friend bool operator==(const SharedStamp& a, const SharedStamp& b) noexcept {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const SharedStamp& a, const std::string& b) noexcept {
    return a.str() == b;
  }
  friend bool operator==(const SharedStamp& a, std::string_view b) noexcept { return a.str() == b; }
  friend bool operator==(const SharedStamp& a, const char* b) noexcept { return a.str() == b; }
  friend std::strong_ordering operator<=>(const SharedStamp& a, const SharedStamp& b) noexcept {
    return a.str() <=> b.str();
  }
  friend std::strong_ordering operator<=>(const SharedStamp& a, const std::string& b) noexcept {
    return a.str() <=> b;
  }
  friend std::strong_ordering operator<=>(const SharedStamp& a, std::string_view b) noexcept {
    return std::string_view(a.str()) <=> b;
  }

 private:
  static const std::string& empty() noexcept {
    static const std::string none;
    return none;
  }
  std::shared_ptr<const std::string> text_;
};

// Field name to value, and field name to stamp; both ordered bytewise by name. A row has a few
// dozen fields at most and every registry keeps each of its rows: sorted arrays hold them in one
// block per map instead of a node per field, and copy in one allocation.
using FieldMap = boost::container::flat_map<std::string, boost::json::value>;
using ClockMap = boost::container::flat_map<std::string, SharedStamp>;

// One replicated row: named JSON field values with one stamp per field.
struct RegistryRow {
  std::string kind;  // the table
  std::string id;
  std::uint64_t seq = 0;  // the server's sequence number of the row; 0 until a server copy
  bool deleted = false;
  std::optional<std::string> del_hlc;
  FieldMap fields;
  ClockMap clocks;  // may name fields that `fields` lacks: a cleared field keeps its stamp

  bool operator==(const RegistryRow&) const = default;
};

// The row's value of field `name`, or null when it has none.
inline const boost::json::value* find_field(const RegistryRow& row, std::string_view name) {
  auto it = row.fields.find(std::string(name));
  return it == row.fields.end() ? nullptr : &it->second;
}

enum class OpKind { Upsert, Update, Delete };

std::string_view op_word(OpKind op);

// One queued write.
struct RowOp {
  OpKind op = OpKind::Upsert;
  std::string kind;
  std::string id;
  std::optional<FieldMap> set;
  std::optional<ClockMap> clocks;  // per-field stamps overriding `hlc` for fields of `set`
  std::string hlc;

  bool operator==(const RowOp&) const = default;
};

// Operations sent and acknowledged together. The id is "b-" followed by a stamp.
struct PendingBatch {
  std::string batch;
  std::vector<RowOp> ops;
  bool in_flight = false;

  bool operator==(const PendingBatch&) const = default;
};

// Compact JSON text, keys in the order kind, id, seq, deleted, delHlc (when present), fields,
// clocks.
void append_row_json(std::string& out, const RegistryRow& row);
// Keys kind, id, op, set (when present), hlc, clocks (when present).
void append_op_json(std::string& out, const RowOp& op);
std::string op_to_json(const RowOp& op);
// Keys batch and ops only: the in-flight flag is never written.
void append_batch_json(std::string& out, const PendingBatch& batch);

// Readers of the JSON values; unknown keys are ignored. Repeated keys are rejected by the text
// parser before a value reaches these.
std::expected<RegistryRow, util::JsonError> read_row(const boost::json::value& value);
std::expected<RowOp, util::JsonError> read_op(const boost::json::value& value);
std::expected<PendingBatch, util::JsonError> read_batch(const boost::json::value& value);

}  // namespace rovedizi::registry
