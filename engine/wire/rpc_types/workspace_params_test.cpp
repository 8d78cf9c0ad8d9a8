/*
 * Checks how JSON parameters turn into request records and which exact error text comes back when
 * they do not fit. `read_ok` yields the parsed record for field checks, while `read_message`
 * yields "ok" or the error text. The cases cover flattened targets, enum words, missing and null
 * keys, integer ranges and the array form. Since whole messages are compared, rewording an error
 * or renaming a `record_name` fails here.
 */
#include "engine/wire/rpc_types/workspace_params.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::read_message;
using testing::read_ok;
using testing::ReadCase;

TEST(WorkspaceParamsRead, FlattenedTarget) {
  // A target with no keys is legal: the three fields stay empty and only `path` is demanded.
  auto only_path = read_ok<ReadWorkspaceFileRequest>(R"({"path":"a.txt"})");
  EXPECT_EQ(only_path.path, "a.txt");
  EXPECT_FALSE(only_path.target->chatId);
  EXPECT_FALSE(only_path.target->spaceId);
  EXPECT_FALSE(only_path.target->checkoutPath);

  // Target keys may be mixed with the record's own in any order, null counts as absent, and the
  // unknown key `other` is skipped.
  auto full = read_ok<ReadWorkspaceFileRequest>(
      R"({"spaceId":"s","path":"p","checkoutPath":"/c","chatId":null,"other":[1]})");
  EXPECT_EQ(full.target->spaceId, "s");
  EXPECT_EQ(full.target->checkoutPath, "/c");
  EXPECT_FALSE(full.target->chatId);

  // These fix which error wins when several apply. `{"chatId":5}` reports the missing `path`, and
  // with both `path` and `spaceId` mistyped the message names `3`, the value of `path`: own fields
  // are settled before the target's. The array is refused because a flattened record reads from an
  // object only.
  const ReadCase cases[] = {
      {R"(["a.txt"])", "invalid type: sequence, expected struct ReadWorkspaceFileRequest"},
      {"null", "invalid type: null, expected struct ReadWorkspaceFileRequest"},
      {R"({"chatId":5,"path":"p"})", "invalid type: integer `5`, expected a string"},
      {R"({"chatId":5})", "missing field `path`"},
      {R"({"path":3,"spaceId":5})", "invalid type: integer `3`, expected a string"},
      {R"({"path":"p","x":{"y":{}}})", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<ReadWorkspaceFileRequest>(c.params), c.message) << c.params;
  }
  // A record made of a target alone accepts an empty object but still refuses null.
  EXPECT_EQ(read_message<WarmWorkspaceSearchRequest>("{}"), "ok");
  EXPECT_EQ(read_message<WatchWorkspaceFilesRequest>("{}"), "ok");
  EXPECT_EQ(read_message<WatchWorkspaceFilesRequest>("null"),
            "invalid type: null, expected struct WatchWorkspaceFilesRequest");
}

TEST(WorkspaceParamsRead, SavesMovesAndDeletes) {
  // An unfinished object: it ends in a comma so that each use can append its own `encoding` and
  // `lineEnding` and the closing brace.
  const std::string save =
      R"({"expectedCheckoutId":"k","path":"p","text":"t","expectedContentHash":"h",)";
  const ReadCase cases[] = {
      {R"({"expectedCheckoutId":"k","path":"p","text":"t","encoding":"utf8","lineEnding":"lf"})",
       "missing field `expectedContentHash`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<WriteWorkspaceFileRequest>(c.params), c.message);
  }
  // Both words are checked against their own enum, and the message lists the choices in
  // declaration order.
  EXPECT_EQ(
      read_message<WriteWorkspaceFileRequest>(save + R"("encoding":"UTF8","lineEnding":"lf"})"),
      "unknown variant `UTF8`, expected one of `utf8`, `utf8Bom`");
  EXPECT_EQ(
      read_message<WriteWorkspaceFileRequest>(save + R"("encoding":"utf8","lineEnding":"cr"})"),
      "unknown variant `cr`, expected one of `lf`, `crlf`");
  auto ok =
      read_ok<WriteWorkspaceFileRequest>(save + R"("encoding":"utf8Bom","lineEnding":"crlf"})");
  EXPECT_EQ(ok.encoding, SaveEncoding::utf8Bom);
  EXPECT_EQ(ok.lineEnding, SaveLineEnding::crlf);

  // Left without its closing brace so the same text can be tried both with and without
  // `recursive`.
  const std::string del =
      R"({"operationId":"o","expectedCheckoutId":"k","path":"p","expectedSourceRevision":"r","expectedKind":"directory")";
  // Shows that the C++ initialiser `= false` does not stand in for a missing key.
  EXPECT_EQ(read_message<DeleteWorkspaceEntryRequest>(del + "}"), "missing field `recursive`");
  EXPECT_TRUE(read_ok<DeleteWorkspaceEntryRequest>(del + R"(,"recursive":true})").recursive);
  EXPECT_EQ(
      read_message<DeleteWorkspaceEntryRequest>(
          R"({"operationId":"o","expectedCheckoutId":"k","path":"p","expectedSourceRevision":"r","expectedKind":"link","recursive":true})"),
      "unknown variant `link`, expected one of `file`, `directory`, `symlink`");
  // `operationId` is the first field after the target and the only one absent, so the error must
  // name it.
  EXPECT_EQ(
      read_message<MoveWorkspaceEntryRequest>(
          R"({"expectedCheckoutId":"k","sourcePath":"a","destinationPath":"b","expectedSourceRevision":"r","expectedKind":"file"})"),
      "missing field `operationId`");
}

TEST(WorkspaceParamsRead, ListingDefaultsAndLimits) {
  // Each field here is `Optional` or `Defaulted`, so an empty object is enough.
  auto listing = read_ok<ListWorkspaceDirectoryRequest>("{}");
  EXPECT_EQ(*listing.directory, "");
  EXPECT_FALSE(listing.cursor);
  EXPECT_FALSE(*listing.includeIgnored);
  // Null separates the two wrappers: it is an error for the `Defaulted` flag and fine for the
  // `Optional` cursor below.
  EXPECT_EQ(read_message<ListWorkspaceDirectoryRequest>(R"({"includeIgnored":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(read_message<ListWorkspaceDirectoryRequest>(R"({"cursor":null})"), "ok");

  // Covers the upper edge of u16, one past it, a negative number and a float. 10.0 is a type error
  // even though its value is whole, whereas 65536 is a value error.
  const ReadCase limits[] = {
      {R"({"query":"q","limit":65535})", "ok"},
      {R"({"query":"q","limit":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"query":"q","limit":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"query":"q","limit":10.0})", "invalid type: floating point `10.0`, expected u16"},
  };
  for (const auto& c : limits) {
    EXPECT_EQ(read_message<SearchWorkspaceFilesRequest>(c.params), c.message) << c.params;
  }
  EXPECT_EQ(read_message<ReadWorkspaceImageRequest>(
                R"({"path":"p","expectedCheckoutId":"k","offset":-1})"),
            "invalid value: integer `-1`, expected usize");
  // Zero is the lowest accepted offset, the counterpart of the refused -1 above.
  EXPECT_EQ(
      read_ok<ReadWorkspaceImageRequest>(R"({"path":"p","expectedCheckoutId":"k","offset":0})")
          .offset.value,
      0u);
}

TEST(WorkspaceParamsRead, HomeFoldersAndDiffText) {
  // The array form fills fields by position; `limit` has no element and stays empty.
  auto home = read_ok<SearchHomeFoldersRequest>(R"(["proj"])");
  EXPECT_EQ(home.query, "proj");
  EXPECT_FALSE(home.limit);
  // Too few and too many elements give different messages. An empty array fails at index 0, where
  // `query` is required, and a third element has no field to go to.
  EXPECT_EQ(read_message<SearchHomeFoldersRequest>("[]"),
            "invalid length 0, expected struct SearchHomeFoldersRequest with 2 elements");
  EXPECT_EQ(read_message<SearchHomeFoldersRequest>(R"(["q",1,2])"),
            "invalid length 3, expected fewer elements in array");

  // `mode` may be missing and then reads as "", but the null tried next is refused.
  EXPECT_EQ(*read_ok<GetCheckoutFileDiffTextRequest>(
                 R"({"checkoutId":"k","cwd":"/c","path":"p","diffChecksum":"d"})")
                 .mode,
            "");
  EXPECT_EQ(read_message<GetCheckoutFileDiffTextRequest>(
                R"({"checkoutId":"k","cwd":"/c","path":"p","mode":null,"diffChecksum":"d"})"),
            "invalid type: null, expected a string");
  // Both short arrays report length 7, not 3 or 5: the skipped optional and defaulted fields are
  // filled in, and reading stops only at index 7, the required `diffChecksum`. The last case
  // passes by giving null for the optional fields in between.
  const ReadCase arrays[] = {
      {R"(["k","/c","p"])",
       "invalid length 7, expected struct GetCheckoutFileDiffTextRequest with 8 elements"},
      {R"(["k","/c","p","m","b"])",
       "invalid length 7, expected struct GetCheckoutFileDiffTextRequest with 8 elements"},
      {R"(["k","/c","p","m",null,null,null,"d"])", "ok"},
  };
  for (const auto& c : arrays) {
    EXPECT_EQ(read_message<GetCheckoutFileDiffTextRequest>(c.params), c.message) << c.params;
  }
}

// The whole-diff request prints the record name P in its reading errors.
TEST(WorkspaceParamsRead, CheckoutDiffRecordName) {
  const auto diff = read_ok<GetCheckoutDiffRequest>(R"({"cwd":"/c","other":1})");
  EXPECT_EQ(diff.cwd, "/c");
  EXPECT_EQ(*diff.mode, "");
  // Here only the first field is required, so `[]` fails at index 0 while three elements are
  // enough: they fill `cwd`, `mode` and `baseRef`, and the last two stay empty.
  const ReadCase cases[] = {
      {"null", "invalid type: null, expected struct P"},
      {"[]", "invalid length 0, expected struct P with 5 elements"},
      {R"(["/c","branch","main"])", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<GetCheckoutDiffRequest>(c.params), c.message) << c.params;
  }
}

}  // namespace
}  // namespace rovedizi::rpc_types
