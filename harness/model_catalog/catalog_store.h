#pragma once

// The engine's model catalog store: the last good catalog of every harness and discovery
// context in `<data dir>/model-catalogs/<kind word>/<fingerprint>.json`, and the ListModels
// answer computed from it. A call starts a background refresh and, when a valid cached
// catalog exists, waits for it at most 100 ms before answering from the cache; the refresh
// goes on alone and rewrites the file for the next call.
//
// Engine-thread use; the file reads, writes and removals run on the blocking pool. The
// background refreshes belong to the store's task tracker; the store must outlive the calls it
// answers.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "harness/harness.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::model_catalog {

class CatalogStore {
 public:
  CatalogStore(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
               std::chrono::milliseconds cache_wait = std::chrono::milliseconds(100));

  // The models of `harness` (the ListModels answer). `guard` is kept alive until the answer
  // and its background refresh have ended (the family's update lock).
  boost::asio::awaitable<HarnessResult<ModelCatalog>> discover(
      std::shared_ptr<const Harness> harness, std::shared_ptr<void> guard, bool force);

  // Returns once no background refresh runs.
  boost::asio::awaitable<void> wait_idle() { co_await tasks_.wait(); }

  std::filesystem::path catalog_path(HarnessKind kind, const std::string& fingerprint) const;

 private:
  struct Outcome;
  struct Attempt;
  // One answer under `context`, or the key it moved to while the discovery ran.
  boost::asio::awaitable<Attempt> discover_under(ModelDiscoveryContext context,
                                                 std::shared_ptr<const Harness> harness,
                                                 std::shared_ptr<void> guard, bool force);
  boost::asio::awaitable<void> persist(ModelDiscoveryContext context, std::filesystem::path path,
                                       std::shared_ptr<const Harness> harness,
                                       std::shared_ptr<void> guard, bool force,
                                       std::shared_ptr<Outcome> outcome);

  boost::asio::any_io_executor executor_;
  const std::filesystem::path data_dir_;
  const std::chrono::milliseconds cache_wait_;
  mutable util::TaskTracker tasks_;
};

// The cached models valid for `context`: schema 1, the same binary version, at least one
// model. None on any fault.
std::optional<std::vector<Model>> read_saved(const std::filesystem::path& path,
                                             const ModelDiscoveryContext& context);

// The ListModels body: a bare array of `Model` objects.
boost::json::value models_json(const ModelCatalog& catalog);

}  // namespace rovedizi::harness::model_catalog
