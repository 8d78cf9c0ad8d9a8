/*
 * Checks the runner's key reading and request signing, together with the texts that failures are
 * reported with. Key documents are built from freshly generated key pairs, so the expected seed
 * and public key are known without stored fixtures. The signing test parses the request body back,
 * rebuilds the signed message from it and verifies the signature with the pair's public key. The
 * remaining tests are tables of inputs and expected texts.
 */
#include "engine/accounts/auth/runner_key.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "engine/accounts/auth/testing/runner_keys.h"
#include "util/base64.h"

namespace rovedizi::auth {
namespace {

using testing::PublicKeyForm;

// Refusals are checked both by case and by text, so neither can drift from the other unnoticed.
TEST(RunnerKey, ReadsBothVersionTwoEncodingsAndRefusesTheRest) {
  const auto pair = testing::new_runner_key_pair();
  for (auto form : {PublicKeyForm::Implicit, PublicKeyForm::Constructed}) {
    auto seed = read_runner_key(testing::pkcs8_document(pair, form));
    ASSERT_TRUE(seed) << to_string(seed.error());
    EXPECT_EQ(*seed, pair.seed);
  }
  auto other = pair;
  // Flipping one bit keeps the key's length and the document's structure intact, so the refusal
  // has to come from comparing the public key with the seed, not from parsing.
  other.public_key[0] ^= 1;
  struct Case {
    std::string der;
    ReadError::Case what;
    std::string error;
  };
  // The last entry is a good document with one byte after it: trailing data is refused, not
  // ignored.
  const std::vector<Case> cases = {
      {testing::pkcs8_document(pair, PublicKeyForm::Implicit, 0), ReadError::Case::VersionOne,
       "a version 1 document carries no public key"},
      {testing::pkcs8_document(other, PublicKeyForm::Implicit), ReadError::Case::KeyMismatch,
       "the public key does not match the private key"},
      {"not der", ReadError::Case::NotPkcs8, "not a PKCS#8 document"},
      {testing::pkcs8_document(pair, PublicKeyForm::Implicit) + "x", ReadError::Case::NotPkcs8,
       "not a PKCS#8 document"},
  };
  for (const auto& c : cases) {
    auto read = read_runner_key(c.der);
    // This has to stop the test, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().what, c.what) << c.error;
    EXPECT_EQ(to_string(read.error()), c.error);
  }
}

TEST(RunnerKey, TokenRequestsAreSignedWithIncreasingTimestamps) {
  const auto pair = testing::new_runner_key_pair();
  RunnerConfig runner{"org", "user", "dev", "https://e", pair.seed};
  auto first = boost::json::parse(runner_token_request_body(runner)).as_object();
  auto second = boost::json::parse(runner_token_request_body(runner)).as_object();
  // Both requests can fall within the same millisecond, so a plain wall-clock reading could give
  // equal values here.
  EXPECT_GT(second.at("ts").to_number<std::uint64_t>(), first.at("ts").to_number<std::uint64_t>());
  const std::string sig(first.at("sig").as_string());
  // An Ed25519 signature is 64 bytes, or 512 bits; at 6 bits a character that takes 86 characters
  // without padding.
  EXPECT_EQ(sig.size(), 86u);
  // The signed text is newline-separated with no newline at the end, and ts is written in decimal.
  // Taking ts from the body shows that the signature covers the very timestamp that is sent.
  const std::string message = "rovedizi-runner-token\norg\nuser\ndev\n" +
                              std::to_string(first.at("ts").to_number<std::uint64_t>());
  EXPECT_TRUE(testing::verifies(pair.public_key, message, *util::base64url_decode(sig)));
  // The first 44 characters pin the order of the keys and stop inside deviceId, before the values
  // that change from run to run.
  EXPECT_EQ(boost::json::serialize(first).substr(0, 44),
            R"({"orgId":"org","userId":"user","deviceId":"d)");
}

TEST(ReadError, EachCaseWritesItsFixedText) {
  using Case = ReadError::Case;
  // The last two rows wrap a JSON error: the text is that error's own, and the kind of reply does
  // not appear in it.
  const struct {
    ReadError error;
    std::string text;
  } cases[] = {
      {ReadError::of(Case::NotPkcs8), "not a PKCS#8 document"},
      {ReadError::of(Case::VersionOne), "a version 1 document carries no public key"},
      {ReadError::of(Case::UnknownVersion), "unknown PKCS#8 version"},
      {ReadError::of(Case::NoAlgorithm), "no algorithm"},
      {ReadError::of(Case::NotEd25519), "not an Ed25519 key"},
      {ReadError::of(Case::NoPrivateKey), "no private key"},
      {ReadError::of(Case::MalformedPrivateKey), "malformed Ed25519 private key"},
      {ReadError::of(Case::MalformedDocument), "malformed PKCS#8 document"},
      {ReadError::of(Case::MalformedPublicKey), "malformed public key"},
      {ReadError::of(Case::NoPublicKey), "no public key"},
      {ReadError::of(Case::UnreadablePrivateKey), "unreadable private key"},
      {ReadError::of(Case::KeyMismatch), "the public key does not match the private key"},
      {ReadError::in_field(ReadError::Reply::Tokens, "accessToken",
                           util::missing_field("accessToken")),
       "missing field `accessToken`"},
      {ReadError::unparsed(ReadError::Reply::Orgs, util::JsonReadError{"EOF at line 1"}),
       "EOF at line 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

// A field of the wrong type voids its sound neighbour too: "disabled" beside the message 5 gives
// "no detail", not "disabled". A repeated key voids the body in the same way, while an unknown key
// is ignored.
TEST(RunnerRefusal, TheDetailNamesWhatTheBodySaysAndOnlyAWholeBodyCounts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"error":"not_authorized","message":"no"})", "not_authorized: no"},
      {R"({"error":"stale"})", "stale"},
      {R"({"message":"down","extra":1})", "down"},
      {R"({"error":null,"message":null})", "no detail"},
      {R"({"error":"disabled","message":5})", "no detail"},
      {R"({"error":["x"],"message":"down"})", "no detail"},
      {R"({"error":"a","error":"b"})", "no detail"},
      {R"(["error"])", "no detail"},
      {"<html>bad gateway</html>", "no detail"},
      {"", "no detail"},
  };
  for (const auto& [body, detail] : cases) EXPECT_EQ(runner_error_detail(body), detail) << body;
  EXPECT_EQ(read_refusal_body(R"({"error":"disabled","message":5})").error, "");
}

}  // namespace
}  // namespace rovedizi::auth
