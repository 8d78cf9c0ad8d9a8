// Devin's updates: none the engine runs; its manual line asks for the installed version.

#include "harness/install/updates/family_updates.h"

namespace rovedizi::harness::install::updates {

FamilyUpdates devin_updates() {
  return FamilyUpdates{.command = "devin --version"};
}

}  // namespace rovedizi::harness::install::updates
