// libFuzzer entry point: arbitrary bytes fed to Document::import.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crdt/testing/import_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!rovedizi::crdt::testing::check_import(
          std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  return 0;
}
