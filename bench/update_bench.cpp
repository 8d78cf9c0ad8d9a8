// Staging a 200 MB release beside the shell's way of doing the same in the same run: the
// updater's download (hashed as it streams to disk), SHA-256 check and `tar` extraction from an
// HTTPS feed on 127.0.0.1, against `curl -s -o f URL && sha256sum f` and `tar -xzf
// --strip-components=1` on the same archive. Goal: staging at most 1.2 x the shell's total.
//
// The archive is a top folder with the `rovedizi` script the trial runs and 200 MB of random
// bytes (incompressible, so the archive is 200 MB too). The feed is the self-update tests' own
// (release_feed.py, a per-run CA trusted through SSL_CERT_FILE).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "process/blocking_child.h"
#include "tests/fakes/release_feed.h"
#include "update/layout.h"
#include "update/stage.h"

namespace {

namespace fs = std::filesystem;
namespace process = rovedizi::process;
using namespace rovedizi;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 200u * 1024 * 1024;
constexpr const char* kVersion = "9.0.0";

// Runs `argv` to its end; false when it cannot start or fails.
bool run(std::vector<std::string> argv) {
  process::ChildCommand command(argv.front());
  command.args.assign(argv.begin() + 1, argv.end());
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) return false;
  const int status = child->reap();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Feed {
  tests::ReleaseFeed feed;
  std::string archive = update::asset_name(kVersion);
  std::string sha256;
  fs::path work;

  Feed() {
    spdlog::set_level(spdlog::level::warn);
    work = feed.feed_dir().parent_path().parent_path() / "bench";
    const fs::path top = work / "build" / "release";
    fs::create_directories(top);
    {
      std::ofstream script(top / "rovedizi");
      script << "#!/bin/sh\necho 'rovedizi-engine " << kVersion << "'\n";
    }
    fs::permissions(top / "rovedizi", fs::perms::owner_all);
    {
      std::ofstream payload(top / "payload.bin", std::ios::binary);
      std::mt19937_64 random(7);
      std::vector<std::uint64_t> block(1 << 16);
      for (std::size_t written = 0; written < kPayload; written += block.size() * 8) {
        for (auto& word : block) word = random();
        payload.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
      }
    }
    // Fastest deflate: the payload does not shrink anyway.
    if (!run({"sh", "-c",
              "tar -C '" + (work / "build").string() + "' -cf - release | gzip -1 > '" +
                  (feed.feed_dir() / archive).string() + "'"}))
      throw std::runtime_error("could not make the archive");
    sha256 = tests::ReleaseFeed::sha256_of(feed.feed_dir() / archive);
  }
  std::string archive_url() const { return feed.url() + "/" + archive; }
};

Feed& feed() {
  static Feed instance;
  return instance;
}

void BM_StageRelease(benchmark::State& state) {
  auto& f = feed();
  update::Manifest release;
  release.version = kVersion;
  release.files[f.archive].sha256 = f.sha256;
  int round = 0;
  for (auto _ : state) {
    const fs::path root = f.work / ("app-" + std::to_string(round++));
    fs::create_directories(root);
    auto staged = update::download_and_stage_blocking(root, release, f.feed.url());
    if (!staged) {
      state.SkipWithError(staged.error().text().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(f.feed.feed_dir() / f.archive)));
}
BENCHMARK(BM_StageRelease)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same with curl, sha256sum and tar, one after the other as a script would.
void BM_ShellStaging(benchmark::State& state) {
  auto& f = feed();
  const fs::path file = f.work / "download.tar.gz";
  const fs::path out = f.work / "extracted";
  double download = 0, digest = 0, extract = 0;
  for (auto _ : state) {
    fs::create_directories(out);
    auto t0 = Clock::now();
    bool ok = run({"curl", "-s", "--cacert", f.feed.ca_file().string(), "-o", file.string(),
                   f.archive_url()});
    auto t1 = Clock::now();
    ok = ok && run({"sha256sum", file.string()});
    auto t2 = Clock::now();
    ok = ok && run({"tar", "-xzf", file.string(), "--strip-components=1", "-C", out.string()});
    auto t3 = Clock::now();
    if (!ok) {
      state.SkipWithError("curl, sha256sum or tar failed");
      break;
    }
    download += std::chrono::duration<double>(t1 - t0).count();
    digest += std::chrono::duration<double>(t2 - t1).count();
    extract += std::chrono::duration<double>(t3 - t2).count();
    state.PauseTiming();
    fs::remove_all(out);
    fs::remove(file);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["curl_s"] = download / n;
  state.counters["sha256sum_s"] = digest / n;
  state.counters["tar_s"] = extract / n;
}
BENCHMARK(BM_ShellStaging)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
