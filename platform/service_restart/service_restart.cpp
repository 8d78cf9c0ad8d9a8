#include "platform/service_restart/service_restart.h"

namespace rovedizi::platform {

std::expected<void, std::string> restart_app_service(std::string_view) {
  return std::unexpected(std::string("service restart is not available on this platform"));
}

}  // namespace rovedizi::platform
