/*
 * Turns an InstallError into the one text shown for it. The kind picks the text, and only some
 * kinds read a further field: the family, the task, or a kept error that writes its own text. For
 * failures of a task, prefix_of supplies the first half and the kind the second, so the two vary
 * independently.
 */
#include "harness/install/install_error.h"

#include "harness/families/registry_handlers.h"
#include "process/updater_runner.h"

namespace rovedizi::harness::install {

namespace {

std::string prefix_of(OwnTask task) {
  switch (task) {
    case OwnTask::UpdateCheck:
      return "agent update check task failed: ";
    case OwnTask::Update:
      return "agent update task failed: ";
    // The discovery prefixes pass through HarnessError so that they carry its protocol wording:
    // model discovery without an answer reads "harness protocol error: model discovery task
    // failed: task ended without an answer".
    case OwnTask::ModelDiscovery:
      return HarnessError::protocol(std::string(kModelDiscoveryFailed)).to_string();
    case OwnTask::SkillDiscovery:
      return HarnessError::protocol(std::string(kSkillDiscoveryFailed)).to_string();
    case OwnTask::CommandDiscovery:
      return HarnessError::protocol(std::string(kCommandDiscoveryFailed)).to_string();
  }
  return "agent task failed: ";
}

}  // namespace

std::string to_string(const InstallError& error) {
  using Kind = InstallError::Kind;
  switch (error.kind) {
    case Kind::AlreadyInstalling:
      return "already installing";
    case Kind::NotOnThisDevice:
      return std::string(error.family.member_name()) + " is not available on this device";
    case Kind::NoInstaller:
      return "No supported installer or required tools available on this device";
    // A Failed error built without its harness error still gets a text, the generic one; Check and
    // Update do the same when no cause is set.
    case Kind::Failed:
      return error.harness ? error.harness->to_string() : "agent install failed";
    case Kind::Check:
      return error.cause ? error.cause->display() : "agent update check failed";
    case Kind::Update:
      return error.cause ? error.cause->display() : "agent update failed";
    // This and the next two cases read the task, which is Update unless set, so build them with
    // of_task.
    case Kind::ServiceStopped:
      return prefix_of(error.task) + "the update service has stopped";
    case Kind::NoAnswer:
      return prefix_of(error.task) + "task ended without an answer";
    case Kind::EngineStopping:
      return prefix_of(error.task) + "the engine is stopping";
    case Kind::CheckerStopping:
      return "agent update checker is shutting down";
    case Kind::UnknownHarness:
      return "unknown harness";
    case Kind::NoUpdate:
      return "no applicable harness update";
    case Kind::ManualUpdate:
      return "this provider requires a manual update";
    case Kind::UpdateRunning:
      return "an update is already in progress";
    case Kind::Cancelled:
      return std::string(process::kCancelled);
    case Kind::NotListed:
      return "harness binary not found: " + std::string(error.family.member_name());
    case Kind::NoProgram:
      return "agent CLI executable is unavailable";
  }
  return "agent install failed";
}

}  // namespace rovedizi::harness::install
