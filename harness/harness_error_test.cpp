/*
 * Pins the exact display texts of `HarnessError`, the lower errors it keeps, and the kind each
 * discovery failure is sorted into. The first two tests check both the rendered text and the
 * stored value, since callers can read either. The last one runs a table through
 * `classify_discovery_error`, covering the order of its rules as well as their words.
 */
#include "harness/harness_error.h"

#include <gtest/gtest.h>

namespace rovedizi::harness {
namespace {

using Kind = DiscoveryFailureKind;

TEST(HarnessError, DisplayTexts) {
  EXPECT_EQ(HarnessError::binary_not_found("x").to_string(), "harness binary not found: x");
  EXPECT_EQ(HarnessError::protocol("x").to_string(), "harness protocol error: x");
  EXPECT_EQ(HarnessError::adapter_install("x").to_string(), "adapter install failed: x");
  EXPECT_EQ(HarnessError::model_discovery(Kind::AuthRequired, "please sign in").to_string(),
            "model discovery auth_required: please sign in");
  // The words after "io: " are the system's own description of the code, not text of this module.
  EXPECT_EQ(HarnessError::io(std::make_error_code(std::errc::permission_denied)).to_string(),
            "io: Permission denied");
  // `Other` has no prefix, so an empty message gives an empty text.
  EXPECT_EQ(HarnessError::other("").to_string(), "");
  // A missing working directory is an I/O error of its own kind that names the folder.
  const auto no_dir = HarnessError::missing_working_directory("/gone");
  EXPECT_EQ(no_dir.to_string(), "io: working directory /gone does not exist");
  // The assertion stops the test on a wrong case, before the next line would read through a null
  // pointer.
  ASSERT_NE(no_dir.as<HarnessError::Io>(), nullptr);
  EXPECT_EQ(no_dir.as<HarnessError::Io>()->error, std::errc::not_a_directory);
  // An install the system refused keeps the system's error itself.
  const auto refused =
      HarnessError::adapter_install(std::make_error_code(std::errc::no_such_file_or_directory));
  // The message is empty for this factory, so the whole text after the prefix comes from the error
  // code.
  EXPECT_EQ(refused.to_string(), "adapter install failed: No such file or directory");
  ASSERT_NE(refused.as<HarnessError::AdapterInstall>(), nullptr);
  EXPECT_EQ(refused.as<HarnessError::AdapterInstall>()->error,
            std::errc::no_such_file_or_directory);
  // A failed download keeps the HTTP client's failure and writes its text after the context.
  const auto download = HarnessError::adapter_install(
      "download of the x ACP server (https://h/a.zip) failed",
      util::http::Failure{util::http::Failure::Kind::Status, "HTTP status 404"});
  // Context, then ": ", then the failure's message. The failure's kind does not appear in the
  // text, so it is checked separately below.
  EXPECT_EQ(download.to_string(),
            "adapter install failed: download of the x ACP server (https://h/a.zip) failed: HTTP "
            "status 404");
  ASSERT_NE(download.as<HarnessError::AdapterInstall>(), nullptr);
  ASSERT_TRUE(download.as<HarnessError::AdapterInstall>()->download);
  EXPECT_EQ(download.as<HarnessError::AdapterInstall>()->download->kind,
            util::http::Failure::Kind::Status);
}

// The value a lower module's error is kept as here.
struct LowerError {};
// The expected text of the `LowerError` row below comes from here, so the two strings must change
// together.
std::string to_string(LowerError) {
  return "the lower module's words";
}

// A protocol error caused by a lower one keeps it whole and writes its text after the context.
TEST(HarnessError, ProtocolErrorsKeepTheirCause) {
  // Used for a row of the table and again at the end, where the kept failure's kind is compared.
  const util::http::Failure refused{util::http::Failure::Kind::Refused, "Connection refused"};
  const struct {
    HarnessError error;
    std::string text;
  } rows[] = {
      {HarnessError::protocol("cursor models probe",
                              std::make_error_code(std::errc::permission_denied)),
       "harness protocol error: cursor models probe: Permission denied"},
      {HarnessError::protocol("opencode GET /x", util::JsonReadError{"unexpected end"}),
       "harness protocol error: opencode GET /x: unexpected end"},
      {HarnessError::protocol("opencode POST /y", refused),
       "harness protocol error: opencode POST /y: Connection refused"},
      {HarnessError::protocol({}, util::KeptError(LowerError{})),
       "harness protocol error: the lower module's words"},
      {HarnessError::protocol("plain"), "harness protocol error: plain"},
  };
  // The rows go through the kinds of cause in turn. The one with an empty context shows the
  // cause's text alone, without a leading ": ", and "plain" has no cause and shows its message
  // alone.
  for (const auto& row : rows) EXPECT_EQ(row.error.to_string(), row.text);
  // Held in a named variable because `as` and `get_if` return pointers into the error; taken from
  // a temporary, they would dangle after the statement.
  const auto kept = HarnessError::protocol({}, util::KeptError(LowerError{}));
  const auto* protocol = kept.as<HarnessError::Protocol>();
  ASSERT_NE(protocol, nullptr);
  const auto* cause = std::get_if<util::KeptError>(&protocol->cause);
  ASSERT_NE(cause, nullptr);
  // The lower value can be fetched back by its own type, so it was kept as a value and not reduced
  // to its text.
  EXPECT_NE(cause->get_if<LowerError>(), nullptr);
  const auto posted = HarnessError::protocol("opencode POST /y", refused);
  const auto* failure =
      std::get_if<util::http::Failure>(&posted.as<HarnessError::Protocol>()->cause);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, util::http::Failure::Kind::Refused);
}

// Several rows pin the order of the rules. "status 401" inside a missing-binary error stays
// MissingExecutable because the case is asked before the text. "4010", "a401b" and "4031" are
// single runs that differ from "401" and "403", so they end as Failed.
TEST(HarnessError, ClassifyDiscoveryError) {
  // The permission and missing-folder rows carry I/O codes that have no rule, and their texts hold
  // none of the listed words, so both fall through to Failed.
  struct Case {
    HarnessError error;
    Kind kind;
  } cases[] = {
      {HarnessError::binary_not_found("status 401"), Kind::MissingExecutable},
      {HarnessError::model_discovery(Kind::Timeout, "x"), Kind::Timeout},
      {HarnessError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       Kind::MissingExecutable},
      {HarnessError::io(std::make_error_code(std::errc::timed_out)), Kind::Timeout},
      {HarnessError::io(std::make_error_code(std::errc::permission_denied)), Kind::Failed},
      {HarnessError::missing_working_directory("/gone"), Kind::Failed},
      {HarnessError::protocol("status 401 Unauthorized"), Kind::AuthRequired},
      {HarnessError::protocol("status=403."), Kind::AuthRequired},
      {HarnessError::protocol("code 4010"), Kind::Failed},
      {HarnessError::protocol("a401b"), Kind::Failed},
      {HarnessError::protocol("4031"), Kind::Failed},
      {HarnessError::protocol("Request Timed Out"), Kind::Timeout},
      {HarnessError::protocol("spawn ENOENT and 401"), Kind::MissingExecutable},
      // A finder's failure passed on inside another error's text.
      {HarnessError::other("Harness binary not found: codex (HTTP 401)"), Kind::MissingExecutable},
      {HarnessError::other("Missing API key"), Kind::AuthRequired},
      {HarnessError::other("deadline has elapsed"), Kind::Timeout},
      {HarnessError::other(""), Kind::Failed},
  };
  for (const auto& c : cases) {
    // The display text is printed on a mismatch, since the loop alone would not show which row
    // failed.
    EXPECT_EQ(classify_discovery_error(c.error), c.kind) << c.error.to_string();
  }
}

}  // namespace
}  // namespace rovedizi::harness
