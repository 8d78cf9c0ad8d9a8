// The identity of an engine that runs as a cloud runner, read from `runner.json`.
#pragma once

#include <string>

namespace rovedizi::auth {

struct RunnerConfig {
  std::string org_id;
  std::string user_id;
  std::string device_id;
  std::string edge_url;
};

}  // namespace rovedizi::auth
