#include "engine/chats/dochost/upload_error.h"

namespace rovedizi::dochost {

std::string to_string(const UploadError& error) {
  using Case = UploadError::Case;
  switch (error.which) {
    case Case::NotAvailable:
      return "uploads not available";
    case Case::InvalidId:
      return "Invalid upload id";
    case Case::InvalidChunkIndex:
      return "Invalid chunk index";
    case Case::TooLarge:
      return "Upload too large";
    case Case::UnknownOrExpired:
      return "Unknown or expired upload";
    case Case::MissingChunk:
      return "Upload is missing a chunk";
    case Case::BadBase64:
      return "upload is not valid base64: " + error.detail;
    case Case::OutsideCache:
      return "Attachment is outside the upload cache";
    case Case::NotAFile:
      return "Attachment is not a file";
    case Case::AttachmentTooLarge:
      return "Attachment is too large";
    case Case::NotAnImage:
      return "Attachment is not a supported image";
  }
  return "upload refused";
}

}  // namespace rovedizi::dochost
