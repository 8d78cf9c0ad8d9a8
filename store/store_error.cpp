/*
 * Renders whichever cause a store error holds as text.
 */
#include "store/store_error.h"

namespace rovedizi::store {

std::string DocsStoreError::message() const {
  if (const auto* error = sqlite_cause()) return "sqlite: " + error->message;
  // The variant has two alternatives, so not SQLite means error_code.
  return "io: " + io_cause()->message();
}

}  // namespace rovedizi::store
