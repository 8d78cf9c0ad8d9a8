#include "engine/checkouts/source_control/board.h"

#include <spdlog/spdlog.h>

#include <limits>

#include "engine/checkouts/source_control/board_records.h"
#include "engine/checkouts/source_control/rules.h"
#include "engine/checkouts/source_control/search.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::source_control {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace rpc_types;

namespace {

constexpr auto kAccountReuse = std::chrono::seconds(30);

bool is_account_name(std::string_view text) {
  if (text.empty() || text.size() > 39) return false;
  for (char c : text) {
    bool ok = util::is_ascii_alnum(c) || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool token_set(const util::EnvLookup& env) {
  if (!env) return false;
  for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN"}) {
    auto value = env(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

// The GitHub user the board's first pages are cached under; none when it cannot be known.
asio::awaitable<std::optional<std::string>> board_account(SourceControl& service) {
  if (token_set(service.config().env)) co_return std::nullopt;
  auto guard = co_await service.account_mutex.lock();
  auto& record = service.board_account;
  const auto now = service.now();
  if (record.resolved &&
      std::chrono::duration_cast<std::chrono::seconds>(now - record.resolved_at) < kAccountReuse)
    co_return record.account;
  auto spec = gh_command();
  spec.args = arg_list("config", "get", "user", "-h", std::string(kGithubHost));
  auto running = service.runner().run(std::move(spec));
  auto ran = co_await std::move(running);
  std::optional<std::string> account;
  if (ran && ran->success && !ran->truncated && util::is_valid_utf8(ran->stdout_bytes)) {
    std::string trimmed(util::trim(ran->stdout_bytes));
    if (is_account_name(trimmed)) account = std::move(trimmed);
  }
  record.resolved = true;
  record.resolved_at = service.now();
  record.account = account;
  co_return account;
}

bool fits_state(const ChangeRequestListItem& item, ChangeRequestStateFilter state) {
  switch (state) {
    case ChangeRequestStateFilter::open:
      return item.state == ChangeRequestState::open;
    case ChangeRequestStateFilter::closed:
      return item.state != ChangeRequestState::open;
    case ChangeRequestStateFilter::all:
      break;
  }
  return true;
}

std::optional<ChangeRequestPage> page_of_stored(const StoredBoardPage& stored,
                                                ChangeRequestStateFilter state) {
  ChangeRequestPage page;
  for (const auto& text : stored.items) {
    auto item = read_item_text(text);
    if (!item) return std::nullopt;
    if (fits_state(*item, state)) page.items.push_back(std::move(*item));
  }
  page.nextCursor = stored.next_cursor;
  if (stored.total_count && *stored.total_count >= 0)
    page.totalCount = static_cast<std::uint64_t>(*stored.total_count);
  // Out of the clock's range (about ±292 years around 1970 in nanoseconds): left out.
  constexpr std::int64_t kLimitMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::duration::max())
                                        .count();

  if (stored.fetched_at_ms > -kLimitMs && stored.fetched_at_ms < kLimitMs)
    page.fetchedAt =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(stored.fetched_at_ms));
  return page;
}

std::int64_t unix_ms(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

std::string board_filter_key(ChangeRequestFilter filter, ChangeRequestStateFilter state) {
  std::string key(word_of(filter));
  if (state == ChangeRequestStateFilter::closed) key += ":closed";
  if (state == ChangeRequestStateFilter::all) key += ":any";
  return key;
}

std::string board_lookup_key(const std::string& repository, ChangeRequestFilter filter,
                             ChangeRequestStateFilter state,
                             const std::optional<std::string>& after) {
  static constexpr std::string_view kFilters[] = {"Authored", "All", "Reviewing"};
  static constexpr std::string_view kStates[] = {"Open", "Closed", "All"};
  std::string key = "list:" + ascii_lower(repository) + ":";
  key += kFilters[static_cast<std::size_t>(filter)];
  key += ':';
  key += kStates[static_cast<std::size_t>(state)];
  key += ':';
  if (after) key += *after;
  return key;
}

std::optional<RequestRefusal> board_params_error(const ListChangeRequestPageParams& params) {
  if (!parse_owner_repo(params.repository)) return RequestRefusal::NotOwnerRepo;
  if (params.after && !is_cursor_token(*params.after)) return RequestRefusal::BadCursor;
  return std::nullopt;
}

asio::awaitable<std::expected<json::value, GithubErrorKind>> list_change_request_page(
    SourceControl& service, ListChangeRequestPageParams params) {
  const std::string repository = ascii_lower(params.repository);
  const ChangeRequestFilter filter = *params.filter;
  const ChangeRequestStateFilter state = *params.state;
  const std::optional<std::string> after = params.after;
  const bool refresh = *params.refresh;
  const auto& store = service.config().board_store;
  std::optional<std::string> account;
  if (!after && store) account = co_await board_account(service);
  const std::string filter_key = board_filter_key(filter, state);

  if (*params.cached && !refresh && account) {
    auto read = store->read;
    auto job = [read, account = *account, repository, filter_key] {
      return read(account, repository, filter_key);
    };
    auto stored = co_await util::run_blocking(job);
    if (stored) {
      if (auto page = page_of_stored(*stored, state)) co_return json::value(write_page(*page));
    }
  }

  auto runner = service.runner_ptr();
  auto wall_now = service.config().wall_now;
  LookupCache::Fetch fetch = [runner, repository, after, filter, state, wall_now] {
    return fetch_board_page(runner, repository, after, filter, state, wall_now);
  };
  auto looking = service.cache().lookup(board_lookup_key(repository, filter, state, after), refresh,
                                        std::move(fetch));
  auto answer = co_await std::move(looking);
  if (!answer) co_return std::unexpected(answer.error());
  auto page = read_page(*answer);
  if (!page) co_return std::unexpected(GithubErrorKind::InvalidResponse);

  if (account) {
    StoredBoardPage stored;
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& item : page->items) items.emplace_back(item.url, item_text(item));
    stored.fetched_at_ms =
        unix_ms(page->fetchedAt ? *page->fetchedAt : service.config().wall_now());
    stored.next_cursor = page->nextCursor;
    if (page->totalCount &&
        *page->totalCount <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      stored.total_count = static_cast<std::int64_t>(*page->totalCount);
    auto write = store->write;
    auto job = [write, account = *account, repository, filter_key, stored, items] {
      return write(account, repository, filter_key, stored, items);
    };
    const bool written = co_await util::run_blocking(job);
    if (!written) spdlog::debug("pull request board cache write skipped");
  }
  co_return json::value(write_page(*page));
}

}  // namespace rovedizi::source_control
