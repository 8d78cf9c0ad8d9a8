/*
 * Turns a store fault into its text, reading just the member that its case fills and putting a
 * prefix before database and decoding errors.
 */
#include "engine/automations/host/store_fault.h"

namespace rovedizi::automations {

std::string to_string(const StoreFault& fault) {
  using Case = StoreFault::Case;
  switch (fault.which) {
    case Case::Runs:
      return "automation runs: " + fault.sqlite.message;
    case Case::UnreadableRun:
    case Case::UnreadablePayload:
      return "deserialize: " + to_string(fault.record);
    case Case::File:
      return fault.os.message();
    case Case::InvalidId:
      return "invalid automation id";
  }
  // Reached only by a value outside the enumerators.
  return "automation store failed";
}

}  // namespace rovedizi::automations
