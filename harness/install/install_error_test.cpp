// The install errors' one writer: each case's text, byte for byte as the calls answer it.
#include "harness/install/install_error.h"

#include <gtest/gtest.h>

#include "harness/install/codex_release.h"
#include "harness/install/harness_updater.h"

namespace rovedizi::harness::install {
namespace {

// The table has a row for each kind, and its five task rows also take in each OwnTask once. Three
// task kinds and five tasks need no full cross, because the prefix and the ending are joined
// independently. A new kind or task needs a row here.
TEST(InstallError, EachCaseHasItsText) {
  using Kind = InstallError::Kind;
  // Expected texts are written out as literals, so a changed wording fails here. The Failed row is
  // the exception: it compares with the harness error's own to_string, which checks that the text
  // is passed on unaltered, not how it is worded.
  const struct {
    InstallError error;
    std::string text;
  } cases[] = {
      {InstallError::of(Kind::AlreadyInstalling), "already installing"},
      {InstallError::not_on_this_device(proto::HarnessKind::Pi),
       "Pi is not available on this device"},
      {InstallError::of(Kind::NoInstaller),
       "No supported installer or required tools available on this device"},
      {InstallError::failed(HarnessError::adapter_install("installation cancelled")),
       HarnessError::adapter_install("installation cancelled").to_string()},
      {InstallError::check(util::KeptError(UpdateFault::of(UpdateFault::Kind::NoVersion))),
       "command returned no recognizable version"},
      {InstallError::update(util::KeptError(UpdateFault::of(UpdateFault::Kind::ManualUpdate))),
       "this provider requires a manual update"},
      {InstallError::update(
           util::KeptError(CodexInstallError::of(CodexInstallError::Case::NoDigest))),
       "release asset has no SHA-256 digest"},
      {InstallError::of_task(Kind::ServiceStopped, OwnTask::UpdateCheck),
       "agent update check task failed: the update service has stopped"},
      {InstallError::of_task(Kind::NoAnswer, OwnTask::Update),
       "agent update task failed: task ended without an answer"},
      {InstallError::of_task(Kind::NoAnswer, OwnTask::ModelDiscovery),
       "harness protocol error: model discovery task failed: task ended without an answer"},
      {InstallError::of_task(Kind::EngineStopping, OwnTask::SkillDiscovery),
       "harness protocol error: skill discovery task failed: the engine is stopping"},
      {InstallError::of_task(Kind::EngineStopping, OwnTask::CommandDiscovery),
       "harness protocol error: command discovery task failed: the engine is stopping"},
      {InstallError::of(Kind::CheckerStopping), "agent update checker is shutting down"},
      {InstallError::of(Kind::UnknownHarness), "unknown harness"},
      {InstallError::of(Kind::NoUpdate), "no applicable harness update"},
      {InstallError::of(Kind::ManualUpdate), "this provider requires a manual update"},
      {InstallError::of(Kind::UpdateRunning), "an update is already in progress"},
      {InstallError::of(Kind::Cancelled), "update cancelled"},
      {InstallError::of_family(Kind::NotListed, proto::HarnessKind::ClaudeCode),
       "harness binary not found: ClaudeCode"},
      {InstallError::of(Kind::NoProgram), "agent CLI executable is unavailable"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows each
  // text that differs.
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

// An install's own failure stays its harness error, for a caller that looks at it.
TEST(InstallError, AFailedInstallKeepsItsHarnessError) {
  const auto error = InstallError::failed(HarnessError::adapter_install("sh not found"));
  // Stops the test if the optional is empty, since the next line dereferences it.
  ASSERT_TRUE(error.harness);
  // Looks at the held alternative, not the text, because a caller branches on the type.
  EXPECT_TRUE(std::holds_alternative<HarnessError::AdapterInstall>(error.harness->value()));
}

// An update that failed in the standalone Codex install keeps that install's error.
TEST(InstallError, AFailedCodexInstallKeepsItsError) {
  const auto error =
      InstallError::update(util::KeptError(CodexInstallError::of(CodexInstallError::Case::NoTar)));
  // Each ASSERT guards the dereference that follows it: first the optional cause, then the pointer
  // from get_if, which is compared with null before its case is read.
  ASSERT_TRUE(error.cause);
  const auto* codex = error.cause->get_if<CodexInstallError>();
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->which, CodexInstallError::Case::NoTar);
  // The same error also has to read as the Codex install's own text, with no update prefix added:
  // keeping the typed value and showing its message must both work.
  EXPECT_EQ(to_string(error), "system tar is unavailable");
}

}  // namespace
}  // namespace rovedizi::harness::install
