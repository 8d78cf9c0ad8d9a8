#pragma once

// The command that makes a per-run test CA and one server certificate it signs, with the helper
// the Python fakes use: ca.pem (the bundle a client trusts), server.pem and server.key in
// `folder`, for `common_name` with `alt_names` ("IP:127.0.0.1", "DNS:localhost").

#include <filesystem>
#include <string>
#include <vector>

namespace rovedizi::tests {

inline std::vector<std::string> test_certificates_command(
    const std::filesystem::path& folder, const std::string& common_name,
    const std::vector<std::string>& alt_names) {
  std::vector<std::string> argv = {
      "python3",
      (std::filesystem::path(ROVEDIZI_SOURCE_DIR) / "tests" / "fakes" / "test_certificates.py")
          .string(),
      folder.string(), common_name};
  argv.insert(argv.end(), alt_names.begin(), alt_names.end());
  return argv;
}

}  // namespace rovedizi::tests
