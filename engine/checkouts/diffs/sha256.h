#pragma once

// Incremental SHA-256 with lower-case hex output, for the diff checksums and content hashes.

#include <memory>
#include <string>
#include <string_view>

namespace rovedizi::diff_sync {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // 64 lower-case hex digits; the hasher is spent afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace rovedizi::diff_sync
