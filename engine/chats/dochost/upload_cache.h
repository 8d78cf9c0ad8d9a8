#pragma once

// The upload cache of the document host: files the application uploads in base64 chunks
// (UploadChunk) and commits under a file name (UploadCommit), and the lookup of a committed
// upload by its id and name, which is what a "pending://" attachment reference waits for.
//
// Layout: committed files directly in the root, named by the first 8 characters of the upload
// id, "-" and the file-safe form of the file name (util::keep_alnum); the chunks of an upload in
// "tmp/<upload id>/" as "000000.b64", "000001.b64", ... Two uploads whose ids share their first 8
// characters and whose safe names are equal never share a file: the later one is stored under its
// whole id, and each committed name records its upload id in ".owners/", so the lookup finds each
// upload's own file.
//
// Every member is blocking file work (run it on the blocking pool), except the transfer
// progress: the uploads this engine is sending to another device, kept in a watch channel that
// WatchTransfers follows. The progress members are engine-thread only (the relay delivery
// records and clears, the streams read); the file members touch no shared state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/error/engine_error.h"
#include "util/watch.h"

namespace rovedizi::dochost {

inline constexpr std::uint64_t kMaxChunkIndex = 1'000'000;
inline constexpr std::uint64_t kMaxUploadBytes = 33'554'432;

// Whether the id is 1 to 64 ASCII letters, digits, "-" or "_".
bool valid_upload_id(std::string_view upload_id);

// The chunk files of a staging folder as (index, path), in directory order; an unreadable
// folder gives none.
std::vector<std::pair<std::uint64_t, std::filesystem::path>> list_chunks(
    const std::filesystem::path& folder);

// How far the transfer of a staged upload to another device has got.
struct TransferProgress {
  std::string file_name;
  std::uint64_t done = 0;   // bytes
  std::uint64_t total = 0;  // the file's size
  bool operator==(const TransferProgress&) const = default;
};

// The transfers in progress, by upload id.
using TransferTable = std::map<std::string, TransferProgress, std::less<>>;

class UploadCache {
 public:
  // The transfer channel lives on `executor` (the engine's).
  UploadCache(std::filesystem::path root, boost::asio::any_io_executor executor);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path staging() const { return root_ / "tmp"; }
  // The staging folder of the upload, or UploadError InvalidId.
  std::expected<std::filesystem::path, engine::EngineError> upload_dir(
      std::string_view upload_id) const;

  // Stores one chunk (index `seq`, or one past the highest stored) after sweeping staging
  // folders idle for more than 600 s.
  std::expected<void, engine::EngineError> upload_chunk(std::string_view upload_id,
                                                        std::string_view data,
                                                        std::optional<std::uint64_t> seq) const;
  // Joins and decodes the chunks, stores the file and removes the staging folder; the stored
  // file's absolute path.
  std::expected<std::filesystem::path, engine::EngineError> upload_commit(
      std::string_view upload_id, std::string_view file_name) const;

  // Removes the temporary files that writes cut off by a kill left: beside the committed
  // uploads, among their owner records and in each staging folder. Staged chunks, committed
  // files and staging folders stay, so an upload under way goes on after a restart. For the
  // engine's start, before any upload call.
  void remove_temporaries() const;

  // The committed file of (upload id, requested name) when it is there.
  std::optional<std::filesystem::path> landed(std::string_view upload_id,
                                              std::string_view file_name) const;

  // Records the progress of the upload's transfer (replacing what was recorded) and publishes
  // the table when it changed.
  void record_progress(std::string_view upload_id, TransferProgress progress) const;
  // Forgets the upload's transfer (it ended, successfully or not) and publishes the table.
  void clear_progress(std::string_view upload_id) const;
  // The transfers in progress now.
  const TransferTable& transfers() const { return transfers_.sender.borrow(); }
  // A receiver of the table that has seen the current value.
  util::WatchReceiver<TransferTable> watch_transfers() const {
    return transfers_.sender.subscribe();
  }
  // Ends the channel (at shutdown, once no relay job runs): the streams end after the last
  // table; later progress is not published.
  void close_transfers() const {
    auto sender = transfers_.sender;
    sender.close();
  }

 private:
  std::filesystem::path owner_record(const std::string& committed_name) const;
  std::optional<std::string> owner_of(const std::string& committed_name) const;

  const std::filesystem::path root_;
  // Engine thread. The sender is shared state, so publishing needs no mutable member.
  const util::Watch<TransferTable> transfers_;
};

}  // namespace rovedizi::dochost
