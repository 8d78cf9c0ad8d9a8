/*
 * Joins the code with the phrase reason_phrase finds, or gives the bare number without one.
 */
#include "util/http/status.h"

#include "util/http/client.h"

namespace rovedizi::util::http {

std::string status_text(long status) {
  auto phrase = reason_phrase(status);
  return phrase ? std::to_string(status) + " " + std::string(*phrase) : std::to_string(status);
}

}  // namespace rovedizi::util::http
