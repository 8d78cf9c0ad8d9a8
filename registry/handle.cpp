/*
 * Turns a failed save into one line of text: stopping and cancelled saves have fixed wording,
 * while a failed one ends with the store's own detail.
 */
#include "registry/handle.h"

namespace rovedizi::registry {

std::string to_string(const RegistrySaveError& error) {
  std::string text = "registry snapshot save failed: ";
  switch (error.which) {
    case RegistrySaveError::Case::Stopping:
      return text + "the engine is stopping";
    case RegistrySaveError::Case::Cancelled:
      return text + "the save was cancelled";
    case RegistrySaveError::Case::Failed:
      break;
  }
  return text + error.detail;
}

}  // namespace rovedizi::registry
