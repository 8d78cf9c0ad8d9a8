#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crdt/error.h"
#include "util/json_error.h"

namespace rovedizi::crdt {

// The error of every chat document and registry operation.
struct DocError {
  // The CRDT library failed; shown as the library error's own text.
  struct Crdt {
    crdt::CrdtError error;
  };
  // A JSON record could not be read or written; shown as the JSON error's own text.
  struct Json {
    util::JsonError error;
  };
  // The document does not have the shape an operation needs, or a writer refused; shown as
  // "schema: " followed by the message, or by the library error's text when one caused it.
  struct Schema {
    std::string message;
    std::optional<crdt::CrdtError> cause = {};
    // The message, or the cause's text.
    std::string text() const { return cause ? cause->message() : message; }
  };

  std::variant<Crdt, Json, Schema> value;

  static DocError crdt(crdt::CrdtError error) { return {Crdt{std::move(error)}}; }
  static DocError json(util::JsonError error) { return {Json{std::move(error)}}; }
  static DocError schema(std::string message) { return {Schema{std::move(message)}}; }
  // An operation the library refused where the document's shape was at fault.
  static DocError schema(crdt::CrdtError cause) { return {Schema{{}, std::move(cause)}}; }

  std::string message() const;
  // The wrapped cause of Crdt and Json; Schema has none.
  const crdt::CrdtError* crdt_cause() const;
  const util::JsonError* json_cause() const;
  bool is_schema() const { return std::holds_alternative<Schema>(value); }
};

// The error's text, as message() writes it.
std::string to_string(const DocError& error);
// A refusal of another part that reads as the document's own schema refusal: "schema: " and its
// sentence (Schema's text is written so too).
std::string shown_as_schema(std::string_view refusal);
// How a part that calls the document shows one of its errors, or a refusal of its own that reads
// as one, among its other errors: "doc: " and that text.
std::string shown_as_doc(std::string_view document_text);

}  // namespace rovedizi::crdt
