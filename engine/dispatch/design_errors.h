#pragma once

// `DesignCallError`: why a design call (a render, an HTML preview, a design file) gives no
// result. One text per case (`to_string`). A render the Design surface refused keeps the
// surface's own reason when it gave one; a design file failure keeps the file layer's error.

#include <optional>
#include <string>

#include "engine/checkouts/workspace/design_files.h"

namespace rovedizi::dispatch {

struct DesignCallError {
  enum class Case {
    DesignNotRendered,    // the surface could not render the design; `reason` its own words
    DesignWithoutImage,   // the surface answered a render without an image
    NoBroker,             // the design broker is not running
    DesignNotConnected,   // no app is connected to render a design
    PreviewNotConnected,  // no app is connected to preview a page
    NoAnswer,             // the surface did not answer a render or a preview in time
    PageNotRendered,      // the surface could not render the page; `reason` its own words
    PreviewWithoutImage,  // the surface answered a preview without an image or its height
    ExportTooLarge,       // an export's payload is over 25 MiB; `path` names it
    CanvasTooLarge,       // the canvas text is over 1 MiB
    PathCheckFailed,      // the worker checking a page's path failed; `reason` its error
    File,                 // the design file layer failed; see `file`
  };
  Case which;
  std::optional<std::string> reason;  // DesignNotRendered, PageNotRendered, PathCheckFailed
  std::string path;                   // ExportTooLarge
  std::optional<workspace::design::DesignFileError> file;  // File
};

std::string to_string(const DesignCallError& error);

// A file layer failure: kept whole under the File case.
DesignCallError design_file_error(workspace::design::DesignFileError error);

}  // namespace rovedizi::dispatch
