#pragma once

// `InstallError`: why an agent install, an update check, an update or a discovery run as the
// service's own task answers no result. One text per case (`to_string`); an install's or a
// discovery's own failure is held as its harness error; the update service's own refusals are
// cases, and a check's or an update's own failure is kept whole as the value that part gave.

#include <optional>
#include <string>

#include "harness/harness_error.h"
#include "proto/harness_kind.h"
#include "util/kept_error.h"

namespace rovedizi::harness::install {

// A method body run as a task of its own, named by the prefix its failures take.
enum class OwnTask {
  UpdateCheck,       // "agent update check task failed: "
  Update,            // "agent update task failed: "
  ModelDiscovery,    // the harness protocol error "model discovery task failed: "
  SkillDiscovery,    // the harness protocol error "skill discovery task failed: "
  CommandDiscovery,  // the harness protocol error "command discovery task failed: "
};

struct InstallError {
  enum class Kind {
    AlreadyInstalling,  // "already installing"
    NotOnThisDevice,    // "<family> is not available on this device"
    NoInstaller,        // "No supported installer or required tools available on this device"
    Failed,             // the install's or the discovery's own failure: its harness error
    Check,              // the update check's failure: the failed part's own error
    Update,             // the update's failure: the failed part's own error
    ServiceStopped,     // "<task prefix>the update service has stopped"
    NoAnswer,           // "<task prefix>task ended without an answer"
    EngineStopping,     // "<task prefix>the engine is stopping"
    CheckerStopping,    // "agent update checker is shutting down"
    UnknownHarness,     // "unknown harness": the update service has no status for the family
    NoUpdate,           // "no applicable harness update"
    ManualUpdate,       // "this provider requires a manual update"
    UpdateRunning,      // "an update is already in progress"
    Cancelled,          // "update cancelled"
    NotListed,          // "harness binary not found: <family>": the family is not registered
    NoProgram,          // "agent CLI executable is unavailable"
  };
  Kind kind = Kind::NoAnswer;
  proto::HarnessKind family = proto::HarnessKind::Mock;  // NotOnThisDevice, NotListed
  OwnTask task = OwnTask::Update;                        // the three task cases
  std::optional<HarnessError> harness;                   // Failed
  std::optional<util::KeptError> cause;                  // Check, Update: the part's error

  static InstallError of(Kind kind) {
    InstallError error;
    error.kind = kind;
    return error;
  }
  static InstallError of_family(Kind kind, proto::HarnessKind family) {
    InstallError error = of(kind);
    error.family = family;
    return error;
  }
  static InstallError not_on_this_device(proto::HarnessKind family) {
    return of_family(Kind::NotOnThisDevice, family);
  }
  static InstallError failed(HarnessError cause) {
    InstallError error = of(Kind::Failed);
    error.harness = std::move(cause);
    return error;
  }
  // A check that failed in a part of its own (the update service's check, a feed), shown as
  // that part's error.
  static InstallError check(util::KeptError cause) {
    InstallError error = of(Kind::Check);
    error.cause = std::move(cause);
    return error;
  }
  // An update that failed in a part of its own (the update service's verification, the
  // standalone Codex install), shown as that part's error.
  static InstallError update(util::KeptError cause) {
    InstallError error = of(Kind::Update);
    error.cause = std::move(cause);
    return error;
  }
  static InstallError of_task(Kind kind, OwnTask task) {
    InstallError error = of(kind);
    error.task = task;
    return error;
  }
};

std::string to_string(const InstallError& error);

}  // namespace rovedizi::harness::install
