#include "engine/dispatch/design_errors.h"

#include <utility>

namespace rovedizi::dispatch {

std::string to_string(const DesignCallError& error) {
  using Case = DesignCallError::Case;
  switch (error.which) {
    case Case::DesignNotRendered:
      return error.reason.value_or("The Design surface could not render the design");
    case Case::DesignWithoutImage:
      return "The Design surface answered without an image";
    case Case::NoBroker:
      return "the design broker is unavailable";
    case Case::DesignNotConnected:
      return "Open Rovedizi to render designs";
    case Case::PreviewNotConnected:
      return "Open Rovedizi to preview pages";
    case Case::NoAnswer:
      return "The Design surface did not answer in time";
    case Case::PageNotRendered:
      return error.reason.value_or("The page could not be rendered");
    case Case::PreviewWithoutImage:
      return "The preview answered without an image";
    case Case::ExportTooLarge:
      return error.path + " is larger than 25 MiB";
    case Case::CanvasTooLarge:
      return "designs/canvas.json is larger than 1 MiB";
    case Case::PathCheckFailed:
      return "design path check failed: " + error.reason.value_or("");
    case Case::File:
      return error.file ? to_string(*error.file) : std::string("design file failure");
  }
  return "design call failed";
}

DesignCallError design_file_error(workspace::design::DesignFileError error) {
  return DesignCallError{DesignCallError::Case::File, std::nullopt, {}, std::move(error)};
}

}  // namespace rovedizi::dispatch
