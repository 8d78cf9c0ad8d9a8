/*
 * Checks the text of the three DocError cases, with a schema error built once from a message and
 * once from a library error, and the same texts behind the prefix a caller adds.
 */
#include "crdt/doc_error.h"

#include <gtest/gtest.h>

namespace rovedizi::crdt {
namespace {

TEST(DocError, EachCaseHasItsTextAndACallerShowsItBehindDoc) {
  const CrdtError malformed{CrdtErrorCode::malformed, ""};
  const std::pair<DocError, std::string> cases[] = {
      {DocError::crdt(malformed), "malformed document bytes"},
      {DocError::json(util::JsonError{"expected a string"}), "expected a string"},
      {DocError::schema("no meta"), "schema: no meta"},
      {DocError::schema(malformed), "schema: malformed document bytes"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(to_string(error), text);
    EXPECT_EQ(shown_as_doc(to_string(error)), "doc: " + text);
  }
}

}  // namespace
}  // namespace rovedizi::crdt
