// libFuzzer entry points: arbitrary bytes fed to Document::import, and a mutator that reaches
// what byte mutations alone seldom do: the inside of compressed bodies (inflated, mutated,
// deflated again) behind a valid checksum, and fresh starts from valid bytes the code makes
// (so an empty corpus still begins from structure, compressed bodies included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crdt/testing/blob_surgery.h"
#include "crdt/testing/import_check.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!rovedizi::crdt::testing::check_import(
          std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  namespace t = rovedizi::crdt::testing;
  static const std::vector<std::string> seeds = t::seed_blobs();
  std::minstd_rand rng(seed);
  auto put = [&](const std::string& out) -> std::size_t {
    if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
  };
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  switch (rng() % 4) {
    case 0:  // start again from valid bytes
      return put(seeds[rng() % seeds.size()]);
    case 1: {  // inside the body, packed as it was
      auto parts = t::open_blob(in);
      if (!parts) return put(seeds[rng() % seeds.size()]);
      std::string& body = parts->body;
      const std::size_t used = body.size();
      body.resize(used + 64 + used / 8);
      body.resize(
          LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(body.data()), used, body.size()));
      const bool deflate = (parts->flags & t::kCompressedFlag) != 0;
      return put(t::seal_blob(*parts, deflate ? t::Packing::deflate : t::Packing::raw));
    }
    case 2: {  // anywhere, behind a valid checksum
      const std::size_t n = LLVMFuzzerMutate(data, size, max_size);
      const std::string sealed = t::reseal(std::string(reinterpret_cast<const char*>(data), n));
      std::memcpy(data, sealed.data(), sealed.size());
      return sealed.size();
    }
    default:
      return LLVMFuzzerMutate(data, size, max_size);
  }
}
