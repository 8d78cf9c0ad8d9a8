// Reading of the gzip JSON text editing traces used by the tests and benchmarks: a sequential
// trace (txns of [pos, delete count, inserted text] patches) or a concurrent one (txns with
// parents and agents).
#pragma once

#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rovedizi::crdt::testing {

struct Patch {
  std::size_t pos = 0;
  std::size_t remove = 0;
  std::string insert;
};

struct TraceTxn {
  std::vector<std::size_t> parents;  // concurrent traces only
  std::size_t agent = 0;
  std::vector<Patch> patches;
};

struct Trace {
  std::string end_content;
  std::size_t agents = 1;
  std::vector<TraceTxn> txns;
};

// The repository's folder of published editing traces.
inline std::filesystem::path testdata_dir() {
#ifdef ROVEDIZI_SOURCE_DIR
  return std::filesystem::path(ROVEDIZI_SOURCE_DIR) / "tests" / "vectors" / "crdt";
#else
  return std::filesystem::path("tests/vectors/crdt");
#endif
}

inline std::optional<std::string> read_gzip(const std::filesystem::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  bool ok = n == 0;
  gzclose(f);
  if (!ok) return std::nullopt;
  return out;
}

inline std::optional<Trace> load_trace(const std::filesystem::path& path) {
  auto text = read_gzip(path);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto json = boost::json::parse(*text, ec);
  if (ec || !json.is_object()) return std::nullopt;
  auto& o = json.as_object();
  Trace t;
  t.end_content = std::string(o.at("endContent").as_string());
  if (auto* n = o.if_contains("numAgents"))
    t.agents = static_cast<std::size_t>(n->to_number<std::int64_t>());
  for (auto& jt : o.at("txns").as_array()) {
    TraceTxn txn;
    auto& to = jt.as_object();
    if (auto* p = to.if_contains("parents"))
      for (auto& v : p->as_array())
        txn.parents.push_back(static_cast<std::size_t>(v.to_number<std::int64_t>()));
    if (auto* a = to.if_contains("agent"))
      txn.agent = static_cast<std::size_t>(a->to_number<std::int64_t>());
    for (auto& jp : to.at("patches").as_array()) {
      auto& pa = jp.as_array();
      txn.patches.push_back(Patch{static_cast<std::size_t>(pa.at(0).to_number<std::int64_t>()),
                                  static_cast<std::size_t>(pa.at(1).to_number<std::int64_t>()),
                                  std::string(pa.at(2).as_string())});
    }
    t.txns.push_back(std::move(txn));
  }
  return t;
}

}  // namespace rovedizi::crdt::testing
