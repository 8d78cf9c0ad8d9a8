#pragma once

// The version of an installed agent program: `--version` run under tight limits, the first
// semantic version found in its output, cached per executable file in the process-wide
// version cache. Blocking (up to about 5 s plus any wait for a concurrent probe of the same
// file): async callers run it on the blocking pool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/semver.h"

namespace rovedizi::harness::executable {

struct ProbeOutcome {
  std::optional<util::Version> version;
  // How long the outcome stays valid; none means until the file changes or is invalidated.
  std::optional<std::chrono::steady_clock::duration> expiry;
};

// Runs `path --version` once (no cache): standard input the null device, both output streams
// read up to 64 KiB each, the child in a process group of its own that is killed when the
// child exits or when `limit` passes.
ProbeOutcome run_version_probe(const std::filesystem::path& path,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));

// The cached probe. Never fails; every failure is no version.
std::optional<util::Version> probe_version(const std::filesystem::path& path);

// Raises the generation of each name and drops every cached outcome probed under one of them,
// so the next probe runs the programs again and a probe running meanwhile stores nothing.
void invalidate_versions(const std::vector<std::string>& names);
// The name installs use for the same thing.
inline void forget_versions(const std::vector<std::string>& names) {
  invalidate_versions(names);
}

// "<path> (version <version or unknown>)", for spawn errors. Blocking like `probe_version`.
std::string describe_version(const std::filesystem::path& path);

// The probe name of a path: its file stem, invalid UTF-8 replaced.
std::string probe_name(const std::filesystem::path& path);

}  // namespace rovedizi::harness::executable
