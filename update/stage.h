// Staging a release into an update-managed install: download of the release archive (hashed as
// it streams to disk), the SHA-256 check, extraction with the system `tar`, a `--version`
// trial of the new executable, and one rename that makes the version folder appear complete;
// then `swap_current` makes it active by replacing the `current` link in one rename.
//
// Everything here blocks the calling thread: the updater runs it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "update/error.h"
#include "update/feed.h"
#include "util/cancel_token.h"

namespace rovedizi::update {

// Stages `release` under `root` from the feed at `feed`; the path <root>/<version>. A version
// already staged returns at once. A release without a SHA-256 digest for its archive is
// refused: downloaded code is never run unchecked.
std::expected<std::filesystem::path, UpdateError> download_and_stage_blocking(
    const std::filesystem::path& root, const Manifest& release, const std::string& feed,
    util::CancelToken cancel = {});

// Points <root>/current at the absolute <root>/<version> in one rename.
std::expected<void, UpdateError> swap_current(const std::filesystem::path& root,
                                              const std::string& version);

// Runs `program` (through PATH) to its end; its failure names the command line, the exit
// status and the trimmed standard error.
std::expected<void, UpdateError> run_command(const std::string& program,
                                             const std::vector<std::string>& args);

}  // namespace rovedizi::update
