/*
 * Builds the source-control service from the system runner and the given environment. When the
 * core has a pull request store, two closures translate between its cached queries and the board
 * pages the service reads and writes.
 */
#include "engine/checkouts/source_control/change_request_store.h"
#include "engine/checkouts/source_control/runner.h"
#include "engine/checkouts/source_control/service.h"
#include "engine/core/assembly/source_control.h"

namespace rovedizi::engine {

std::shared_ptr<source_control::SourceControl> build_source_control(const EngineCorePtr& core,
                                                                    const util::EnvLookup& env) {
  source_control::SourceControlConfig config;
  config.runner = source_control::system_runner();
  config.env = env;
  if (auto store = core->pull_requests) {
    source_control::BoardStore board;
    // The closures capture the store pointer and not the core, so the service does not keep the
    // core alive through them.
    board.read = [store](
                     const std::string& account, const std::string& repository,
                     const std::string& filter) -> std::optional<source_control::StoredBoardPage> {
      auto cached = store->cached_query(account, repository, filter);
      // No cached query is told apart from a cached page without items: the first gives nothing,
      // the second a page.
      if (!cached) return std::nullopt;
      source_control::StoredBoardPage page;
      page.fetched_at_ms = cached->fetched_at;
      page.next_cursor = cached->next_cursor;
      page.total_count = cached->total_count;
      page.items = std::move(cached->items);
      return page;
    };
    // The page supplies the fetch time, cursor and total only; the rows stored come from the
    // separate pairs, and page.items is not read.
    board.write = [store](const std::string& account, const std::string& repository,
                          const std::string& filter, const source_control::StoredBoardPage& page,
                          const std::vector<std::pair<std::string, std::string>>& items) {
      return store->store_query(account, repository, filter, page.fetched_at_ms, page.next_cursor,
                                page.total_count, items);
    };
    config.board_store = std::move(board);
  }
  return std::make_shared<source_control::SourceControl>(core->executor, std::move(config));
}

}  // namespace rovedizi::engine
