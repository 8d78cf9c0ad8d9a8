/*
 * Gives the text of a DocError and access to the library error inside it. CRDT and JSON texts pass
 * through unchanged; only schema errors gain a prefix here.
 */
#include "crdt/doc_error.h"

namespace rovedizi::crdt {

std::string DocError::message() const {
  if (const auto* c = std::get_if<Crdt>(&value)) return c->error.message();
  if (const auto* j = std::get_if<Json>(&value)) return j->error.message;
  return shown_as_schema(std::get<Schema>(value).text());
}

std::string to_string(const DocError& error) {
  return error.message();
}

std::string shown_as_schema(std::string_view refusal) {
  return "schema: " + std::string(refusal);
}

std::string shown_as_doc(std::string_view document_text) {
  return "doc: " + std::string(document_text);
}

// Points into this DocError, so it must not outlive it.
const crdt::CrdtError* DocError::crdt_cause() const {
  if (const auto* c = std::get_if<Crdt>(&value)) return &c->error;
  return nullptr;
}

const util::JsonError* DocError::json_cause() const {
  if (const auto* j = std::get_if<Json>(&value)) return &j->error;
  return nullptr;
}

}  // namespace rovedizi::crdt
