/*
 * Runs read_runner_identity against a fresh directory holding different combinations of
 * runner.json and runner-key. The result has two layers: the outer one tells whether reading
 * succeeded, the inner one whether an identity exists at all.
 */
#include "engine/boot/runner_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <fstream>

namespace rovedizi::engine {
namespace {
namespace fs = std::filesystem;

// Generates a new key for each call and returns it as PKCS#8 DER bytes.
std::string ed25519_pkcs8() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the buffer and returns its length. The bytes are copied by
  // length, since DER may contain zeros, before the buffer is freed.
  int size = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return out;
}

class RunnerIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running at the same time out of each other's
    // directories; leftovers under the same name are removed first.
    dir_ = fs::temp_directory_path() /
           ("runner-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const char* name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

// The unknown key `extra` must be tolerated, as the reading test expects success with it.
constexpr const char* kConfig =
    R"({"orgId":"o","userId":"u","deviceId":"cloud-1","edgeUrl":"https://e/","extra":1})";

TEST_F(RunnerIdentityTest, AnOrdinaryEngineHasNone) {
  auto identity = read_runner_identity(dir_);
  ASSERT_TRUE(identity);
  EXPECT_FALSE(*identity);
}

TEST_F(RunnerIdentityTest, ReadsConfigAndKey) {
  put("runner.json", kConfig);
  put("runner-key", ed25519_pkcs8());
  auto identity = read_runner_identity(dir_);
  ASSERT_TRUE(identity) << identity.error();
  ASSERT_TRUE(*identity);
  EXPECT_EQ((*identity)->config.device_id, "cloud-1");
  EXPECT_EQ((*identity)->config.edge_url, "https://e/");
}

TEST_F(RunnerIdentityTest, UnusableFilesAreExplained) {
  struct Case {
    std::optional<std::string> config;
    std::optional<std::string> key;
    std::string starts_with;
  };
  // In order: edgeUrl missing, orgId not a string, orgId given twice, key file absent, key file
  // not DER. The first three have no key file either, yet expect the config error, so the config
  // has to be judged before the key.
  const Case cases[] = {
      {R"({"orgId":"o","userId":"u","deviceId":"d"})", std::nullopt, "invalid runner identity "},
      {R"({"orgId":1,"userId":"u","deviceId":"d","edgeUrl":"x"})", std::nullopt,
       "invalid runner identity "},
      {R"({"orgId":"o","orgId":"o","userId":"u","deviceId":"d","edgeUrl":"x"})", std::nullopt,
       "invalid runner identity "},
      {kConfig, std::nullopt, "runner key "},
      {kConfig, std::string("not der"), "invalid runner key: "},
  };
  for (const auto& c : cases) {
    // Removes the key left by an earlier case; runner.json needs no removal because each case
    // overwrites it.
    fs::remove(dir_ / "runner-key");
    put("runner.json", *c.config);
    if (c.key) put("runner-key", *c.key);
    auto identity = read_runner_identity(dir_);
    ASSERT_FALSE(identity) << *c.config;
    EXPECT_TRUE(identity.error().starts_with(c.starts_with)) << identity.error();
  }
  fs::remove(dir_ / "runner-key");
  put("runner.json", kConfig);
  EXPECT_NE(read_runner_identity(dir_).error().find("this Cloud device must be re-provisioned"),
            std::string::npos);
}

}  // namespace
}  // namespace rovedizi::engine
