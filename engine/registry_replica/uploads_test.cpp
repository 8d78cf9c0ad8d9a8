/*
 * Exercises the attachment folder lookups on temporary directories by writing the owner file or
 * import marker by hand and checking what comes back. The legacy tests go from no folder, through
 * the first claim, to the accepted and rejected owner file forms. The store tests check the order
 * and uniqueness of the folder list and that a committed upload lands in the store's root. Most
 * results are an optional inside an expected, so a test first asserts that the call succeeded and
 * then looks at whether a folder was given.
 */
#include "engine/registry_replica/uploads.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "engine/core/assembly/testing/files.h"
#include "engine/registry_replica/profile_error.h"
#include "store/testing/temp_store.h"
#include "util/read_file.h"

namespace rovedizi::registry_replica {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

using engine::testing::write;

// Asking must not leave a claim behind: the owner file would otherwise tie a folder created later
// to whoever asked first.
TEST(LegacyUploads, NoFolderMeansNothingAndNoOwnerFile) {
  TempDir dir;
  auto result = legacy_uploads_folder(dir.path(), "org", "user");
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_FALSE(fs::exists(dir.path() / "legacy-uploads-owner.json"));
}

TEST(LegacyUploads, TheFirstProfileClaimsTheFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "uploads");
  auto mine = legacy_uploads_folder(dir.path(), "org", "user");
  // The first operand checks for an error, the second for an empty result.
  ASSERT_TRUE(mine && *mine);
  EXPECT_EQ(**mine, dir.path() / "uploads");
  std::ifstream owner(dir.path() / "legacy-uploads-owner.json");
  // Pins the exact bytes: orgId first, an indent of two spaces and a final newline.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(owner), {}),
            "{\n  \"orgId\": \"org\",\n  \"userId\": \"user\"\n}\n");
  // The same organization with another user is refused, so both ids must match. The refusal is a
  // successful call with an empty result.
  auto other = legacy_uploads_folder(dir.path(), "org", "someone-else");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST(LegacyUploads, OwnerFileForms) {
  TempDir dir;
  fs::create_directories(dir.path() / "uploads");
  const fs::path owner = dir.path() / "legacy-uploads-owner.json";
  // The owner file is read again on each call, so overwriting it is enough to try the next form.
  write(owner, R"(["org","user"])");
  EXPECT_TRUE(*legacy_uploads_folder(dir.path(), "org", "user"));
  // Neither the order of the members nor an unknown member matters in the object form.
  write(owner, R"({"userId":"user","x":[1],"orgId":"org"})");
  EXPECT_TRUE(*legacy_uploads_folder(dir.path(), "org", "user"));
  // A member the record does not read may repeat, at the top or inside another member.
  write(owner, R"({"x":1,"orgId":"org","x":{"k":1,"k":2},"userId":"user"})");
  EXPECT_TRUE(*legacy_uploads_folder(dir.path(), "org", "user"));
  // The two orgId values are equal, and the file is still rejected: repetition itself is the
  // fault, not a conflict.
  write(owner, R"({"orgId":"org","orgId":"org","userId":"user"})");
  auto twice = legacy_uploads_folder(dir.path(), "org", "user");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(to_string(twice.error())
                  .starts_with("invalid legacy uploads owner " + owner.string() + ": "));
}

// Each fault of the owner file is its own case, with its text after the file's path.
TEST(LegacyUploads, OwnerFileFaultsAreCases) {
  TempDir dir;
  fs::create_directories(dir.path() / "uploads");
  const fs::path owner = dir.path() / "legacy-uploads-owner.json";
  using Fault = RecordFault::Kind;
  // Each row pairs the owner file's text with the fault kind and the tail of the message it must
  // give.
  const struct {
    std::string text;
    Fault fault;
    std::string detail;
  } cases[] = {
      {R"({"userId":"user"})", Fault::MissingField, "missing field `orgId`"},
      {R"({"orgId":"org","userId":"user","userId":"user"})", Fault::RepeatedField,
       "duplicate field `userId`"},
      {R"({"orgId":"org","userId":7})", Fault::WrongType, "invalid type for `userId`"},
      {R"(["org"])", Fault::OwnerWrongLength,
       "invalid length 1, expected struct LegacyUploadsOwner with 2 elements"},
      {R"("org")", Fault::OwnerNotRecord, "expected struct LegacyUploadsOwner"},
  };
  for (const auto& c : cases) {
    write(owner, c.text);
    auto read = legacy_uploads_folder(dir.path(), "org", "user");
    ASSERT_FALSE(read) << c.text;
    // The whole message is compared, so the prefix, the path and the detail are all pinned.
    EXPECT_EQ(to_string(read.error()),
              "invalid legacy uploads owner " + owner.string() + ": " + c.detail);
    // The typed error must survive inside the EngineError, so that callers can branch on its kind
    // instead of on the text.
    const auto* held = read.error().kept_if<ProfileError>();
    ASSERT_NE(held, nullptr) << c.text;
    EXPECT_EQ(held->kind, ProfileError::Kind::OwnerInvalid) << c.text;
    EXPECT_EQ(held->fault.kind, c.fault) << c.text;
  }
}

// A plain file passes the existence check but fails the directory check, which gives an error and
// not the empty result of a missing folder.
TEST(LegacyUploads, AFileNamedUploadsEndsTheOpening) {
  TempDir dir;
  write(dir.path() / "uploads", "x");
  auto result = legacy_uploads_folder(dir.path(), "org", "user");
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "invalid legacy uploads cache " +
                                           (dir.path() / "uploads").string() +
                                           ": expected a directory");
}

// The paths need not exist, since the list compares them only as written.
TEST(UploadsStore, FoldersAreListedOnce) {
  boost::asio::io_context io;
  UploadsStore store("/root", fs::path("/legacy"), io.get_executor());
  EXPECT_TRUE(store.has_legacy_folder());
  store.add_folder("/local");
  store.add_folder("/local");
  store.add_folder("/legacy");
  // The constructor's legacy folder comes first. Of the three additions only the first "/local" is
  // new, so two entries remain in the order they arrived.
  EXPECT_EQ(store.extra_folders(), (std::vector<fs::path>{"/legacy", "/local"}));
  EXPECT_EQ(store.temp_folder(), fs::path("/root/tmp"));
}

// The document host stores and finds uploads through the store's own cache: one object, one
// root, so the uploads folder is known in one place.
TEST(UploadsStore, HandsOutOneUploadCacheOverItsRoot) {
  TempDir dir;
  boost::asio::io_context io;
  UploadsStore store(dir.path() / "uploads", std::nullopt, io.get_executor());
  ASSERT_TRUE(store.cache());
  EXPECT_EQ(store.cache().get(), store.cache().get());
  EXPECT_EQ(store.cache()->root(), store.root());
  EXPECT_EQ(store.cache()->staging(), store.temp_folder());
  // A chunk must be staged under the id before the commit, which names the file.
  ASSERT_TRUE(store.cache()->upload_chunk("up-1", "aGk=", std::nullopt));
  auto path = store.cache()->upload_commit("up-1", "hi.txt");
  ASSERT_TRUE(path);
  // The committed file sits directly in the root, no longer in the staging folder.
  EXPECT_EQ(path->parent_path(), store.root());
  // Looking the upload up by the same id and name gives the path that the commit returned.
  EXPECT_EQ(store.cache()->landed("up-1", "hi.txt"), *path);
}

TEST(LocalImport, UploadsFolderOfAnImportedProfile) {
  TempDir dir;
  write(
      dir.path() / "local-import.json",
      R"({"imports":[{"orgId":"org","userId":"user","importedAtMs":1,"importedChats":2,"importedSpaces":0}]})");
  EXPECT_FALSE(local_uploads_dir(dir.path(), "org", "user"));  // the folder is missing
  // The marker stays the same; creating the folder alone turns the empty answer into a path.
  fs::create_directories(dir.path() / "profiles" / "local" / "uploads");
  EXPECT_EQ(local_uploads_dir(dir.path(), "org", "user"),
            dir.path() / "profiles" / "local" / "uploads");
  // The marker lists this organization with another user only, which is not enough.
  EXPECT_FALSE(local_uploads_dir(dir.path(), "org", "other"));
  // A marker the local import cannot read lists nothing, and stays where it is.
  for (
      const std::string bad : {
          R"({"imports":[{"orgId":"org","userId":"user","importedChats":2,"importedSpaces":0}]})",
          R"({"imports":[{"orgId":"org","userId":"user","importedAtMs":1,"importedChats":2,"importedSpaces":0},7]})",
          R"({"imports":{"orgId":"org","userId":"user"}})",
          R"([])",
      }) {
    // The forms are an entry without importedAtMs, a good entry followed by a number, an object in
    // place of the list, and an array at the top. The second shows that one bad entry voids the
    // whole marker, even for a pair listed correctly before it.
    write(dir.path() / "local-import.json", bad);
    EXPECT_FALSE(local_uploads_dir(dir.path(), "org", "user")) << bad;
    // The lookup only reads: the unreadable marker must keep its bytes.
    EXPECT_EQ(util::read_file(dir.path() / "local-import.json").value_or(""), bad);
  }

  WorkspaceProfile profile;
  profile.scope = WorkspaceScope::Development;
  // Null dependencies do no harm here, because the factory stores the pointers without using them.
  EXPECT_FALSE(new_local_import_service(profile, "d", nullptr, nullptr, nullptr));
  profile.scope = WorkspaceScope::Synced;
  profile.profile_folder = "/p";
  auto service = new_local_import_service(profile, "d", nullptr, nullptr, nullptr);
  ASSERT_TRUE(service);
  // The journals folder comes from profile_folder and not from the data root, so it is separate
  // for each profile.
  EXPECT_EQ(service->journals, fs::path("/p/journals"));
}

}  // namespace
}  // namespace rovedizi::registry_replica
