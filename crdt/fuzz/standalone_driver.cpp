// Runs the import fuzz target without libFuzzer, for compilers that have no libFuzzer (the
// g++ that builds the engine): it stands in for libFuzzer's byte mutator (bit flips, byte
// changes, insertions, cuts, splices of other seeds) and drives the target's own mutator
// (inside compressed bodies, behind valid checksums, fresh starts from the code's valid bytes)
// for a time budget. It finds less than a coverage-guided fuzzer, but runs in every test build.
//
// Usage: crdt_import_fuzz_driver [seconds] [seed]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crdt/testing/import_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed);

namespace {

std::mt19937_64 g_rng;
std::vector<std::string> g_pool;

}  // namespace

// What libFuzzer provides to custom mutators: a few byte mutations within `max_size`.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                        std::size_t max_size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::uniform_int_distribution<int> kind(0, 5);
  const int rounds = 1 + static_cast<int>(g_rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = bytes.empty() ? 0 : g_rng() % bytes.size();
    switch (kind(g_rng)) {
      case 0:
        if (!bytes.empty()) bytes[at] = static_cast<char>(bytes[at] ^ (1u << (g_rng() % 8)));
        break;
      case 1:
        if (!bytes.empty()) bytes[at] = static_cast<char>(g_rng());
        break;
      case 2:
        bytes.insert(at, 1 + g_rng() % 8, static_cast<char>(g_rng()));
        break;
      case 3:
        bytes.resize(at);
        break;
      case 4: {
        const std::string& other = g_pool[g_rng() % g_pool.size()];
        if (!other.empty()) bytes += other.substr(g_rng() % other.size());
        break;
      }
      default:
        if (!bytes.empty()) bytes.erase(at, 1 + g_rng() % 16);
        break;
    }
  }
  if (bytes.size() > max_size) bytes.resize(max_size);
  std::memcpy(data, bytes.data(), bytes.size());
  return bytes.size();
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  g_rng.seed(seed);
  g_pool = rovedizi::crdt::testing::seed_blobs();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  std::uint64_t runs = 0;
  std::vector<std::uint8_t> buffer;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string& start = g_pool[g_rng() % g_pool.size()];
    buffer.assign(start.begin(), start.end());
    buffer.resize(start.size() * 2 + 256);
    std::size_t n = start.size();
    for (int steps = 1 + static_cast<int>(g_rng() % 3); steps > 0; --steps)
      n = LLVMFuzzerCustomMutator(buffer.data(), n, buffer.size(),
                                  static_cast<unsigned int>(g_rng()));
    LLVMFuzzerTestOneInput(buffer.data(), n);
    ++runs;
  }
  std::printf("crdt import fuzz: %llu inputs in %.1f s, seed %llu, no fault\n",
              static_cast<unsigned long long>(runs), seconds,
              static_cast<unsigned long long>(seed));
  return 0;
}
