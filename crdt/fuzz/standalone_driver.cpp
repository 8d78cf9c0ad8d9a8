// Runs the import fuzz target without libFuzzer, for compilers that have no libFuzzer (the
// g++ that builds the engine): seeds of valid update and snapshot bytes are mutated at random
// (bit flips, byte changes, insertions, cuts, splices) and fed to LLVMFuzzerTestOneInput for
// a time budget. It finds less than a coverage-guided fuzzer, but runs in every test build.
//
// Usage: crdt_import_fuzz_driver [seconds] [seed]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crdt/document.h"
#include "crdt/testing/import_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using rovedizi::crdt::Document;

std::vector<std::string> seeds() {
  Document doc(7);
  rovedizi::crdt::testing::seed_document(doc);
  std::vector<std::string> out;
  (void)doc.get_text("t").insert(2, "more text ✓");
  (void)doc.get_map("m").insert("k2", rovedizi::crdt::Value("v"));
  (void)doc.get_movable_list("q").move(0, 1);
  doc.commit();
  if (auto snap = doc.export_snapshot()) out.push_back(*snap);
  if (auto updates = doc.export_updates(doc.peer_id(), 0, doc.next_counter())) {
    out.push_back(*updates);
  }
  if (auto part = doc.export_updates(doc.peer_id(), 3, doc.next_counter())) out.push_back(*part);
  return out;
}

std::string mutate(std::string bytes, std::mt19937_64& rng, const std::vector<std::string>& pool) {
  std::uniform_int_distribution<int> kind(0, 5);
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = bytes.empty() ? 0 : rng() % bytes.size();
    switch (kind(rng)) {
      case 0:
        if (!bytes.empty()) bytes[at] = static_cast<char>(bytes[at] ^ (1u << (rng() % 8)));
        break;
      case 1:
        if (!bytes.empty()) bytes[at] = static_cast<char>(rng());
        break;
      case 2:
        bytes.insert(at, 1 + rng() % 8, static_cast<char>(rng()));
        break;
      case 3:
        bytes.resize(at);
        break;
      case 4: {
        const std::string& other = pool[rng() % pool.size()];
        if (!other.empty()) bytes += other.substr(rng() % other.size());
        break;
      }
      default:
        if (!bytes.empty()) bytes.erase(at, 1 + rng() % 16);
        break;
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 rng(seed);
  const std::vector<std::string> pool = seeds();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string input = mutate(pool[rng() % pool.size()], rng, pool);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ++runs;
  }
  std::printf("crdt import fuzz: %llu inputs in %.1f s, seed %llu, no fault\n",
              static_cast<unsigned long long>(runs), seconds,
              static_cast<unsigned long long>(seed));
  return 0;
}
