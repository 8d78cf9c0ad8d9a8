#pragma once

// `UploadError`: why the upload cache refuses an upload, or an attachment read. Each case has one
// fixed text (`to_string`); a bad base64 upload names its fault in `detail`.

#include <string>

namespace rovedizi::dochost {

struct UploadError {
  enum class Case {
    NotAvailable,        // the engine runs without an upload cache
    InvalidId,           // an upload id that is not a plain name
    InvalidChunkIndex,   // a chunk number past the last one allowed
    TooLarge,            // the staged or decoded upload is over its bound
    UnknownOrExpired,    // no chunk is staged under the id
    MissingChunk,        // the staged chunks skip a number
    BadBase64,           // the joined chunks are not base64; `detail` says where
    OutsideCache,        // the attachment path is outside every folder it may come from
    NotAFile,            // the attachment path names something other than a file
    AttachmentTooLarge,  // the attachment is over the read bound
    NotAnImage,          // a chat folder's file that is not a supported image
  };
  Case which;
  std::string detail;

  bool operator==(const UploadError&) const = default;
};

std::string to_string(const UploadError& error);

}  // namespace rovedizi::dochost
