/*
 * Writes runner.json and runner-key into a temporary directory and checks what
 * read_runner_identity makes of them. It covers no files, a usable pair, a table of unusable
 * contents and a config that cannot be read. Failures are checked by case, path and message, and
 * for some also by the type of error carried inside.
 */
#include "engine/core/boot/runner_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "engine/accounts/auth/testing/runner_keys.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::engine {
namespace {
namespace fs = std::filesystem;

std::string ed25519_pkcs8() {
  return auth::testing::pkcs8_document(auth::testing::new_runner_key_pair(),
                                       auth::testing::PublicKeyForm::Implicit);
}

// Gives each test its own empty directory. dir_ is initialized from tmp_, so tmp_ has to stay
// declared before it.
class RunnerIdentityTest : public ::testing::Test {
 protected:
  void put(const char* name, const std::string& bytes) {
    // The stream is a temporary, closed and flushed at the end of the statement, so the bytes are
    // on disk before the reader opens the file. An existing file is truncated.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// "extra" is a key the parser does not know; the tests using this text also show that it is
// ignored.
constexpr const char* kConfig =
    R"({"orgId":"o","userId":"u","deviceId":"cloud-1","edgeUrl":"https://e/","extra":1})";

TEST_F(RunnerIdentityTest, AnOrdinaryEngineHasNone) {
  auto identity = read_runner_identity(dir_);
  ASSERT_TRUE(identity);
  // The outer expected succeeded; the inner optional is what says there is no runner identity.
  EXPECT_FALSE(*identity);
}

TEST_F(RunnerIdentityTest, ReadsConfigAndKey) {
  put("runner.json", kConfig);
  put("runner-key", ed25519_pkcs8());
  auto identity = read_runner_identity(dir_);
  ASSERT_TRUE(identity) << to_string(identity.error());
  ASSERT_TRUE(*identity);
  EXPECT_EQ((*identity)->config.device_id, "cloud-1");
  EXPECT_EQ((*identity)->config.edge_url, "https://e/");
}

TEST_F(RunnerIdentityTest, UnusableFilesAreExplained) {
  using What = RunnerIdentityError::Case;
  // One row of file contents and the failure they must give. An empty `key` means no runner-key
  // file is written; `config` is dereferenced unchecked, so each row must set it.
  struct Case {
    std::optional<std::string> config;
    std::optional<std::string> key;
    std::string starts_with;
    What what;
    const char* file;
  };
  const Case cases[] = {
      {R"({"orgId":"o","userId":"u","deviceId":"d"})", std::nullopt, "invalid runner identity ",
       What::ConfigInvalid, "runner.json"},
      {R"({"orgId":1,"userId":"u","deviceId":"d","edgeUrl":"x"})", std::nullopt,
       "invalid runner identity ", What::ConfigInvalid, "runner.json"},
      {R"({"orgId":"o","orgId":"o","userId":"u","deviceId":"d","edgeUrl":"x"})", std::nullopt,
       "invalid runner identity ", What::ConfigInvalid, "runner.json"},
      {R"(["o","u","d","x"])", std::nullopt, "invalid runner identity ", What::ConfigInvalid,
       "runner.json"},
      {kConfig, std::nullopt, "runner key ", What::KeyUnreadable, "runner-key"},
      {kConfig, std::string("not der"), "invalid runner key: ", What::KeyInvalid, "runner-key"},
      // OpenSSL's own documents are version 1: no public key to check the seed against.
      {kConfig,
       auth::testing::pkcs8_document(auth::testing::new_runner_key_pair(),
                                     auth::testing::PublicKeyForm::Implicit, 0),
       "invalid runner key: a version 1 document", What::KeyInvalid, "runner-key"},
  };
  for (const auto& c : cases) {
    // Keeps rows independent: a key left by an earlier row would hide the missing-key case.
    // Removing a file that is not there is no error.
    fs::remove(dir_ / "runner-key");
    put("runner.json", *c.config);
    if (c.key) put("runner-key", *c.key);
    auto identity = read_runner_identity(dir_);
    ASSERT_FALSE(identity) << *c.config;
    EXPECT_TRUE(to_string(identity.error()).starts_with(c.starts_with))
        << to_string(identity.error());
    EXPECT_EQ(identity.error().what, c.what) << *c.config;
    EXPECT_EQ(identity.error().path, dir_ / c.file);
  }
  // A top-level value that is no object names the record it should be.
  put("runner.json", "[]");
  // The last row's key is still on disk but plays no part, since the config is rejected before the
  // key is read.
  EXPECT_NE(to_string(read_runner_identity(dir_).error()).find("struct RunnerConfig"),
            std::string::npos);
  // The table's last row left a key behind; without this removal the error would be KeyInvalid,
  // not the unreadable key wanted here.
  fs::remove(dir_ / "runner-key");
  put("runner.json", kConfig);
  EXPECT_NE(to_string(read_runner_identity(dir_).error())
                .find("this Cloud device must be re-provisioned"),
            std::string::npos);
}

// The lower part's error travels whole: the key reader's case, the JSON reader's error.
TEST_F(RunnerIdentityTest, TheReadersErrorIsKept) {
  put("runner.json", kConfig);
  // The last argument selects document version 0, which the key reader reports as VersionOne.
  put("runner-key", auth::testing::pkcs8_document(auth::testing::new_runner_key_pair(),
                                                  auth::testing::PublicKeyForm::Implicit, 0));
  auto key = read_runner_identity(dir_);
  ASSERT_FALSE(key);
  const auto* read = std::get_if<auth::ReadError>(&key.error().cause);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->what, auth::ReadError::Case::VersionOne);

  // A truncated text fails in the JSON parser itself, giving JsonReadError; a wrong or missing
  // field would give JsonError from the field reader.
  put("runner.json", "{");
  auto config = read_runner_identity(dir_);
  ASSERT_FALSE(config);
  EXPECT_NE(std::get_if<util::JsonReadError>(&config.error().cause), nullptr);
}

TEST_F(RunnerIdentityTest, AnUnreadableConfigIsAnInvalidIdentity) {
  // A directory under the file's name exists but cannot be read as a file. Unlike removed
  // permission bits, this also fails for a superuser, and it is not the "no such file" error that
  // means an ordinary engine.
  fs::create_directories(dir_ / "runner.json");
  auto identity = read_runner_identity(dir_);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().what, RunnerIdentityError::Case::ConfigUnreadable);
  EXPECT_NE(std::get_if<std::error_code>(&identity.error().cause), nullptr);
  EXPECT_TRUE(to_string(identity.error())
                  .starts_with("invalid runner identity " + (dir_ / "runner.json").string() + ": "))
      << to_string(identity.error());
}

}  // namespace
}  // namespace rovedizi::engine
