// The identity of an engine that runs as a cloud runner, read from `runner.json` and
// `runner-key`.
#pragma once

#include <string>

namespace rovedizi::auth {

struct RunnerConfig {
  std::string org_id;
  std::string user_id;
  std::string device_id;
  std::string edge_url;
  // The Ed25519 private key's 32-byte seed (never logged); empty when none was read.
  std::string key_seed;
};

}  // namespace rovedizi::auth
